// Board emulation, preloaded into every dynamically linked program of the
// simulated device through its /etc/ld.so.preload.
//
// It presents what the board's kernel would: the vendor proc files, the MTD
// character devices /dev/mtdN with real flash semantics over one chip image,
// the eMMC nodes and the /dev/hal_misc driver. A flash node opens as a
// descriptor on an empty placeholder file; the kernel keeps its position,
// dup/fork/exec just work, and a descriptor is recognised by the
// placeholder's inode. Whatever slips past the wrappers (a static program, a
// raw system call) reads an empty file and cannot write: it fails instead of
// silently changing the flash.
//
// Inside the wrappers only raw system calls are used, nothing allocates, and
// no descriptor is kept open (programs close descriptors they do not know).
//
// This header: the board inside one program, the description and the shared
// flash state mapped once, and which emulated node a descriptor is.
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include "flash_rules.h"

#pragma GCC visibility push(hidden)

namespace sim {

// K_FLASH covers both MTD partitions and eMMC nodes (see kMmcBase).
enum Kind { K_NONE, K_FLASH, K_HAL, K_RMC, K_PROC };

// True inside a simulated device (its node directory exists).
bool EnsureDev();
// Loads the board on first use; false outside a device.
bool EnsureBoard();
// The device's chip and board, valid once EnsureBoard() was true.
const FlashChip &DeviceChip();
const Board &DeviceBoard();

Kind KindOfStat(const struct stat &st, int *node);
Kind KindOfFd(int fd, int *node);

// Descriptor-level operations: the kernel keeps the position.
ssize_t FdRead(int fd, int node, void *buf, size_t n);
ssize_t FdWrite(int fd, int node, const void *buf, size_t n);
off_t FdSeek(int fd, int node, off_t off, int whence);

// What stat shows of an emulated node instead of its placeholder.
void PatchNodeStat(Kind k, int node, struct stat *st);
// A board reset ends the device at once: tell process 1 and wait for it.
void BoardReset(int why);

}  // namespace sim

#pragma GCC visibility pop
