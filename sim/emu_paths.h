// Which paths a program of the device opens are the board's: the flash
// nodes, /dev/hal_misc and the vendor proc files, and what backs each.
#pragma once
#include <climits>
#include <cstddef>

#include "emu_board.h"

#pragma GCC visibility push(hidden)

namespace sim {

struct Target {
    Kind kind;
    int node;                // K_FLASH: the flash node
    char backing[PATH_MAX];  // proc file backing, or the placeholder of a node
};

// False when the path is none of the board's (or outside a device).
bool Classify(int dirfd, const char *path, Target *t);
bool Absolute(int dirfd, const char *path, char *out, size_t cap);
// Collapses "//", "/./" and "/../" in place; path is absolute.
void Normalize(char *path);

}  // namespace sim

#pragma GCC visibility pop
