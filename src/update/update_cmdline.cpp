#include "update/update_cmdline.h"

#include <cstring>

#include "flash/update_board.h"
#include "update/update_log.h"
#include "update/update_text.h"
#include "update_settings.h"

int UPDATE_ParseCmdLine(int argc, char **argv, UPDATE_PARA_S *pstPara, char *pszExtra)
{
    pstPara->PrintType = 30;
    pstPara->RebootFlag = 1;
    UPDATE_StrCopy(pstPara->User, UPDATE_SETTING_FTP_USER);
    UPDATE_StrCopy(pstPara->Password, UPDATE_SETTING_FTP_PASSWORD);
    int ret = 0;
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        if (strcmp(a, "-version") == 0 || strcmp(a, "-ver") == 0 || strcmp(a, "-v") == 0) {
            pstPara->UpdateType = 0;
            pstPara->PrintType = 20;
        } else if (strcmp(a, "-i") == 0 || strcmp(a, "-innerversion") == 0) {
            pstPara->UpdateType = 0;
            pstPara->PrintType = 0;
        } else if (strcmp(a, "-help") == 0 || strcmp(a, "-h") == 0) {
            pstPara->UpdateType = 0;
            pstPara->PrintType = 30;
        } else {
            UPDATE_StrAppend(pszExtra, UPDATE_EXTRA_SIZE, a);
            UPDATE_StrAppend(pszExtra, UPDATE_EXTRA_SIZE, " ");
            ret = -1;
        }
    }
    return ret;
}

void UPDATE_Usage(void)
{
    const uint32_t ulMask = g_pstBoardProfile != nullptr ? g_pstBoardProfile->ulTargetMask : 0;
    UPDATE_PRINT("Update %s\n", UPDATE_SETTING_TOOL_VERSION);
    UPDATE_PRINT("update software of device.\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    UPDATE_PRINT("PROTOCOL:\n");
    UPDATE_PRINT("        -tftp           load remote file with tftp protocol\n");
    UPDATE_PRINT("        -ftp            load remote file with  ftp protocol\n");
    UPDATE_PRINT("        -local          load file from local path\n");
    UPDATE_PRINT("        -skyload        load file from cloud\n");
    UPDATE_PRINT("FILE:\n");
    UPDATE_PRINT("        all             update uImage, program and webctrl of device\n");
    UPDATE_PRINT("        uImage          update uImage  of device\n");
    UPDATE_PRINT("        program         update program of device\n");
    UPDATE_PRINT("        config          update config of device\n");
    UPDATE_PRINT("        u-boot          update u-boot  of device\n");
    UPDATE_PRINT("        activex         update activex and logo of device\n");
    if (ulMask & UPDATE_TARGET_SLAVEUBOOT) {
        UPDATE_PRINT("        slaveuboot      update slave uboot of device\n");
    }
    if (ulMask & UPDATE_TARGET_SLAVEKERNEL) {
        UPDATE_PRINT("        slavekernel     update slave kernel of device\n");
    }
    if (ulMask & UPDATE_TARGET_SLAVEPROGRAM) {
        UPDATE_PRINT("        slaveprogram    update slave program of device\n");
    }
    UPDATE_PRINT("OPTION:\n");
    UPDATE_PRINT("        -username ftp username to be used\n");
    UPDATE_PRINT("        -password ftp password to be used\n");
    UPDATE_PRINT("        -reboot   reboot  device after update\n");
    UPDATE_PRINT("        -wait     not reboot device after update\n");
    UPDATE_PRINT("        -force    force update and ignore version\n");
    UPDATE_PRINT("        -path     path of files in tftp or ftp server\n");
    UPDATE_PRINT("        -help     print help\n");
}

void UPDATE_PrintVersion(int iPrintType)
{
    // Filled in with the version file reader.
    if (iPrintType == 0) {
        UPDATE_PRINT("Inerversion: %s\n", "Unknown");
    }
}
