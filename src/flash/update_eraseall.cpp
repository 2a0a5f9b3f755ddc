/*
 * Erases a whole MTD partition block by block, leaving out the blocks its driver reports as bad.
 * The main function checks the device and reads its geometry, then for each block asks
 * QueryBadBlock, prints the progress and erases. ERASEALL_S carries the descriptor and the check
 * settings through the run; the query may switch the check off for the blocks that follow.
 */
#include "flash/update_eraseall.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include "flash/update_xfuncs.h"
#include "base/update_raii.h"

namespace {

enum BAD_BLOCK_E {
    BLOCK_GOOD,
    BLOCK_BAD,
    BLOCK_FAILED, // message printed, the run ends
};

struct ERASEALL_S {
    int fd;
    mtd_info_user stInfo;
    bool bCheck; // cleared once a non-NAND driver says it cannot tell
    bool bNand;
};

BAD_BLOCK_E QueryBadBlock(ERASEALL_S &stRun, uint32_t ulStart)
{
    loff_t llOffset = ulStart;
    int rc = ioctl(stRun.fd, MEMGETBADBLOCK, &llOffset);
    if (rc > 0) {
        printf("update: \nSkipping bad block at 0x%08x\n", ulStart);
        fflush(stdout);
        return BLOCK_BAD;
    }
    if (rc == 0) {
        return BLOCK_GOOD;
    }
    if (errno != EOPNOTSUPP) {
        fprintf(stderr, "update: MEMGETBADBLOCK error (error %s)\n", strerror(errno));
        return BLOCK_FAILED;
    }
    if (stRun.bNand) {
        // Erasing NAND blind would wipe the factory bad-block marks.
        fprintf(stderr, "update: bad block check not available\n");
        return BLOCK_FAILED;
    }
    // The later blocks are then erased without asking, and this one counts as good.
    stRun.bCheck = false;
    return BLOCK_GOOD;
}

} // namespace

void UPDATE_EraseAllProgress(uint32_t ulStart, uint32_t ulEraseSize, uint32_t ulSize)
{
    // The product needs 64 bits: 0x5000000 times 100 exceeds 32. With a size of 0x8000000 it gives
    // 62 percent. ulSize must not be 0.
    uint64_t ullPercent = static_cast<uint64_t>(ulStart) * 100u / ulSize;
    printf("\rErasing %u Kibyte @ %x - %2u%% complete.", ulEraseSize / 1024, ulStart,
           static_cast<unsigned>(ullPercent));
    // The line has no newline, so without a flush it could stay in the buffer.
    fflush(nullptr);
}

int UPDATE_FlashEraseAllMain(int argc, char **argv)
{
    const char *pszDevice = argc > 1 ? argv[1] : "";
    ERASEALL_S stRun = {};
    UPDATE_Fd device(UPDATE_XOpen(pszDevice, O_RDWR));
    stRun.fd = device.Get();

    struct stat st = {};
    if (fstat(stRun.fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        fprintf(stderr, "update: %s: not a char device\n", pszDevice);
        return 1;
    }
    UPDATE_XIoctl(stRun.fd, MEMGETINFO, &stRun.stInfo);
    stRun.bCheck = true;
    stRun.bNand = stRun.stInfo.type == MTD_NANDFLASH;

    const uint32_t ulEraseSize = stRun.stInfo.erasesize;
    const uint32_t ulSize = stRun.stInfo.size;
    // Size 0 divides the progress by zero; erase size 0 never gets past block 0.
    if (ulSize == 0 || ulEraseSize == 0) {
        fprintf(stderr, "update: %s: partition size 0x%x, erase size 0x%x: nothing to erase\n", pszDevice, ulSize,
                ulEraseSize);
        return 1;
    }
    // The length stays one erase block; only start moves.
    erase_info_user stErase = {0, ulEraseSize};
    for (; stErase.start < ulSize; stErase.start += ulEraseSize) {
        if (stRun.bCheck) {
            BAD_BLOCK_E eBlock = QueryBadBlock(stRun, stErase.start);
            if (eBlock == BLOCK_FAILED) {
                return 1;
            }
            if (eBlock == BLOCK_BAD) {
                // The loop still advances start, so the bad block is stepped over.
                continue;
            }
        }
        UPDATE_EraseAllProgress(stErase.start, ulEraseSize, ulSize);
        UPDATE_XIoctl(stRun.fd, MEMERASE, &stErase);
    }
    // When the size is a multiple of the erase size, start equals ulSize here and this prints 100
    // percent.
    UPDATE_EraseAllProgress(stErase.start, ulEraseSize, ulSize);
    printf("\n");
    return 0;
}
