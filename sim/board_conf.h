// Board description shared by the device launcher, the board emulation
// preload and the stand-in board tools. Plain fixed tables: the preload
// parses this inside arbitrary programs and must not allocate.
#pragma once
#include <cstddef>
#include <cstdint>

namespace sim {

enum : int { FLASH_NOR = 1, FLASH_NAND = 2, FLASH_EMMC = 3 };
enum : int { OP_ERASE = 0, OP_WRITE = 1 };

constexpr int kMaxParts = 32;
constexpr int kMaxBad = 128;
constexpr int kMaxFaults = 32;
constexpr int kMaxTools = 32;
constexpr int kMaxHal = 16;
constexpr int kMaxLocks = 32;
constexpr int kMaxMmc = 24;  // /dev/mmcblk0 and its partitions p1..p23
constexpr int kMaxCuts = 8;
constexpr int kAnyPart = -1;
// Bytes the emulated hal_misc driver writes into szDevName (NUL included).
constexpr size_t kHalDevNameLen = 32;

struct Part {
    uint64_t off;  // in the chip
    uint64_t size;
    char name[32];
};

struct Fault {
    int mtd;
    uint64_t chipOff;  // erase block start in the chip
    int op;            // OP_ERASE or OP_WRITE
    uint32_t nth;      // fail only the nth operation (1-based), or 0
    uint32_t times;    // fail the first `times` operations, or 0
    bool grow;         // the failing block turns bad
};

// The board loses power at the nth erase or write (one erase request, one
// write call) of a partition or of any MTD partition.
struct PowerCut {
    int mtd;       // or kAnyPart
    int op;        // OP_ERASE or OP_WRITE
    uint32_t nth;  // 1-based, counted over the boots of one description
    bool midway;   // the first half of that operation lands, else none of it
};

struct Tool {
    char name[32];
    uint32_t fail;  // fail the first `fail` runs
    int status;     // with this exit status
};

struct Hal {
    char part[36];
    char dev[64];
};

struct Board {
    int flashType;
    uint32_t eraseSize;
    uint32_t pageSize;
    uint32_t oobSize;
    uint64_t chipSize;
    int nParts;
    Part parts[kMaxParts];
    int nBad;
    uint64_t bad[kMaxBad];  // chip offsets of initially bad blocks
    int nFaults;
    Fault faults[kMaxFaults];
    int nCuts;
    PowerCut cuts[kMaxCuts];
    int nTools;
    Tool tools[kMaxTools];
    int nHal;
    Hal hal[kMaxHal];
    int nMmc;                // eMMC: mmc[0] is /dev/mmcblk0, mmc[N] /dev/mmcblk0pN (size 0: absent)
    Part mmc[kMaxMmc];
    bool lockAll;     // NOR: every block locked at power-up
    int nLocks;
    uint64_t locks[kMaxLocks];  // NOR: chip offsets of blocks locked at power-up
    bool badQueryUnsupported;   // NOR driver without bad-block query
    bool nandRewriteAnds;       // NAND: rewriting a page ANDs instead of failing
    bool sigtermRecordOnly;     // init records SIGTERM instead of rebooting
    bool tmpReboot;             // the board provides /tmp/reboot
    bool services;              // init starts the services the update stops (daemon, core, postgres)
    bool factoryBlank;          // a new chip stays erased instead of carrying the factory image
    char updater[256];          // updater executable that /bin/busybox hands flashcp to
};

// Board 9: 128 MiB NAND, 128 KiB blocks, 2 KiB pages.
void DefaultBoard9(Board *b);
// Parses board.conf text on top of *b (which holds the defaults).
// Returns 0, or -1 with a message naming the bad line in err.
int ParseBoard(const char *text, Board *b, char *err, size_t errLen);
// Writes the partition list in the kernel's /proc/mtd form.
size_t FormatProcMtd(const Board &b, char *out, size_t outLen);
const Tool *FindTool(const Board &b, const char *name);

}  // namespace sim
