// Debug mode: one raw image fetched and written synchronously, no package.
#pragma once

#include <cstdint>

struct UPDATE_PARA_S;

// One row of the single-image table, in priority order.
struct UPDATE_IMAGE_S {
    uint16_t usTarget;    // target bit that selects it
    const char *pszName;  // image file name, locally under /tmp
    int iSlot;            // board profile slot (MTD_*) of the partition
    int iLayout;          // flash layout entry (size, offset)
};

// The image of the first target bit set in usUpdateType, or null.
const UPDATE_IMAGE_S *UPDATE_ChooseImage(uint16_t usUpdateType);

// Fetches (unless the configuration bit is set) and writes one image.
// 0, or a failure code.
int UPDATE_LoadImage(UPDATE_PARA_S *pstPara);
