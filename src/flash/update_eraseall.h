// The flash_eraseall applet: erase a whole MTD partition block by block,
// leaving the blocks the driver reports bad alone.
#pragma once

#include <cstdint>

// The progress line for the block at ulStart of a partition of ulSize bytes.
void UPDATE_EraseAllProgress(uint32_t ulStart, uint32_t ulEraseSize, uint32_t ulSize);
int UPDATE_FlashEraseAllMain(int argc, char **argv);
