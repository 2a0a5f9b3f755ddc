// The flashcp applet: copy a stretch of an image file into an MTD
// character device, with erase, write and verify passes.
#pragma once

#include <cstdint>

struct UPDATE_FLASHCP_OPT_S {
    uint32_t ulFileOffset;  // -g: where in the image copying starts
    uint32_t ulFileLength;  // -l: bytes to copy, 0 for the whole file size
    uint32_t ulFlashOffset; // -o: where in the device writing starts
    const char *pszImage;   // first positional argument ("" when absent)
    const char *pszDevice;  // second positional argument ("" when absent)
};

enum {
    UPDATE_FLASHCP_ERASE = 0,
    UPDATE_FLASHCP_WRITE = 1,
    UPDATE_FLASHCP_VERIFY = 2,
};

// 0, or -1 when the usage text is due (-h, unknown option, missing value).
int UPDATE_FlashcpParseArgs(int argc, char **argv, UPDATE_FLASHCP_OPT_S *pstOpt);
void UPDATE_FlashcpProgress(int iPhase, uint32_t ulDone, uint32_t ulTotal);
int UPDATE_FlashcpMain(int argc, char **argv);
