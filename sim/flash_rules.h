// The flash rules of the emulated board: what the chip and the kernel's
// MTD, eMMC and hal_misc drivers make of a read, a write, an erase, a lock
// or an ioctl. Plain functions over one FlashChip, so that they serve the
// preload and a test alike. Errors as the kernel gives them (-1 and errno);
// every change to a node is recorded in the flash log.
#pragma once
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "board_conf.h"
#include "flash_state.h"

namespace sim {

// Flash nodes: MTD partition N is node N, eMMC node i (mmcblk0, then its
// partitions p1...) is node kMmcBase + i, so that one descriptor path serves
// both; the rules differ.
constexpr int kMmcBase = 64;
static_assert(kMmcBase >= kMaxParts);

inline bool IsMmcNode(int node) { return node >= kMmcBase; }
// The node's name under /dev: "mtd4", "mmcblk0", "mmcblk0p15".
void NodeName(int node, char *out, size_t cap);

struct FlashChip {
    const Board *board;
    FlashState *state;     // shared counters; null: no fault fires
    uint8_t *blocks;       // BLOCK_* flags per erase block; null: none bad or locked
    const char *chipPath;  // raw chip contents, stored inverted
    const char *mmcPath;   // eMMC contents, plain
    const char *flashLog;  // one line per operation on a node
    const char *eventLog;  // board events (a bad block grown)
    const char *traceLog;  // requests the emulation does not serve
    // Ends the device when a power cut of the description fires; a flash
    // operation whose cut returns here fails with EIO. Null: it just fails.
    void (*cutPower)();
};

const Part &NodePart(const FlashChip &c, int node);
// Reads past the end give 0 bytes, a read is cut at the end.
ssize_t FlashRead(const FlashChip &c, int node, uint64_t pos, void *buf, size_t len);
// A write starting at the end fails with ENOSPC, a longer one is cut.
ssize_t FlashWrite(const FlashChip &c, int node, uint64_t pos, const void *buf, size_t len);
int MtdErase(const FlashChip &c, int mtd, uint64_t start, uint64_t len);
// The MTD ioctls on a partition, the block device ones on an eMMC node.
int FlashIoctl(const FlashChip &c, int node, unsigned long req, void *arg);
int HalIoctl(const FlashChip &c, unsigned long req, void *arg);

}  // namespace sim
