/*
 * Takes one target from the request, looks up its row in an image table, and combines that row
 * with the board profile into a device name, a partition size and a flash offset. The image is
 * then loaded into /tmp when it comes from a server, measured, and written to the device.
 * UPDATE_LoadImage runs these steps in order and stops at the first one that fails, passing the
 * results along in one job struct. The flash write comes last, so a failed lookup, a failed fetch
 * or an absent file leaves the partition as it was.
 */
#include "update/update_debug.h"

#include <unistd.h>

#include "acquire/update_download.h"
#include "flash/update_board.h"
#include "flash/update_prepare.h"
#include "flash/update_writer.h"
#include "update/update_cmdline.h"
#include "base/update_log.h"
#include "base/update_text.h"

namespace {

// The configuration row stands last, so a request with both the uImage and the configuration bit
// picks uImage. The two index columns of a row must name the same partition: the device comes from
// one and the size and offset from the other.
constexpr UPDATE_IMAGE_S kImages[] = {
    {UPDATE_TARGET_UIMAGE, "uImage", MTD_KERNEL, FLASH_PART_KERNEL},
    {UPDATE_TARGET_PROGRAM, "program.img", MTD_PROGRAM, FLASH_PART_PROGRAM},
    {UPDATE_TARGET_ACTIVEX, "activex.img", MTD_ACTIVEX, FLASH_PART_ACTIVEX},
    {UPDATE_TARGET_UBOOT, "u-boot.bin", MTD_BOOTLOAD, FLASH_PART_BOOTLOAD},
    {UPDATE_TARGET_SLAVEUBOOT, "u-boot_slave.bin", MTD_SLAVE_BOOTLOAD, FLASH_PART_SLAVE_BOOTLOAD},
    {UPDATE_TARGET_SLAVEKERNEL, "uImage_slave", MTD_SLAVE_KERNEL, FLASH_PART_SLAVE_KERNEL},
    {UPDATE_TARGET_SLAVEPROGRAM, "program_slave.img", MTD_SLAVE_PROGRAM, FLASH_PART_SLAVE_PROGRAM},
    {UPDATE_TARGET_CONFIG, "config.img", MTD_CONFIG, FLASH_PART_CONFIG},
};

constexpr int FETCH_ATTEMPTS = 3;
constexpr size_t CMD_SIZE = 512;
constexpr size_t PATH_SIZE = 512;

// Filled by ResolveImage and only read afterwards. Both pointers refer to the static table and the
// board profile, so nothing here is to be freed.
struct IMAGE_JOB_S {
    const UPDATE_IMAGE_S *pstImage;
    const char *pszDevName;
    uint32_t ulPartSize;
    uint32_t ulFlashOffset;
    char szLocal[PATH_SIZE];
    char szRemote[PATH_SIZE];
};

// The configuration bit means "use the image already in /tmp", whatever target won.
bool FetchesImage(const UPDATE_PARA_S *pstPara)
{
    // With the uImage and configuration bits set and a server transfer, the uImage row wins but
    // nothing is fetched, and /tmp/uImage is written as it stands.
    return UPDATE_TransFromServer(pstPara->TransType) && (pstPara->UpdateType & UPDATE_TARGET_CONFIG) == 0;
}

// Works on tables alone, so a refusal here comes before services are stopped or the network is
// used.
int ResolveImage(const UPDATE_PARA_S *pstPara, IMAGE_JOB_S *pstJob)
{
    pstJob->pstImage = UPDATE_ChooseImage(pstPara->UpdateType);
    const BOARD_PROFILE_S *pstProfile = g_pstBoardProfile;
    // A slot this board lacks has no device to write to.
    if (pstJob->pstImage == nullptr || pstProfile == nullptr || pstProfile->pstLayout == nullptr ||
        pstProfile->astPart[pstJob->pstImage->iSlot].pszDevName == nullptr) {
        UPDATE_REPORT("not support this type, please check you param!\n");
        return -1;
    }
    const FLASH_PART_S &stPart = pstProfile->pstLayout->astPart[pstJob->pstImage->iLayout];
    pstJob->pszDevName = pstProfile->astPart[pstJob->pstImage->iSlot].pszDevName;
    // The size is passed on later as a signed 32-bit number, so it keeps its value only below 2
    // GiB.
    pstJob->ulPartSize = static_cast<uint32_t>(stPart.ullSize);
    pstJob->ulFlashOffset = static_cast<uint32_t>(stPart.ullOffset);
    if (pstPara->PathFlag == 1) {
        UPDATE_StrFormat(pstJob->szRemote, sizeof(pstJob->szRemote), "%s/%s", pstPara->Path,
                         pstJob->pstImage->pszName);
    } else {
        UPDATE_StrCopy(pstJob->szRemote, pstJob->pstImage->pszName);
    }
    // Nothing is fetched from a local directory: the image is read where it lies.
    if (pstPara->PathFlag == 1 && !UPDATE_TransFromServer(pstPara->TransType)) {
        UPDATE_StrCopy(pstJob->szLocal, pstJob->szRemote);
    } else {
        // A local transfer without a path also ends here and reads the image from /tmp.
        UPDATE_StrFormat(pstJob->szLocal, sizeof(pstJob->szLocal), "/tmp/%s", pstJob->pstImage->pszName);
    }
    return 0;
}

int FetchImage(const UPDATE_PARA_S *pstPara, const IMAGE_JOB_S *pstJob)
{
    char szCmd[CMD_SIZE];
    char szShow[CMD_SIZE];
    const UPDATE_FETCH_S stFetch = {pstPara->TransType, pstPara->Remote, pstPara->User, pstPara->Password,
                                    pstJob->szRemote, pstJob->szLocal, "", ""};
    if (UPDATE_BuildFetchCmd(&stFetch, szCmd, szShow, sizeof(szCmd)) != 0) {
        UPDATE_REPORT("load image file failed! please try again!\n");
        return -1;
    }
    UPDATE_LOGONLY("loadinging....\n");
    UPDATE_LOGONLY("loading cmd: %s\n", szShow);
    UPDATE_PRINT("\n");
    // The pause precedes retries only: the first attempt starts at once, and three failures cost
    // two one-second sleeps.
    for (int i = 0; i < FETCH_ATTEMPTS; ++i) {
        if (i > 0) {
            sleep(1);
        }
        if (UPDATE_System(szCmd, szShow) == 0) {
            UPDATE_LOGONLY("loading done!\n");
            return 0;
        }
    }
    UPDATE_REPORT("load image file failed! please try again!\n");
    return -1;
}

} // namespace

const UPDATE_IMAGE_S *UPDATE_ChooseImage(uint16_t usUpdateType)
{
    for (const UPDATE_IMAGE_S &row : kImages) {
        if ((usUpdateType & row.usTarget) != 0) {
            return &row;
        }
    }
    return nullptr;
}

int UPDATE_LoadImage(UPDATE_PARA_S *pstPara)
{
    IMAGE_JOB_S stJob {};
    if (ResolveImage(pstPara, &stJob) != 0) {
        return -1;
    }
    UPDATE_SetRate(5);
    // The flag is shared with the rest of the program and keeps services from being stopped a
    // second time.
    if (!g_bServicesStopped) {
        UPDATE_StopServices();
    }
    UPDATE_SetRate(10);
    if (FetchesImage(pstPara) && FetchImage(pstPara, &stJob) != 0) {
        return -1;
    }
    UPDATE_SetRate(40);
    // Measured only after the fetch, because the writer needs the image's real length besides the
    // partition size.
    const int64_t llSize = UPDATE_GetFileSize(stJob.szLocal);
    // No image to write: the partition must not be erased for nothing.
    if (llSize < 0) {
        UPDATE_REPORT("update uImage failed.\n");
        return -1;
    }
    int ret = UPDATE_WriteImageFile(stJob.pszDevName, stJob.szLocal, static_cast<int32_t>(stJob.ulPartSize),
                                    static_cast<int32_t>(g_pstBoardProfile->ulFlashType), 0,
                                    static_cast<uint32_t>(llSize), stJob.ulFlashOffset);
    if (ret != 0) {
        UPDATE_REPORT("update uImage failed.\n");
        return ret;
    }
    return 0;
}
