/*
 * Decides whether the program runs inside a simulated device, loads that device's board once per
 * process, and tells emulated descriptors from ordinary ones by device and inode number. The state
 * lives in g_emu, whose phase only moves forward: EnsureDev() settles whether the node directory
 * exists, and EnsureBoard() then fills in board, inodes and chip under a lock. KindOfFd() has been
 * through both steps before it answers K_FLASH, K_HAL or K_RMC, and the Fd functions rely on that,
 * since they use the chip without checking. Data goes through the chip, while the file position
 * stays with the kernel's descriptor.
 */
#include "emu_board.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>

#include "emu_raw.h"

namespace sim {

namespace {

struct Emu {
    int phase;  // 0 unknown, 1 outside a device, 2 node dir known, 3 board loaded
    dev_t simDev;
    Board board;
    FlashChip chip;
    ino_t mtdIno[kMaxParts];
    ino_t mmcIno[kMaxMmc];
    ino_t halIno;
    ino_t rmcIno;
};

Emu g_emu;
pthread_mutex_t g_emuLock = PTHREAD_MUTEX_INITIALIZER;

ino_t InoOf(const char *path)
{
    struct stat st {};
    return RawStat(path, &st) == 0 ? st.st_ino : 0;
}

void MapState()
{
    int fd = RawOpen(kStatePath, O_RDWR);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    if (RawFstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kStateHeader)) {
        // A raw call, because the exported mmap() wrapper asks KindOfFd(), which can come back to
        // EnsureBoard() while this thread holds g_emuLock. The mapping outlives the close below.
        void *m = reinterpret_cast<void *>(
            syscall(SYS_mmap, nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (m != MAP_FAILED) {
            g_emu.chip.state = static_cast<FlashState *>(m);
            g_emu.chip.blocks = static_cast<uint8_t *>(m) + kStateHeader;
        }
    }
    RawClose(fd);
}

void LoadBoard()
{
    static char text[65536];
    DefaultBoard9(&g_emu.board);
    int fd = RawOpen(kConfPath, O_RDONLY);
    if (fd >= 0) {
        ssize_t n = RawPread(fd, text, sizeof(text) - 1, 0);
        RawClose(fd);
        text[n > 0 ? n : 0] = '\0';
        char err[160];
        ParseBoard(text, &g_emu.board, err, sizeof(err));
    }
}

// Emulated nodes are placeholders in the node directory, known by inode.
void FindNodes()
{
    char path[64];
    char name[32];
    for (int i = 0; i < g_emu.board.nParts; ++i) {
        snprintf(path, sizeof(path), "%s/mtd%d", kNodeDir, i);
        g_emu.mtdIno[i] = InoOf(path);
    }
    for (int i = 0; i < g_emu.board.nMmc; ++i) {
        if (g_emu.board.mmc[i].size != 0) {
            NodeName(kMmcBase + i, name, sizeof(name));
            snprintf(path, sizeof(path), "%s/%s", kNodeDir, name);
            g_emu.mmcIno[i] = InoOf(path);
        }
    }
    snprintf(path, sizeof(path), "%s/hal_misc", kNodeDir);
    g_emu.halIno = InoOf(path);
    g_emu.rmcIno = InoOf("/.sim/proc/rmc/test");
}

}  // namespace

bool EnsureDev()
{
    if (__atomic_load_n(&g_emu.phase, __ATOMIC_ACQUIRE) == 0) {
        struct stat st {};
        int phase = 1;
        if (RawStat(kNodeDir, &st) == 0) {
            g_emu.simDev = st.st_dev;
            phase = 2;
        }
        int expect = 0;
        // Only a 0 is replaced. A thread that finishes its stat late would otherwise put 2 back
        // over a 3 set meanwhile, and the board would be loaded again under running readers.
        // simDev is written before this, so whoever sees phase 2 sees it too.
        __atomic_compare_exchange_n(&g_emu.phase, &expect, phase, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    return __atomic_load_n(&g_emu.phase, __ATOMIC_ACQUIRE) >= 2;
}

bool EnsureBoard()
{
    if (!EnsureDev()) {
        return false;
    }
    if (__atomic_load_n(&g_emu.phase, __ATOMIC_ACQUIRE) == 3) {
        return true;
    }
    pthread_mutex_lock(&g_emuLock);
    if (g_emu.phase != 3) {
        LoadBoard();
        FindNodes();
        // Must come before MapState(), which fills in the two null pointers; assigning the chip
        // afterwards would drop the mapping.
        g_emu.chip = FlashChip {&g_emu.board, nullptr, nullptr, kChipPath, kMmcPath, kFlashLog,
                                kEventLog, kTraceLog, [] { BoardReset(kResetPowerCut); }};
        MapState();
        __atomic_store_n(&g_emu.phase, 3, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_emuLock);
    return true;
}

const FlashChip &DeviceChip() { return g_emu.chip; }
const Board &DeviceBoard() { return g_emu.board; }

Kind KindOfStat(const struct stat &st, int *node)
{
    if (st.st_dev != g_emu.simDev || !EnsureBoard()) {
        return K_NONE;
    }
    for (int i = 0; i < g_emu.board.nParts; ++i) {
        // 0 stands for a node without a placeholder, as InoOf() returns it on failure, so it must
        // not match.
        if (g_emu.mtdIno[i] != 0 && st.st_ino == g_emu.mtdIno[i]) {
            *node = i;
            return K_FLASH;
        }
    }
    for (int i = 0; i < g_emu.board.nMmc; ++i) {
        if (g_emu.mmcIno[i] != 0 && st.st_ino == g_emu.mmcIno[i]) {
            *node = kMmcBase + i;
            return K_FLASH;
        }
    }
    if (g_emu.halIno != 0 && st.st_ino == g_emu.halIno) {
        return K_HAL;
    }
    if (g_emu.rmcIno != 0 && st.st_ino == g_emu.rmcIno) {
        return K_RMC;
    }
    return K_NONE;
}

Kind KindOfFd(int fd, int *node)
{
    if (fd < 0 || !EnsureDev()) {
        return K_NONE;
    }
    struct stat st {};
    if (RawFstat(fd, &st) != 0) {
        return K_NONE;
    }
    return KindOfStat(st, node);
}

ssize_t FdRead(int fd, int node, void *buf, size_t n)
{
    off_t pos = RawLseek(fd, 0, SEEK_CUR);
    ssize_t r = FlashRead(g_emu.chip, node, static_cast<uint64_t>(pos), buf, n);
    if (r > 0) {
        RawLseek(fd, pos + r, SEEK_SET);
    }
    return r;
}

ssize_t FdWrite(int fd, int node, const void *buf, size_t n)
{
    off_t pos = RawLseek(fd, 0, SEEK_CUR);
    ssize_t r = FlashWrite(g_emu.chip, node, static_cast<uint64_t>(pos), buf, n);
    if (r > 0) {
        RawLseek(fd, pos + r, SEEK_SET);
    }
    return r;
}

off_t FdSeek(int fd, int node, off_t off, int whence)
{
    off_t size = static_cast<off_t>(NodePart(g_emu.chip, node).size);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? RawLseek(fd, 0, SEEK_CUR) : whence == SEEK_END ? size : -1;
    // The placeholder is empty, so the end comes from the partition size. With size 0x20000,
    // SEEK_END and -0x800 give 0x1F800; the end itself is allowed, one byte further is EINVAL.
    if (base < 0 || base + off < 0 || base + off > size) {
        errno = EINVAL;
        return -1;
    }
    return RawLseek(fd, base + off, SEEK_SET);
}

void PatchNodeStat(Kind k, int node, struct stat *st)
{
    bool mmc = k == K_FLASH && IsMmcNode(node);
    st->st_mode = (mmc ? S_IFBLK : S_IFCHR) | 0660;
    // MTD minors go in pairs, the odd one being the read-only node, so mtd3 becomes 90:6.
    st->st_rdev = k != K_FLASH ? makedev(10, 250) : mmc ? makedev(179, node - kMmcBase) : makedev(90, 2 * node);
    st->st_size = 0;
}

void BoardReset(int why)
{
    union sigval v {};
    v.sival_int = why;
    sigqueue(1, SIGRTMIN + kResetSignalOffset, v);
    // Waits about 5 seconds at most (50 times 100 ms) for process 1 to act, then returns to the
    // caller.
    for (int i = 0; i < 50; ++i) {
        usleep(100000);
    }
}

}  // namespace sim
