#include <cstdio>
#include <cstdlib>

#include "update/update.h"
#include "update/update_cmdline.h"

// The run of an update request. Until the run is built, only requests that
// print (usage, version) are carried out.
int UPDATE_Run(int argc, char **argv)
{
    UPDATE_PARA_S *pstPara = static_cast<UPDATE_PARA_S *>(calloc(1, sizeof(UPDATE_PARA_S)));
    if (pstPara == nullptr) {
        return -2;
    }
    char szExtra[UPDATE_EXTRA_SIZE] = {};
    int ret = UPDATE_ParseCmdLine(argc, argv, pstPara, szExtra);
    if (ret != 0) {
        UPDATE_Usage();
        free(pstPara);
        return -1;
    }
    if (pstPara->UpdateType == 0) {
        if (pstPara->PrintType == UPDATE_PRINT_INNER || pstPara->PrintType == UPDATE_PRINT_VERSION) {
            UPDATE_PrintVersion(pstPara->PrintType);
        } else {
            UPDATE_Usage();
        }
        free(pstPara);
        fflush(stdout);
        return 0;
    }
    fprintf(stderr, "update: package updates are not built yet\n");
    free(pstPara);
    return -1;
}
