/*
 * Copies part of an image file into an MTD device in three passes: erase, write, then a second
 * read of both sides to compare them. UPDATE_FlashcpMain parses the options, opens both files and
 * asks the driver for the block size, which EraseBlocks needs before anything is written. RunPass
 * then runs twice over the same stretch, seeking both descriptors back to their start offsets,
 * while CopyChunk relies on the file positions left by the chunk before. The first failing pass
 * ends the run with 1.
 */
#include "flash/update_flashcp.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/update_xfuncs.h"
#include "base/update_raii.h"

namespace {

constexpr uint32_t kChunk = 8192;

constexpr const char *s_apszPhase[] = {"Erasing block", "Writing kb", "Verifying kb"};

// Borrows the descriptors and buffers that UPDATE_FlashcpMain owns; both buffers hold kChunk
// bytes, the largest chunk RunPass asks for.
struct FLASHCP_IO_S {
    int fdImage;
    int fdDevice;
    const char *pszDevice;
    unsigned char *pucFile; // image data of the current chunk
    unsigned char *pucBack; // what the device returned for it
};

// Base 0 lets the prefix choose the notation: 0x20000 is 131072, 020000 is octal and gives 8192.
// Text without a number gives 0.
uint32_t ParseValue(const char *psz)
{
    // strtoul saturates at 32 bits on the board; a wider host must too.
    uint64_t ullValue = strtoul(psz, nullptr, 0);
    return ullValue > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(ullValue);
}

uint32_t ImageSize(int fd)
{
    struct stat st = {};
    if (fstat(fd, &st) != 0) {
        return 0;
    }
    return static_cast<uint32_t>(st.st_size);
}

int EraseBlocks(int fd, const char *pszDevice, uint32_t ulFlashOffset, uint32_t ulLength, uint32_t ulEraseSize)
{
    // Rounds up so that a partly used last block is erased too: 70000 bytes with 65536-byte blocks
    // give 135535 / 65536 = 2. A length of 0 erases nothing.
    uint32_t ulCount = (ulLength + ulEraseSize - 1) / ulEraseSize;
    erase_info_user stErase = {ulFlashOffset, ulEraseSize};
    for (uint32_t i = 1; i <= ulCount; i++) {
        UPDATE_FlashcpProgress(UPDATE_FLASHCP_ERASE, i, ulCount);
        // Cleared so that the message cannot show an error left by an earlier call.
        errno = 0;
        if (ioctl(fd, MEMERASE, &stErase) < 0) {
            fprintf(stderr, "update: erase error at 0x%llx on %s (error %s)\n",
                    static_cast<unsigned long long>(stErase.start), pszDevice, strerror(errno));
            return 1;
        }
        stErase.start += ulEraseSize;
    }
    printf("\n");
    return 0;
}

int CopyChunk(const FLASHCP_IO_S &stIo, int iPhase, uint32_t ulDone, uint32_t ulChunk)
{
    // Both passes read the image afresh, so verification compares the device with the file and not
    // with what is left in the write buffer.
    UPDATE_XRead(stIo.fdImage, stIo.pucFile, ulChunk);
    if (iPhase == UPDATE_FLASHCP_WRITE) {
        errno = 0;
        ssize_t written = UPDATE_WriteAll(stIo.fdDevice, stIo.pucFile, ulChunk);
        // A short write counts as a failure too. The offset in the message is relative to the
        // start of the copy, not to the device.
        if (written != static_cast<ssize_t>(ulChunk)) {
            fprintf(stderr, "update: write error at 0x%lx on %s, write returned %d (error %s)\n",
                    static_cast<unsigned long>(ulDone), stIo.pszDevice, static_cast<int>(written), strerror(errno));
            return 1;
        }
        return 0;
    }
    UPDATE_XRead(stIo.fdDevice, stIo.pucBack, ulChunk);
    if (memcmp(stIo.pucFile, stIo.pucBack, ulChunk) != 0) {
        fprintf(stderr, "update: verification mismatch at 0x%lx\n", static_cast<unsigned long>(ulDone));
        return 1;
    }
    return 0;
}

int RunPass(const FLASHCP_IO_S &stIo, int iPhase, const UPDATE_FLASHCP_OPT_S &stOpt, uint32_t ulLength)
{
    UPDATE_XLseek(stIo.fdImage, static_cast<off_t>(stOpt.ulFileOffset), SEEK_SET);
    UPDATE_XLseek(stIo.fdDevice, static_cast<off_t>(stOpt.ulFlashOffset), SEEK_SET);
    uint32_t ulDone = 0;
    while (ulDone != ulLength) {
        UPDATE_FlashcpProgress(iPhase, ulDone / 1024, ulLength / 1024);
        // The last chunk is trimmed to what remains, so ulDone lands exactly on ulLength and the
        // loop ends. A length of 20000 gives chunks of 8192, 8192 and 3616.
        uint32_t ulChunk = ulLength - ulDone < kChunk ? ulLength - ulDone : kChunk;
        if (CopyChunk(stIo, iPhase, ulDone, ulChunk) != 0) {
            return 1;
        }
        ulDone += ulChunk;
    }
    printf("\n");
    return 0;
}

} // namespace

int UPDATE_FlashcpParseArgs(int argc, char **argv, UPDATE_FLASHCP_OPT_S *pstOpt)
{
    *pstOpt = UPDATE_FLASHCP_OPT_S{0, 0, 0, "", ""};
    optind = 0; // full rescan: the applet may not be the first getopt user
    int c;
    // The leading colon keeps getopt silent, and -h, an unknown option and a missing value all
    // reach the default case.
    while ((c = getopt(argc, argv, ":hg:l:o:")) != -1) {
        switch (c) {
        case 'g':
            pstOpt->ulFileOffset = ParseValue(optarg);
            break;
        case 'l':
            pstOpt->ulFileLength = ParseValue(optarg);
            break;
        case 'o':
            pstOpt->ulFlashOffset = ParseValue(optarg);
            break;
        default:
            return -1;
        }
    }
    if (optind < argc) {
        pstOpt->pszImage = argv[optind];
    }
    if (optind + 1 < argc) {
        pstOpt->pszDevice = argv[optind + 1];
    }
    return 0;
}

void UPDATE_FlashcpProgress(int iPhase, uint32_t ulDone, uint32_t ulTotal)
{
    // The guard avoids a division by zero. RunPass passes KiB, at most 4194303 for a 32-bit
    // length, so the product with 100 still fits 32 bits.
    uint32_t ulPercent = ulTotal != 0 ? ulDone * 100u / ulTotal : ulDone * 100u;
    printf("\r%s: %lu/%lu (%u%%) ", s_apszPhase[iPhase], static_cast<unsigned long>(ulDone),
           static_cast<unsigned long>(ulTotal), ulPercent);
    // The line ends without a newline so that the next one overwrites it; without the flush it
    // could stay in the buffer.
    fflush(nullptr);
}

int UPDATE_FlashcpMain(int argc, char **argv)
{
    UPDATE_Block<unsigned char> file(static_cast<unsigned char *>(UPDATE_XMalloc(kChunk)));
    UPDATE_Block<unsigned char> back(static_cast<unsigned char *>(UPDATE_XMalloc(kChunk)));

    UPDATE_FLASHCP_OPT_S stOpt;
    if (UPDATE_FlashcpParseArgs(argc, argv, &stOpt) != 0) {
        fprintf(stderr, "Usage: %s [-v] -g file_offset -l file_length -o flash_offset\n", argv[0]);
        return 1;
    }

    UPDATE_Fd image(UPDATE_XOpen(stOpt.pszImage, O_RDONLY));
    uint32_t ulFileSize = ImageSize(image.Get());
    UPDATE_Fd device(UPDATE_XOpen(stOpt.pszDevice, O_RDWR | O_SYNC));

    mtd_info_user stInfo = {};
    // This both proves that the device is MTD and supplies the erase size, so it must precede the
    // erase.
    if (ioctl(device.Get(), MEMGETINFO, &stInfo) < 0) {
        fprintf(stderr, "update: %s is not a MTD flash device\n", stOpt.pszDevice);
        return 1;
    }
    uint32_t ulLength = stOpt.ulFileLength != 0 ? stOpt.ulFileLength : ulFileSize;

    if (EraseBlocks(device.Get(), stOpt.pszDevice, stOpt.ulFlashOffset, ulLength, stInfo.erasesize) != 0) {
        return 1;
    }
    const FLASHCP_IO_S stIo = {image.Get(), device.Get(), stOpt.pszDevice, file.Get(), back.Get()};
    if (RunPass(stIo, UPDATE_FLASHCP_WRITE, stOpt, ulLength) != 0 ||
        RunPass(stIo, UPDATE_FLASHCP_VERIFY, stOpt, ulLength) != 0) {
        return 1;
    }
    return 0;
}
