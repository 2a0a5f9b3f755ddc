// Layout of BOARD/flash/state, shared (mmap) by every process of the device
// so that bad blocks, locks, fault counters and tool run counters agree
// across processes without a lock file. The flash contents live in
// BOARD/flash/chip.img, stored inverted: a hole (zero) reads as erased 0xFF,
// so a fresh 128 MiB chip costs nothing and an erase punches a hole.
#pragma once
#include <cstdint>

#include "board_conf.h"

namespace sim {

constexpr char kStateMagic[8] = {'U', 'P', 'D', 'S', 'I', 'M', '0', '1'};
constexpr uint32_t kStateHeader = 4096;
enum : uint8_t { BLOCK_BAD = 1, BLOCK_LOCKED = 2 };

struct FlashState {
    char magic[8];
    uint32_t nBlocks;
    uint32_t confHash;  // counters restart when the board description changes
    uint32_t faultHits[kMaxFaults];
    uint32_t toolRuns[kMaxTools];
    uint32_t boots;
    uint32_t cutHits[kMaxCuts];
    uint32_t powerOff;  // boots + 1 once the power went in this boot
};
static_assert(sizeof(FlashState) <= kStateHeader);

// Paths inside the device.
constexpr const char *kSimDir = "/.sim";
constexpr const char *kNodeDir = "/.sim/node";
constexpr const char *kConfPath = "/.sim/board/board.conf";
constexpr const char *kChipPath = "/.sim/board/flash/chip.img";
constexpr const char *kMmcPath = "/.sim/board/flash/mmc.img";  // eMMC contents, plain
constexpr const char *kStatePath = "/.sim/board/flash/state";
constexpr const char *kFlashLog = "/.sim/board/log/flash.log";
constexpr const char *kTraceLog = "/.sim/board/log/trace.log";
constexpr const char *kCommandLog = "/.sim/board/log/commands.log";
constexpr const char *kEventLog = "/.sim/board/log/events.log";
constexpr const char *kServiceLog = "/.sim/board/log/services.log";
constexpr const char *kRealBusybox = "/.sim/busybox";

// The services init starts at boot, and the descriptor each one closes once
// it is ready (its pid file written, its signals in place).
constexpr const char *kServices[][3] = {
    {"/usr/bin/daemon", nullptr, nullptr},
    {"/usr/bin/core", nullptr, nullptr},
    {"/usr/bin/postgres", "-D", "/var/fs_disk/database"},
};
constexpr int kServiceReadyFd = 3;

// Realtime signal the emulation sends to process 1 for a board reset
// (value 1: "r" written to /proc/rmc/test, value 2: /tmp/reboot, value
// kResetPowerCut: a power cut of the board description).
constexpr int kResetSignalOffset = 1;
constexpr int kResetPowerCut = 3;

inline uint32_t HashText(const char *s)
{
    uint32_t h = 2166136261u;
    for (; *s != '\0'; ++s) {
        h = (h ^ static_cast<uint8_t>(*s)) * 16777619u;
    }
    return h;
}

}  // namespace sim
