// Board emulation, preloaded into every dynamically linked program of the
// simulated device through its /etc/ld.so.preload.
//
// It presents what the board's kernel would: the vendor proc files, the MTD
// character devices /dev/mtdN with real flash semantics over one chip image,
// and the /dev/hal_misc driver. A flash node opens as a descriptor on an empty
// placeholder file; the kernel keeps its position, dup/fork/exec just work,
// and a descriptor is recognised by the placeholder's inode. Whatever slips
// past the wrappers (a static program, a raw system call) reads an empty file
// and cannot write: it fails instead of silently changing the flash.
//
// Inside the wrappers only raw system calls are used, nothing allocates, and
// no descriptor is kept open (programs close descriptors they do not know).
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/falloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <grp.h>
#include <unistd.h>

#include "board_conf.h"
#include "flash_state.h"
#include "mtd_abi.h"

using namespace sim;

namespace {

// ---- raw system calls -------------------------------------------------------

int RawOpen(const char *path, int flags, mode_t mode = 0)
{
    // O_CLOEXEC is added here, so a descriptor opened for a moment inside a wrapper does not leak
    // into a program that another thread starts at the same time.
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}
void RawClose(int fd) { syscall(SYS_close, fd); }
ssize_t RawWrite(int fd, const void *b, size_t n) { return syscall(SYS_write, fd, b, n); }
ssize_t RawPread(int fd, void *b, size_t n, off_t o) { return syscall(SYS_pread64, fd, b, n, o); }
ssize_t RawPwrite(int fd, const void *b, size_t n, off_t o) { return syscall(SYS_pwrite64, fd, b, n, o); }
off_t RawLseek(int fd, off_t o, int w) { return static_cast<off_t>(syscall(SYS_lseek, fd, o, w)); }
int RawFstat(int fd, struct stat *st) { return static_cast<int>(syscall(SYS_fstat, fd, st)); }
int RawStat(const char *p, struct stat *st) { return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, p, st, 0)); }
ssize_t RawReadlink(const char *p, char *b, size_t n) { return syscall(SYS_readlinkat, AT_FDCWD, p, b, n); }

// ---- state ----------------------------------------------------------------------

enum Kind { K_NONE, K_MTD, K_HAL, K_RMC, K_PROC };

// Descriptors of eMMC nodes travel as "mtd" numbers from kMmcBase on, so that
// every descriptor operation below serves both; the flash rules differ.
constexpr int kMmcBase = 64;
// The two number ranges must not overlap. MTD partitions use 0 to 31 and eMMC nodes start at 64,
// so /dev/mmcblk0p2 travels as 66 and IsMmc can tell them apart by one comparison.
static_assert(kMmcBase >= kMaxParts);

bool IsMmc(int mtd) { return mtd >= kMmcBase; }

// Per-process view of the simulated board. The inode tables and the parsed board are filled once
// under g_emuLock and only read after phase reaches 3, so readers need no lock. An inode of 0
// means that the node was not found. state and blocks point into one mapping and stay null when it
// could not be made.
struct Emu {
    int phase;  // 0 unknown, 1 outside a device, 2 node dir known, 3 board loaded
    dev_t simDev;
    Board board;
    // Index i belongs to board.parts[i], and index i of mmcIno to board.mmc[i]; KindOfStat turns a
    // matching index back into the device number.
    ino_t mtdIno[kMaxParts];
    ino_t mmcIno[kMaxMmc];
    ino_t halIno;
    ino_t rmcIno;
    FlashState *state;
    uint8_t *blocks;
};

Emu g_emu;
pthread_mutex_t g_emuLock = PTHREAD_MUTEX_INITIALIZER;

// Decides once whether this process runs inside a simulated device, by whether the node directory
// exists. The answer is kept for the life of the process: phase 1 turns the emulation off, phase 2
// or 3 means that simDev is valid. It does not load the board, so ordinary programs pay for one
// stat call.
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
        // Several threads may get here together, and each stores the same simDev. The exchange
        // succeeds only from 0, so a slow thread cannot set phase back from 3 to 2 after another
        // one has loaded the board.
        __atomic_compare_exchange_n(&g_emu.phase, &expect, phase, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
    }
    return __atomic_load_n(&g_emu.phase, __ATOMIC_ACQUIRE) >= 2;
}

void MmcNodeName(int i, char *out, size_t cap, const char *dir)
{
    if (i == 0) {
        snprintf(out, cap, "%s/mmcblk0", dir);
    } else {
        snprintf(out, cap, "%s/mmcblk0p%d", dir, i);
    }
}

// Returns 0 for a path that cannot be examined. KindOfStat skips table entries of 0, so an absent
// node matches no descriptor.
ino_t InoOf(const char *path)
{
    struct stat st {};
    return RawStat(path, &st) == 0 ? st.st_ino : 0;
}

// Maps the state file shared and writable, so that bad-block marks, locks and fault counters set
// by one process are seen by the others. On failure both pointers stay null; BlockFlags then hands
// out a dummy byte and FaultFires lets every operation pass.
void MapState()
{
    int fd = RawOpen(kStatePath, O_RDWR);
    if (fd < 0) {
        return;
    }
    struct stat st {};
    // The header has to lie wholly within the file, because its fields are read through the
    // mapping and touching pages past the end of a file raises SIGBUS.
    if (RawFstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(kStateHeader)) {
        void *m = reinterpret_cast<void *>(
            syscall(SYS_mmap, nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
        if (m != MAP_FAILED) {
            g_emu.state = static_cast<FlashState *>(m);
            g_emu.blocks = static_cast<uint8_t *>(m) + kStateHeader;
        }
    }
    // The mapping outlives the descriptor, so nothing stays open that the program could close or
    // trip over.
    RawClose(fd);
}

// Loads the board on first need, using double-checked locking: the fast path reads phase with
// acquire order, the slow path looks again under the lock. Returns false only outside a device. It
// runs inside wrapped calls, so everything it calls here must use raw system calls rather than the
// wrapped functions.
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
        // Static rather than on the stack, because 64 KiB could overflow a small thread stack. The
        // lock held here keeps two threads from filling it together.
        static char text[65536];
        // The defaults go in first, since ParseBoard changes an existing description. Without a
        // configuration file the board simply stays at these defaults.
        DefaultBoard9(&g_emu.board);
        int fd = RawOpen(kConfPath, O_RDONLY);
        if (fd >= 0) {
            ssize_t n = RawPread(fd, text, sizeof(text) - 1, 0);
            RawClose(fd);
            // A failed or empty read becomes an empty string. The read above leaves one byte free
            // for this terminator.
            text[n > 0 ? n : 0] = '\0';
            char err[160];
            ParseBoard(text, &g_emu.board, err, sizeof(err));
        }
        char path[64];
        for (int i = 0; i < g_emu.board.nParts; ++i) {
            snprintf(path, sizeof(path), "%s/mtd%d", kNodeDir, i);
            g_emu.mtdIno[i] = InoOf(path);
        }
        for (int i = 0; i < g_emu.board.nMmc; ++i) {
            if (g_emu.board.mmc[i].size != 0) {
                MmcNodeName(i, path, sizeof(path), kNodeDir);
                g_emu.mmcIno[i] = InoOf(path);
            }
        }
        snprintf(path, sizeof(path), "%s/hal_misc", kNodeDir);
        g_emu.halIno = InoOf(path);
        g_emu.rmcIno = InoOf("/.sim/proc/rmc/test");
        MapState();
        // Must come last: a thread that sees phase 3 skips the lock and uses the board, the inode
        // tables and the mapping at once. The release store makes them visible before the new
        // phase.
        __atomic_store_n(&g_emu.phase, 3, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_emuLock);
    return true;
}

// Recognises an emulated node by device and inode. The caller must have run EnsureDev first,
// because simDev is compared before the board is loaded; that order lets files on other
// filesystems leave after one comparison. *mtd is written only for K_MTD, with eMMC nodes shifted
// by kMmcBase.
Kind KindOfStat(const struct stat &st, int *mtd)
{
    if (st.st_dev != g_emu.simDev || !EnsureBoard()) {
        return K_NONE;
    }
    for (int i = 0; i < g_emu.board.nParts; ++i) {
        if (g_emu.mtdIno[i] != 0 && st.st_ino == g_emu.mtdIno[i]) {
            *mtd = i;
            return K_MTD;
        }
    }
    for (int i = 0; i < g_emu.board.nMmc; ++i) {
        if (g_emu.mmcIno[i] != 0 && st.st_ino == g_emu.mmcIno[i]) {
            *mtd = kMmcBase + i;
            return K_MTD;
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

// Asks the kernel about the descriptor on each call instead of remembering descriptor numbers.
// That way dup, fork, exec and a number reused after close need no bookkeeping. For an invalid
// descriptor the answer is K_NONE, and the real function then reports the error.
Kind KindOfFd(int fd, int *mtd)
{
    if (fd < 0 || !EnsureDev()) {
        return K_NONE;
    }
    struct stat st {};
    if (RawFstat(fd, &st) != 0) {
        return K_NONE;
    }
    return KindOfStat(st, mtd);
}

// ---- records --------------------------------------------------------------------

void ReadComm(char *out, size_t cap)
{
    int fd = RawOpen("/proc/self/comm", O_RDONLY);
    ssize_t n = fd >= 0 ? RawPread(fd, out, cap - 1, 0) : -1;
    if (fd >= 0) {
        RawClose(fd);
    }
    // Without a readable name the record gets "?", so that the command field is not left empty.
    if (n <= 0) {
        n = 1;
        out[0] = '?';
    }
    out[n] = '\0';
    for (char *p = out; *p != '\0'; ++p) {
        if (*p == '\n') {
            *p = '\0';
            break;
        }
        // Records separate their fields by spaces, so a command called "my tool" is written as
        // "my_tool" to remain one field.
        if (*p == ' ') {
            *p = '_';
        }
    }
}

// The command name, read once per process (records are written per page).
void Comm(char *out, size_t cap)
{
    // The process id serves as the cache key. A forked child inherits both statics but sees a
    // different id, and so reads its own name again.
    static pid_t cachedPid;
    static char cached[32];
    pid_t pid = getpid();
    if (__atomic_load_n(&cachedPid, __ATOMIC_ACQUIRE) == pid) {
        snprintf(out, cap, "%s", cached);
        return;
    }
    ReadComm(cached, sizeof(cached));
    // Stored after the name is complete, with release order, so a thread that finds the matching
    // id also finds the finished text.
    __atomic_store_n(&cachedPid, pid, __ATOMIC_RELEASE);
    snprintf(out, cap, "%s", cached);
}

// Adds one line of the form "pid command text" to a log. Callers that report an error set errno
// after this call, since the system calls made here can overwrite it.
void Append(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(const char *path, const char *fmt, ...)
{
    char comm[32];
    Comm(comm, sizeof(comm));
    char line[768];
    int n = snprintf(line, sizeof(line), "%d %s ", static_cast<int>(getpid()), comm);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);
    // vsnprintf returns the length it wanted, which may exceed the buffer. The text is cut to 766
    // bytes, so the newline goes to index 766 of the 768-byte buffer and the record still ends
    // properly.
    if (len > sizeof(line) - 2) {
        len = sizeof(line) - 2;
    }
    line[len++] = '\n';
    // O_APPEND together with a single write of the finished line keeps records from several
    // processes from being mixed within a line.
    int fd = RawOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        RawWrite(fd, line, len);
        RawClose(fd);
    }
}

const char *ErrName(int e)
{
    switch (e) {
    case 0: return "ok";
    case EIO: return "EIO";
    case EINVAL: return "EINVAL";
    case EROFS: return "EROFS";
    case ENOSPC: return "ENOSPC";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "error";
    }
}

void RecordOp(int mtd, const char *op, uint64_t off, uint64_t len, int err)
{
    char dev[32];
    if (!IsMmc(mtd)) {
        snprintf(dev, sizeof(dev), "mtd%d", mtd);
    } else {
        // An empty directory gives "/mmcblk0p3"; the move drops the leading slash. strlen(dev)
        // bytes starting at dev + 1 include the terminator.
        MmcNodeName(mtd - kMmcBase, dev, sizeof(dev), "");
        memmove(dev, dev + 1, strlen(dev));
    }
    Append(kFlashLog, "%s %s 0x%llx 0x%llx %s", dev, op, static_cast<unsigned long long>(off),
           static_cast<unsigned long long>(len), ErrName(err));
}

// ---- flash semantics ---------------------------------------------------------

const Part &PartOf(int mtd) { return IsMmc(mtd) ? g_emu.board.mmc[mtd - kMmcBase] : g_emu.board.parts[mtd]; }

constexpr const char *kMmcPath = "/.sim/board/flash/mmc.img";

// A write starting at the end is refused; a longer one is cut at the end.
bool ClipWrite(int mtd, uint64_t pos, size_t len, size_t *n)
{
    const Part &p = PartOf(mtd);
    // This test has to precede the subtraction below, which would wrap for a position past the
    // end. With a size of 0x20000, a write of 0x1000 bytes at 0x1F800 is cut to 0x800, and one at
    // 0x20000 fails with ENOSPC.
    if (pos >= p.size) {
        RecordOp(mtd, "write", pos, len, ENOSPC);
        // Set after the record is written, because logging makes system calls of its own that can
        // change errno.
        errno = ENOSPC;
        return false;
    }
    *n = len < p.size - pos ? len : static_cast<size_t>(p.size - pos);
    return true;
}

// eMMC: a block device, plain bytes, any alignment, nothing to erase.
ssize_t MmcIo(int mtd, uint64_t pos, void *buf, size_t len, bool out)
{
    const Part &p = PartOf(mtd);
    // A read at or past the end returns 0, the usual end of file. A write there goes on to
    // ClipWrite and gets ENOSPC, so for reads ClipWrite merely shortens the length.
    if (len == 0 || (!out && pos >= p.size)) {
        return 0;
    }
    size_t n = 0;
    if (!ClipWrite(mtd, pos, len, &n)) {
        return -1;
    }
    int fd = RawOpen(kMmcPath, out ? O_RDWR : O_RDONLY);
    ssize_t r = -1;
    if (fd >= 0) {
        // The image holds the partitions at their offsets p.off, and pos counts from the start of
        // the partition. The bytes are stored as they are, unlike the chip image, which holds
        // complements.
        r = out ? RawPwrite(fd, buf, n, static_cast<off_t>(p.off + pos))
                : RawPread(fd, buf, n, static_cast<off_t>(p.off + pos));
        RawClose(fd);
    }
    // The image may be shorter than the partitions described. What lies beyond its end reads as
    // zeros, and the caller still gets the full clipped length.
    if (!out && r >= 0 && static_cast<size_t>(r) < n) {
        memset(static_cast<uint8_t *>(buf) + r, 0, n - static_cast<size_t>(r));
        r = static_cast<ssize_t>(n);
    }
    if (out) {
        RecordOp(mtd, "write", pos, n, r == static_cast<ssize_t>(n) ? 0 : EIO);
    }
    if (r != static_cast<ssize_t>(n)) {
        errno = EIO;
        return -1;
    }
    return r;
}

// Returns the flag byte of the erase block that holds chipOff; with 128 KiB blocks, offset 0x60000
// is block 3. Without a state mapping, or past its last block, it returns a shared dummy that is
// reset to 0 each time. Callers can thus read and change flags without a null check, and the block
// counts as good and unlocked.
uint8_t *BlockFlags(uint64_t chipOff)
{
    static uint8_t none;
    if (g_emu.blocks == nullptr) {
        none = 0;
        return &none;
    }
    uint64_t i = chipOff / g_emu.board.eraseSize;
    if (i >= g_emu.state->nBlocks) {
        none = 0;
        return &none;
    }
    return &g_emu.blocks[i];
}

bool IsBad(uint64_t chipOff) { return (__atomic_load_n(BlockFlags(chipOff), __ATOMIC_ACQUIRE) & BLOCK_BAD) != 0; }

// True when a configured fault makes this operation on the block fail.
bool FaultFires(int op, uint64_t block)
{
    // Has a side effect: each call counts as one attempt, so it must run once per block and
    // operation. block must be the start of an erase block, since it is compared for equality with
    // the configured offset. The loop goes on after a hit so that other faults on the same block
    // keep counting too.
    const Board &b = g_emu.board;
    bool fire = false;
    for (int i = 0; i < b.nFaults; ++i) {
        const Fault &f = b.faults[i];
        if (f.op != op || f.chipOff != block || g_emu.state == nullptr) {
            continue;
        }
        // The counter lives in the shared state, so attempts add up over processes. With nth = 3
        // only the third attempt fails; with times = 2 the first and second fail and the third
        // goes through.
        uint32_t hit = __atomic_add_fetch(&g_emu.state->faultHits[i], 1, __ATOMIC_ACQ_REL);
        if ((f.nth != 0 && hit == f.nth) || (f.times != 0 && hit <= f.times)) {
            fire = true;
            if (f.grow) {
                // From now on BlockRefusal turns this block away through IsBad, before any fault
                // is looked at, so the failure becomes permanent.
                __atomic_or_fetch(BlockFlags(block), BLOCK_BAD, __ATOMIC_ACQ_REL);
                Append(kEventLog, "bad block grown at chip 0x%llx", static_cast<unsigned long long>(block));
            }
        }
    }
    return fire;
}

// Checks that refuse an operation on one block, in the order a chip does.
int BlockRefusal(int op, uint64_t block)
{
    // Bad and locked blocks are refused before FaultFires is asked, so such attempts do not use up
    // the counts of configured faults.
    if (IsBad(block)) {
        return EIO;
    }
    if (g_emu.board.flashType == FLASH_NOR && (*BlockFlags(block) & BLOCK_LOCKED) != 0) {
        return EROFS;
    }
    return FaultFires(op, block) ? EIO : 0;
}

ssize_t MtdRead(int mtd, uint64_t pos, void *buf, size_t len)
{
    // The eMMC branch has to come first, because the code below works on the chip image with its
    // inverted storage.
    if (IsMmc(mtd)) {
        return MmcIo(mtd, pos, buf, len, false);
    }
    const Part &p = PartOf(mtd);
    if (pos >= p.size || len == 0) {
        return 0;
    }
    // pos is below p.size here, so the subtraction cannot wrap. A read across the end of the
    // partition is shortened, and the bytes of the next partition stay out of reach.
    size_t n = len < p.size - pos ? len : static_cast<size_t>(p.size - pos);
    int fd = RawOpen(kChipPath, O_RDONLY);
    if (fd < 0) {
        errno = EIO;
        return -1;
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    ssize_t r = RawPread(fd, out, n, static_cast<off_t>(p.off + pos));
    RawClose(fd);
    size_t got = r > 0 ? static_cast<size_t>(r) : 0;
    // Zero is the stored form of an erased byte. Whatever the image does not supply is cleared
    // here and comes out as 0xFF after the inversion below.
    memset(out + got, 0, n - got);
    for (size_t i = 0; i < n; ++i) {
        // The chip image keeps the complement of each flash byte. A hole in the file reads as
        // zeros and therefore shows up as erased flash, 0xFF, without taking disk space.
        out[i] = static_cast<uint8_t>(~out[i]);
    }
    return static_cast<ssize_t>(n);
}

// Programs one stretch inside one erase block.
int ProgramSegment(int fd, uint64_t chip, const uint8_t *data, size_t n)
{
    // Works through the stretch in pieces of at most 8 KiB by read, merge and write back. The
    // caller must keep the stretch within one erase block and have asked BlockRefusal first. When
    // a later piece fails, the earlier ones stay written.
    uint8_t old[8192];
    const Board &b = g_emu.board;
    for (size_t done = 0; done < n;) {
        size_t c = n - done < sizeof(old) ? n - done : sizeof(old);
        ssize_t r = RawPread(fd, old, c, static_cast<off_t>(chip + done));
        size_t got = r > 0 ? static_cast<size_t>(r) : 0;
        memset(old + got, 0, c - got);
        if (b.flashType == FLASH_NAND && !b.nandRewriteAnds) {
            for (size_t i = 0; i < c; ++i) {
                // Stored bytes are complements, so a nonzero one means that some bit of the flash
                // was already cleared since the last erase. NAND refuses this unless the board is
                // set to combine the data.
                if (old[i] != 0) {
                    return EIO;  // page already programmed
                }
            }
        }
        for (size_t i = 0; i < c; ++i) {
            // Programming can clear flash bits but not set them. In complement form that AND
            // becomes an OR: flash 0xF0 is stored as 0x0F, writing 0x3C adds 0xC3, and the stored
            // 0xCF reads back as 0x30, which is 0xF0 & 0x3C.
            old[i] = static_cast<uint8_t>(old[i] | static_cast<uint8_t>(~data[done + i]));
        }
        if (RawPwrite(fd, old, c, static_cast<off_t>(chip + done)) != static_cast<ssize_t>(c)) {
            return EIO;
        }
        done += c;
    }
    return 0;
}

ssize_t MtdWrite(int mtd, uint64_t pos, const void *buf, size_t len)
{
    if (IsMmc(mtd)) {
        // Dropping const is acceptable because MmcIo only reads from the buffer when its last
        // argument is true.
        return MmcIo(mtd, pos, const_cast<void *>(buf), len, true);
    }
    const Part &p = PartOf(mtd);
    const Board &b = g_emu.board;
    size_t n = 0;
    if (len == 0) {
        return 0;
    }
    if (!ClipWrite(mtd, pos, len, &n)) {
        return -1;
    }
    // NAND takes whole pages only. The length tested is the clipped one: with 2048-byte pages,
    // 4096 bytes at 2048 pass, while 2000 bytes or a start at 512 give EINVAL before anything
    // reaches the chip.
    if (b.flashType == FLASH_NAND && (pos % b.pageSize != 0 || n % b.pageSize != 0)) {
        RecordOp(mtd, "write", pos, n, EINVAL);
        errno = EINVAL;
        return -1;
    }
    int fd = RawOpen(kChipPath, O_RDWR);
    int err = fd < 0 ? EIO : 0;
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    // Splits the write at erase block borders, since flags and faults apply per block. With
    // 0x20000-byte blocks, 0x1000 bytes at chip offset 0x3F800 become 0x800 bytes in block 0x20000
    // and 0x800 in block 0x40000. The first error ends the loop; stretches already programmed
    // stay, although the call returns -1.
    for (size_t done = 0; err == 0 && done < n;) {
        uint64_t chip = p.off + pos + done;
        uint64_t block = chip - chip % b.eraseSize;
        size_t seg = static_cast<size_t>(block + b.eraseSize - chip);
        seg = seg < n - done ? seg : n - done;
        err = BlockRefusal(OP_WRITE, block);
        if (err == 0) {
            err = ProgramSegment(fd, chip, data + done, seg);
        }
        done += seg;
    }
    if (fd >= 0) {
        RawClose(fd);
    }
    // One record covers the whole request with its final result, however many blocks it touched.
    RecordOp(mtd, "write", pos, n, err);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return static_cast<ssize_t>(n);
}

int MtdErase(int mtd, uint64_t start, uint64_t len)
{
    const Part &p = PartOf(mtd);
    const Board &b = g_emu.board;
    if (len == 0) {
        return 0;
    }
    // start and len count from the beginning of the partition and must both be multiples of the
    // erase block. For blocks of 0x20000 bytes, a length of 0x10000 is refused with nothing
    // erased.
    if (start + len > p.size || start % b.eraseSize != 0 || len % b.eraseSize != 0) {
        RecordOp(mtd, "erase", start, len, EINVAL);
        errno = EINVAL;
        return -1;
    }
    int fd = RawOpen(kChipPath, O_RDWR);
    int err = fd < 0 ? EIO : 0;
    // Goes block by block and stops at the first refusal. Blocks before it remain erased, so a
    // failed erase may have done part of its work.
    for (uint64_t o = start; err == 0 && o < start + len; o += b.eraseSize) {
        uint64_t block = p.off + o;
        err = BlockRefusal(OP_ERASE, block);
        // Punching a hole makes the range read as zeros, the stored form of erased flash, and
        // gives the disk space back. KEEP_SIZE leaves the length of the image alone even for its
        // last block.
        if (err == 0 && syscall(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                static_cast<off_t>(block), static_cast<off_t>(b.eraseSize)) != 0) {
            // For filesystems that cannot punch holes, plain zeros give the same contents. They
            // are written in steps of 4096 bytes, so the erase block size has to be a multiple of
            // that.
            static const uint8_t zero[4096] = {};
            for (uint64_t z = 0; z < b.eraseSize; z += sizeof(zero)) {
                RawPwrite(fd, zero, sizeof(zero), static_cast<off_t>(block + z));
            }
        }
    }
    if (fd >= 0) {
        RawClose(fd);
    }
    RecordOp(mtd, "erase", start, len, err);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return 0;
}


int Fail(int e)
{
    // For callers that log first: errno is set as the last step and the -1 can be returned in the
    // same statement.
    errno = e;
    return -1;
}

// One walk serves three requests: lock 1 sets the flag, 0 clears it, and 2 asks. The question is
// answered with 1 as soon as one block in the range is locked. Only NOR has such locks; other
// flash gets EOPNOTSUPP.
int LockRange(int mtd, uint64_t start, uint64_t len, int lock)
{
    const Part &p = PartOf(mtd);
    const Board &b = g_emu.board;
    if (b.flashType != FLASH_NOR) {
        return Fail(EOPNOTSUPP);
    }
    if (start + len > p.size) {
        return Fail(EINVAL);
    }
    // The start is rounded down to its block, and the loop also takes a last block that is covered
    // in part. With 0x20000-byte blocks in a partition at chip offset 0, start 0x30000 and length
    // 0x20000 touch the blocks at 0x20000 and 0x40000.
    uint64_t first = p.off + start - start % b.eraseSize;
    int locked = 0;
    for (uint64_t o = first; o < p.off + start + len; o += b.eraseSize) {
        uint8_t *f = BlockFlags(o);
        if (lock == 1) {
            __atomic_or_fetch(f, BLOCK_LOCKED, __ATOMIC_ACQ_REL);
        } else if (lock == 0) {
            __atomic_and_fetch(f, static_cast<uint8_t>(~BLOCK_LOCKED), __ATOMIC_ACQ_REL);
        } else if ((*f & BLOCK_LOCKED) != 0) {
            locked = 1;
        }
    }
    if (lock != 2) {
        RecordOp(mtd, lock == 1 ? "lock" : "unlock", start, len, 0);
    }
    return lock == 2 ? locked : 0;
}

int MmcIoctl(int mtd, unsigned long req, void *arg)
{
    uint64_t size = PartOf(mtd).size;
    switch (req) {
    case 0x80081272: {  // BLKGETSIZE64
        // Results are copied bytewise, because arg is an untyped pointer from the program and need
        // not be aligned for the value.
        memcpy(arg, &size, sizeof(size));
        return 0;
    }
    case 0x1260: {  // BLKGETSIZE, in 512-byte sectors
        // The result has the width of unsigned long, as this request defines it. A partition of 1
        // MiB gives 2048 sectors.
        unsigned long sectors = static_cast<unsigned long>(size / 512);
        memcpy(arg, &sectors, sizeof(sectors));
        return 0;
    }
    case 0x1268: {  // BLKSSZGET
        int ssz = 512;
        memcpy(arg, &ssz, sizeof(ssz));
        return 0;
    }
    case 0x1261:  // BLKFLSBUF
        return 0;
    default:
        Append(kTraceLog, "ioctl 0x%lx on an eMMC node not emulated", req);
        errno = ENOTTY;
        return -1;
    }
}

int MtdIoctl(int mtd, unsigned long req, void *arg)
{
    if (IsMmc(mtd)) {
        return MmcIoctl(mtd, req, arg);
    }
    const Part &p = PartOf(mtd);
    const Board &b = g_emu.board;
    switch (req) {
    case kMemGetInfo: {
        MtdInfoUser info {};
        // Values of the kernel's MTD interface: type 3 is NOR and 4 is NAND. Flag 0x400 means
        // writable; NOR adds 0x800, which says that single bits can be programmed, so tools need
        // not write whole pages.
        info.type = b.flashType == FLASH_NOR ? 3 : 4;
        info.flags = b.flashType == FLASH_NOR ? 0xC00 : 0x400;
        // The size field of this record has 32 bits, so a partition must be smaller than 4 GiB to
        // be reported correctly.
        info.size = static_cast<uint32_t>(p.size);
        info.erasesize = b.eraseSize;
        info.writesize = b.pageSize;
        info.oobsize = b.oobSize;
        memcpy(arg, &info, sizeof(info));
        return 0;
    }
    case kMemErase: {
        EraseInfoUser e {};
        memcpy(&e, arg, sizeof(e));
        return MtdErase(mtd, e.start, e.length);
    }
    case kMemErase64: {
        EraseInfoUser64 e {};
        memcpy(&e, arg, sizeof(e));
        return MtdErase(mtd, e.start, e.length);
    }
    case kMemLock:
    case kMemUnlock:
    case kMemIsLocked: {
        EraseInfoUser e {};
        memcpy(&e, arg, sizeof(e));
        return LockRange(mtd, e.start, e.length, req == kMemLock ? 1 : req == kMemUnlock ? 0 : 2);
    }
    case kMemGetRegionCount: {
        // Zero regions tells the program that the erase block size from the info request holds for
        // the whole partition.
        int zero = 0;
        memcpy(arg, &zero, sizeof(zero));
        return 0;
    }
    case kMemGetBadBlock:
    case kMemSetBadBlock: {
        int64_t off = 0;
        memcpy(&off, arg, sizeof(off));
        // The sign is tested before the cast, since a negative offset would turn into a huge
        // unsigned one.
        if (off < 0 || static_cast<uint64_t>(off) >= p.size) {
            return Fail(EINVAL);
        }
        // Any offset inside a block names that block: with 0x20000-byte blocks, 0x25000 is rounded
        // down to 0x20000 and then moved to the partition's place in the chip.
        uint64_t block = p.off + static_cast<uint64_t>(off) - static_cast<uint64_t>(off) % b.eraseSize;
        // NOR has no bad blocks to mark. A query answers 0, meaning good, unless the board is set
        // up with a driver that does not know the query.
        if (b.flashType == FLASH_NOR) {
            if (req == kMemSetBadBlock || b.badQueryUnsupported) {
                return Fail(EOPNOTSUPP);
            }
            return 0;
        }
        if (req == kMemSetBadBlock) {
            __atomic_or_fetch(BlockFlags(block), BLOCK_BAD, __ATOMIC_ACQ_REL);
            RecordOp(mtd, "markbad", static_cast<uint64_t>(off), b.eraseSize, 0);
            return 0;
        }
        return IsBad(block) ? 1 : 0;
    }
    default:
        Append(kTraceLog, "ioctl 0x%lx on /dev/mtd%d not emulated", req, mtd);
        return Fail(ENOTTY);
    }
}

int HalIoctl(unsigned long req, void *arg)
{
    if (req != kHalGetPart) {
        Append(kTraceLog, "ioctl 0x%lx on /dev/hal_misc not emulated", req);
        return Fail(ENOTTY);
    }
    // The record is used by byte offsets: 36 bytes of partition name at 4, then the device name at
    // 40. The answer, at most 32 bytes, therefore ends before byte 72.
    char *rec = static_cast<char *>(arg);
    char name[37];
    memcpy(name, rec + 4, 36);
    // The name may fill its field without a terminator, so the copy has one byte more.
    name[36] = '\0';
    const Board &b = g_emu.board;
    char dev[kHalDevNameLen] = {};
    // Entries of the hal table win over partition names, because the second loop does not start
    // once dev is filled. Within a table the first match counts, as both loops end when dev is no
    // longer empty.
    for (int i = 0; i < b.nHal && dev[0] == '\0'; ++i) {
        if (strcmp(b.hal[i].part, name) == 0) {
            snprintf(dev, sizeof(dev), "%.31s", b.hal[i].dev);
        }
    }
    for (int i = 0; i < b.nParts && dev[0] == '\0'; ++i) {
        if (strcmp(b.parts[i].name, name) == 0) {
            snprintf(dev, sizeof(dev), "/dev/mtd%d", i);
        }
    }
    Append(kFlashLog, "hal %s %s", name, dev[0] != '\0' ? dev : "-");
    if (dev[0] == '\0') {
        return Fail(ENOENT);
    }
    // Copies just the name and its terminator; the rest of the caller's field keeps its old
    // contents.
    memcpy(rec + 40, dev, strlen(dev) + 1);
    return 0;
}

// ---- descriptor-level operations on a flash node -----------------------------

ssize_t FdRead(int fd, int mtd, void *buf, size_t n)
{
    // The position is the one the kernel keeps for the placeholder. Duplicated and inherited
    // descriptors therefore share it, as they would on a real device.
    off_t pos = RawLseek(fd, 0, SEEK_CUR);
    ssize_t r = MtdRead(mtd, static_cast<uint64_t>(pos), buf, n);
    // After an error or at the end of the partition the position stays where it was. The kernel
    // allows a position beyond the end of the empty placeholder.
    if (r > 0) {
        RawLseek(fd, pos + r, SEEK_SET);
    }
    return r;
}

ssize_t FdWrite(int fd, int mtd, const void *buf, size_t n)
{
    off_t pos = RawLseek(fd, 0, SEEK_CUR);
    ssize_t r = MtdWrite(mtd, static_cast<uint64_t>(pos), buf, n);
    if (r > 0) {
        RawLseek(fd, pos + r, SEEK_SET);
    }
    return r;
}

off_t FdSeek(int fd, int mtd, off_t off, int whence)
{
    // SEEK_END has to use the partition size, because the placeholder is empty and the kernel
    // would count from 0. A position equal to the size is allowed, one byte more is EINVAL, and an
    // unknown whence ends up there too through base = -1.
    off_t size = static_cast<off_t>(PartOf(mtd).size);
    off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? RawLseek(fd, 0, SEEK_CUR) : whence == SEEK_END ? size : -1;
    if (base < 0 || base + off < 0 || base + off > size) {
        errno = EINVAL;
        return -1;
    }
    return RawLseek(fd, base + off, SEEK_SET);
}

void PatchNodeStat(Kind k, int mtd, struct stat *st)
{
    // Replaces the type, device number and size of the placeholder by those of a device node. MTD
    // character devices have major 90 and two minors per partition, so mtd3 becomes 90:6; eMMC has
    // major 179, so mmcblk0p2 becomes 179:2.
    st->st_mode = (k == K_MTD && IsMmc(mtd) ? S_IFBLK : S_IFCHR) | 0660;
    st->st_rdev = k != K_MTD ? makedev(10, 250) : IsMmc(mtd) ? makedev(179, mtd - kMmcBase) : makedev(90, 2 * mtd);
    st->st_size = 0;
}

// A board reset ends the device at once: tell process 1 and wait for it.
void BoardReset(int why)
{
    union sigval v {};
    v.sival_int = why;
    // why travels as the value of a queued real-time signal, so process 1 can tell the reason for
    // the reset.
    sigqueue(1, SIGRTMIN + kResetSignalOffset, v);
    // Holds the caller for up to 50 times 100 ms, about 5 seconds, so that the program does not
    // run on while the device is going down. If nothing ends it in that time, the function
    // returns.
    for (int i = 0; i < 50; ++i) {
        usleep(100000);
    }
}

// ---- paths --------------------------------------------------------------------

struct Target {
    Kind kind;
    // Meaningful for K_MTD only: a partition number, or kMmcBase plus the eMMC index.
    int mtd;
    char backing[PATH_MAX];  // proc file backing, or the placeholder of a node
};

// Collapses "//", "/./" and "/../" in place; path is absolute.
void Normalize(char *path)
{
    // Works on the text alone and follows no symbolic links. "/dev/../proc//mtd" becomes
    // "/proc/mtd", and ".." at the root stays at the root. The result is built in a second buffer,
    // so a path that is too long is left as it was.
    char out[PATH_MAX];
    size_t o = 0;
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char *s = p;
        while (*p != '\0' && *p != '/') {
            ++p;
        }
        size_t n = static_cast<size_t>(p - s);
        if (n == 0 || (n == 1 && s[0] == '.')) {
            continue;
        }
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            // Goes back to the slash before the last component, then removes that slash too. With
            // "/a/b" collected, ".." leaves "/a".
            while (o > 0 && out[o - 1] != '/') {
                --o;
            }
            if (o > 0) {
                --o;
            }
            continue;
        }
        if (o + n + 2 >= sizeof(out)) {
            return;
        }
        out[o++] = '/';
        memcpy(out + o, s, n);
        o += n;
    }
    if (o == 0) {
        out[o++] = '/';
    }
    out[o] = '\0';
    memcpy(path, out, o + 1);
}

// Makes a path absolute without resolving "." or "..", which is left to Normalize. False means
// that the base directory is unknown; Classify then leaves the path to the real function, which
// reports its own error.
bool Absolute(int dirfd, const char *path, char *out, size_t cap)
{
    if (path[0] == '/') {
        snprintf(out, cap, "%s", path);
        return true;
    }
    char base[PATH_MAX];
    ssize_t n;
    if (dirfd == AT_FDCWD) {
        n = syscall(SYS_getcwd, base, sizeof(base));
        // The raw system call returns a length that includes the terminator, unlike readlink in
        // the other branch. strlen puts both on the same footing.
        n = n > 0 ? static_cast<ssize_t>(strlen(base)) : -1;
    } else {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
        n = RawReadlink(link, base, sizeof(base) - 1);
    }
    if (n <= 0) {
        return false;
    }
    base[n] = '\0';
    snprintf(out, cap, "%s/%s", base, path);
    return true;
}

// Files directly under /proc that the board supplies. The rmc directory is matched by prefix in
// Classify, since it has entries of its own.
constexpr const char *kProcFiles[] = {"board_type", "uboot_rev", "env", "mtd"};

// The single place that decides whether a path belongs to the board. True means that the caller
// must use t->backing and must not fall back to the real path; false means that the path goes to
// the real function unchanged.
bool Classify(int dirfd, const char *path, Target *t)
{
    t->kind = K_NONE;
    // A cheap filter on the raw text, so that ordinary paths cost neither a board load nor a
    // getcwd call. A null path also leaves here, and the real function deals with it.
    if (path == nullptr || (strstr(path, "mtd") == nullptr && strstr(path, "hal_misc") == nullptr &&
                            strstr(path, "proc") == nullptr && strstr(path, "mmcblk") == nullptr)) {
        return false;
    }
    if (!EnsureBoard()) {
        return false;
    }
    char abs[PATH_MAX];
    if (!Absolute(dirfd, path, abs, sizeof(abs))) {
        return false;
    }
    Normalize(abs);
    if (strncmp(abs, "/dev/mtd", 8) == 0 && abs[8] >= '0' && abs[8] <= '9') {
        char *end = nullptr;
        long n = strtol(abs + 8, &end, 10);
        // The number must be the whole rest of the name, written without leading zeros and below
        // nParts. "/dev/mtd0" and "/dev/mtd12" fit, "/dev/mtd01" and "/dev/mtd0ro" do not.
        if (*end == '\0' && n < g_emu.board.nParts && (n > 0 || abs[8] == '0') && (abs[8] != '0' || abs[9] == '\0')) {
            t->kind = K_MTD;
            t->mtd = static_cast<int>(n);
            snprintf(t->backing, sizeof(t->backing), "%s/mtd%ld", kNodeDir, n);
            return true;
        }
        Append(kTraceLog, "%s: no such partition on this board", abs);
        return false;
    }
    if (strncmp(abs, "/dev/mmcblk0", 12) == 0) {
        int idx = -1;
        if (abs[12] == '\0') {
            idx = 0;
        } else if (abs[12] == 'p' && abs[13] >= '1' && abs[13] <= '9') {
            char *end = nullptr;
            long n = strtol(abs + 13, &end, 10);
            // The range is checked while n is still a long, before it is narrowed to int.
            // Partition 0 cannot be asked for, as the first digit has to be 1 to 9; index 0 is the
            // whole device.
            idx = *end == '\0' && n < g_emu.board.nMmc ? static_cast<int>(n) : -1;
        }
        if (idx < 0 || idx >= g_emu.board.nMmc || g_emu.board.mmc[idx].size == 0) {
            Append(kTraceLog, "%s: no such eMMC node on this board", abs);
            return false;
        }
        t->kind = K_MTD;
        t->mtd = kMmcBase + idx;
        MmcNodeName(idx, t->backing, sizeof(t->backing), kNodeDir);
        return true;
    }
    if (strcmp(abs, "/dev/hal_misc") == 0) {
        t->kind = K_HAL;
        snprintf(t->backing, sizeof(t->backing), "%s/hal_misc", kNodeDir);
        return true;
    }
    if (strncmp(abs, "/proc/", 6) != 0) {
        return false;
    }
    const char *rest = abs + 6;
    // The slash in the prefix matters: "/proc/rmc/test" matches, while "/proc/rmcx" is left to the
    // kernel.
    bool vendor = strcmp(rest, "rmc") == 0 || strncmp(rest, "rmc/", 4) == 0;
    for (const char *f : kProcFiles) {
        vendor = vendor || strcmp(rest, f) == 0;
    }
    if (!vendor) {
        return false;
    }
    t->kind = K_PROC;  // served from the board
    // Longer names are turned away rather than cut, since a cut name could point at a different
    // backing file.
    if (strlen(rest) > 64) {
        return false;
    }
    snprintf(t->backing, sizeof(t->backing), "/.sim/proc/%.64s", rest);
    struct stat st {};
    // A file missing from the board is still claimed. Opening its backing path then fails as on
    // the board, instead of showing the proc file of the machine that runs the simulation.
    if (RawStat(t->backing, &st) != 0) {
        Append(kTraceLog, "%s: not provided by this board", abs);
    }
    return true;
}

}  // namespace

// ---- interposed functions -------------------------------------------------------

#define REAL(name)                                                                        \
    static decltype(&name) real_##name = nullptr;                                         \
    if (real_##name == nullptr) {                                                         \
        real_##name = reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name));         \
    }

namespace {

int OpenTarget(const Target &t, int flags, mode_t mode)
{
    if (t.kind == K_MTD || t.kind == K_HAL) {
        if ((flags & O_DIRECTORY) != 0) {
            errno = ENOTDIR;
            return -1;
        }
        // The placeholder is opened read-only whatever access was asked for. Data written through
        // the wrappers goes to the image by its own descriptor, and a raw write that bypasses them
        // fails. Flags such as O_TRUNC are dropped because they would act on the placeholder.
        int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, t.backing, O_RDONLY | (flags & (O_CLOEXEC | O_NONBLOCK))));
        return fd;
    }
    // Vendor proc files exist or not; nobody creates them.
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, t.backing, flags & ~(O_CREAT | O_EXCL | O_TRUNC), mode));
}

int OpenCommon(int dirfd, const char *path, int flags, mode_t mode, bool *handled)
{
    // handled keeps two meanings of -1 apart: when true, the open failed and errno is final; when
    // false, the path is not the board's and the wrapper must call the real function.
    Target t {};
    *handled = Classify(dirfd, path, &t);
    return *handled ? OpenTarget(t, flags, mode) : -1;
}

mode_t ModeArg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

// The board is asked first and the next definition in library order is used only for foreign
// paths. Passing mode on without O_CREAT does no harm, as open ignores it then.
#define OPEN_WRAPPER(name)                                    \
    extern "C" int name(const char *path, int flags, ...)     \
    {                                                         \
        va_list ap;                                           \
        va_start(ap, flags);                                  \
        mode_t mode = ModeArg(flags, ap);                     \
        va_end(ap);                                           \
        bool handled = false;                                 \
        int fd = OpenCommon(AT_FDCWD, path, flags, mode, &handled); \
        if (handled) {                                        \
            return fd;                                        \
        }                                                     \
        REAL(name);                                           \
        return real_##name(path, flags, mode);                \
    }

// Programs built with large-file support link to the 64-bit names, so both need a wrapper or such
// programs would slip past the emulation.
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                            \
    extern "C" int name(int dirfd, const char *path, int flags, ...)    \
    {                                                                   \
        va_list ap;                                                     \
        va_start(ap, flags);                                            \
        mode_t mode = ModeArg(flags, ap);                               \
        va_end(ap);                                                     \
        bool handled = false;                                           \
        int fd = OpenCommon(dirfd, path, flags, mode, &handled);        \
        if (handled) {                                                  \
            return fd;                                                  \
        }                                                               \
        REAL(name);                                                     \
        return real_##name(dirfd, path, flags, mode);                   \
    }

OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

extern "C" int __open_2(const char *path, int flags)
{
    // Programs compiled with fortified headers call these names when open is used without a mode.
    // Calling open here reaches the wrapper above.
    return open(path, flags);
}
extern "C" int __open64_2(const char *path, int flags)
{
    return open(path, flags);
}
extern "C" int __openat_2(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags);
}
extern "C" int __openat64_2(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags);
}
extern "C" int creat(const char *path, mode_t mode)
{
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
extern "C" int creat64(const char *path, mode_t mode)
{
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// ---- stdio on flash nodes: libc's internal write would bypass the wrappers

extern "C" ssize_t read(int fd, void *buf, size_t n);
extern "C" ssize_t write(int fd, const void *buf, size_t n);

namespace {

// The state behind one stdio stream. It is allocated in StreamOnMtd and owns fd; CookieClose
// releases both when the stream is closed.
struct Cookie {
    int fd;
    int mtd;
};

// mtd < 0: a vendor proc file, whose writes must pass the write wrapper.
ssize_t CookieRead(void *c, char *buf, size_t n)
{
    auto *k = static_cast<Cookie *>(c);
    return k->mtd >= 0 ? FdRead(k->fd, k->mtd, buf, n) : read(k->fd, buf, n);
}
ssize_t CookieWrite(void *c, const char *buf, size_t n)
{
    auto *k = static_cast<Cookie *>(c);
    ssize_t r = k->mtd >= 0 ? FdWrite(k->fd, k->mtd, buf, n) : write(k->fd, buf, n);
    // fopencookie expects a write function to report failure as 0 and not as a negative count.
    // stdio then marks the stream as failed, and errno still holds the reason.
    return r < 0 ? 0 : r;
}
int CookieSeek(void *c, off64_t *pos, int whence)
{
    // pos goes in as the requested offset and comes out as the resulting absolute position. It is
    // left unchanged when the seek fails.
    auto *k = static_cast<Cookie *>(c);
    off_t r = k->mtd >= 0 ? FdSeek(k->fd, k->mtd, *pos, whence) : RawLseek(k->fd, *pos, whence);
    if (r < 0) {
        return -1;
    }
    *pos = r;
    return 0;
}
int CookieClose(void *c)
{
    auto *k = static_cast<Cookie *>(c);
    RawClose(k->fd);
    free(k);
    return 0;
}

// Takes over fd: the stream closes it later, and both failure paths close it here, so the caller
// must not use it after a null result.
FILE *StreamOnMtd(int fd, int mtd, const char *mode)
{
    auto *k = static_cast<Cookie *>(malloc(sizeof(Cookie)));
    if (k == nullptr) {
        RawClose(fd);
        errno = ENOMEM;
        return nullptr;
    }
    k->fd = fd;
    k->mtd = mtd;
    cookie_io_functions_t io {CookieRead, CookieWrite, CookieSeek, CookieClose};
    FILE *f = fopencookie(k, mode, io);
    if (f == nullptr) {
        CookieClose(k);
    }
    return f;
}

// Translates a stdio mode into open flags. The "+" step removes O_WRONLY before adding O_RDWR,
// because the two are values of one field and must not be combined. "a+e" gives O_RDWR, O_CREAT,
// O_APPEND and O_CLOEXEC.
int FlagsOfMode(const char *mode)
{
    int f = mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    if (strchr(mode, '+') != nullptr) {
        f = (f & ~O_WRONLY) | O_RDWR;
    }
    if (strchr(mode, 'e') != nullptr) {
        f |= O_CLOEXEC;
    }
    return f;
}

FILE *FopenTarget(const Target &t, const char *mode)
{
    int fd = OpenTarget(t, FlagsOfMode(mode), 0666);
    if (fd < 0) {
        return nullptr;
    }
    // Files other than flash get -1, which sends their stream through the wrapped read and write.
    // A write to /proc/rmc/test made with stdio is thus noticed as well.
    return StreamOnMtd(fd, t.kind == K_MTD ? t.mtd : -1, mode);
}

}  // namespace

#define FOPEN_WRAPPER(name)                                        \
    extern "C" FILE *name(const char *path, const char *mode)      \
    {                                                              \
        Target t {};                                               \
        if (Classify(AT_FDCWD, path, &t)) {                        \
            return FopenTarget(t, mode);                           \
        }                                                          \
        REAL(name);                                                \
        return real_##name(path, mode);                            \
    }

FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

extern "C" FILE *fdopen(int fd, const char *mode) noexcept
{
    int mtd = 0;
    // Other descriptors, ordinary files among them, keep libc's own streams; flash needs the
    // cookie stream, as libc would otherwise read the empty placeholder.
    if (KindOfFd(fd, &mtd) == K_MTD) {
        return StreamOnMtd(fd, mtd, mode);
    }
    REAL(fdopen);
    return real_fdopen(fd, mode);
}

extern "C" DIR *opendir(const char *path)
{
    Target t {};
    REAL(opendir);
    // Only proc directories such as /proc/rmc are redirected, so that the listing shows the
    // board's entries. Device nodes are not directories and fall through to the real error.
    if (Classify(AT_FDCWD, path, &t) && t.kind == K_PROC) {
        return real_opendir(t.backing);
    }
    return real_opendir(path);
}

// ---- data ------------------------------------------------------------------------

extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        return FdRead(fd, mtd, buf, n);
    }
    REAL(read);
    return real_read(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    int mtd = 0;
    Kind k = KindOfFd(fd, &mtd);
    if (k == K_MTD) {
        return FdWrite(fd, mtd, buf, n);
    }
    if (k == K_HAL) {
        errno = EINVAL;
        return -1;
    }
    REAL(write);
    ssize_t r = real_write(fd, buf, n);
    // The data is written first, and only the bytes really accepted are searched, hence r and not
    // n. One "r" anywhere among them resets the board. The event is logged beforehand because the
    // device may end during BoardReset.
    if (k == K_RMC && r > 0 && memchr(buf, 'r', static_cast<size_t>(r)) != nullptr) {
        Append(kEventLog, "reset: \"r\" written to /proc/rmc/test");
        BoardReset(1);
    }
    return r;
}

// Reads at the given offset and leaves the descriptor's position alone. A negative offset must be
// refused here, since the cast would turn it into a huge position and the read would look like end
// of file.
#define PREAD_WRAPPER(name, offt)                                               \
    extern "C" ssize_t name(int fd, void *buf, size_t n, offt off)              \
    {                                                                           \
        int mtd = 0;                                                            \
        if (KindOfFd(fd, &mtd) == K_MTD) {                                      \
            if (off < 0) {                                                      \
                errno = EINVAL;                                                 \
                return -1;                                                      \
            }                                                                   \
            return MtdRead(mtd, static_cast<uint64_t>(off), buf, n);            \
        }                                                                       \
        REAL(name);                                                             \
        return real_##name(fd, buf, n, off);                                    \
    }
// The same scheme for writes. An unchecked negative offset would come back from ClipWrite as
// ENOSPC instead of EINVAL.
#define PWRITE_WRAPPER(name, offt)                                              \
    extern "C" ssize_t name(int fd, const void *buf, size_t n, offt off)        \
    {                                                                           \
        int mtd = 0;                                                            \
        if (KindOfFd(fd, &mtd) == K_MTD) {                                      \
            if (off < 0) {                                                      \
                errno = EINVAL;                                                 \
                return -1;                                                      \
            }                                                                   \
            return MtdWrite(mtd, static_cast<uint64_t>(off), buf, n);           \
        }                                                                       \
        REAL(name);                                                             \
        return real_##name(fd, buf, n, off);                                    \
    }

PREAD_WRAPPER(pread, off_t)
PREAD_WRAPPER(pread64, off64_t)
PWRITE_WRAPPER(pwrite, off_t)
PWRITE_WRAPPER(pwrite64, off64_t)

namespace {

// The MTD driver has no vector operations: the kernel runs one plain
// read or write per element, so alignment rules apply per element.
ssize_t VecIo(int fd, int mtd, const struct iovec *iov, int cnt, bool out, off_t at)
{
    // at >= 0 gives an explicit start, advanced by total; a negative at means the descriptor's own
    // position, which FdRead and FdWrite move. With 2048-byte NAND pages, elements of 2048 and 100
    // bytes program the first, refuse the second and return 2048.
    ssize_t total = 0;
    for (int i = 0; i < cnt; ++i) {
        ssize_t r;
        if (at >= 0) {
            r = out ? MtdWrite(mtd, static_cast<uint64_t>(at + total), iov[i].iov_base, iov[i].iov_len)
                    : MtdRead(mtd, static_cast<uint64_t>(at + total), iov[i].iov_base, iov[i].iov_len);
        } else {
            r = out ? FdWrite(fd, mtd, iov[i].iov_base, iov[i].iov_len) : FdRead(fd, mtd, iov[i].iov_base, iov[i].iov_len);
        }
        // An error counts only if nothing was transferred before it; otherwise the caller gets the
        // partial count, as from a short read or write.
        if (r < 0) {
            return total > 0 ? total : -1;
        }
        total += r;
        if (static_cast<size_t>(r) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

}  // namespace

extern "C" ssize_t readv(int fd, const struct iovec *iov, int cnt)
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        return VecIo(fd, mtd, iov, cnt, false, -1);
    }
    REAL(readv);
    return real_readv(fd, iov, cnt);
}
extern "C" ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        return VecIo(fd, mtd, iov, cnt, true, -1);
    }
    REAL(writev);
    return real_writev(fd, iov, cnt);
}

// The check for negative offsets is needed here because VecIo takes them as a request for the
// current position. The variants with flags pass the offset on unchecked, as -1 has that very
// meaning for them.
#define PVEC_WRAPPER(name, out, offt)                                                 \
    extern "C" ssize_t name(int fd, const struct iovec *iov, int cnt, offt off)      \
    {                                                                                 \
        int mtd = 0;                                                                  \
        if (KindOfFd(fd, &mtd) == K_MTD) {                                            \
            if (off < 0) {                                                            \
                errno = EINVAL;                                                       \
                return -1;                                                            \
            }                                                                         \
            return VecIo(fd, mtd, iov, cnt, out, off);                                \
        }                                                                             \
        REAL(name);                                                                   \
        return real_##name(fd, iov, cnt, off);                                        \
    }
PVEC_WRAPPER(preadv, false, off_t)
PVEC_WRAPPER(preadv64, false, off64_t)
PVEC_WRAPPER(pwritev, true, off_t)
PVEC_WRAPPER(pwritev64, true, off64_t)

#define PVEC2_WRAPPER(name, out, offt)                                                          \
    extern "C" ssize_t name(int fd, const struct iovec *iov, int cnt, offt off, int flags)      \
    {                                                                                           \
        int mtd = 0;                                                                            \
        if (KindOfFd(fd, &mtd) == K_MTD) {                                                      \
            return VecIo(fd, mtd, iov, cnt, out, off);                                          \
        }                                                                                       \
        REAL(name);                                                                             \
        return real_##name(fd, iov, cnt, off, flags);                                           \
    }
PVEC2_WRAPPER(preadv2, false, off_t)
PVEC2_WRAPPER(preadv64v2, false, off64_t)
PVEC2_WRAPPER(pwritev2, true, off_t)
PVEC2_WRAPPER(pwritev64v2, true, off64_t)

#define LSEEK_WRAPPER(name, offt)                                   \
    extern "C" offt name(int fd, offt off, int whence) noexcept     \
    {                                                               \
        int mtd = 0;                                                \
        if (KindOfFd(fd, &mtd) == K_MTD) {                          \
            return FdSeek(fd, mtd, off, whence);                    \
        }                                                           \
        REAL(name);                                                 \
        return real_##name(fd, off, whence);                        \
    }
LSEEK_WRAPPER(lseek, off_t)
LSEEK_WRAPPER(lseek64, off64_t)

extern "C" int ioctl(int fd, unsigned long req, ...) noexcept
{
    va_list ap;
    va_start(ap, req);
    // The argument is fetched without knowing the request and handed on as it came; requests that
    // take none ignore it.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int mtd = 0;
    Kind k = KindOfFd(fd, &mtd);
    if (k == K_MTD) {
        return MtdIoctl(mtd, req, arg);
    }
    if (k == K_HAL) {
        return HalIoctl(req, arg);
    }
    REAL(ioctl);
    return real_ioctl(fd, req, arg);
}

// The driver offers no kernel-side copies, truncation, space allocation or
// mapping; refusing them here keeps every byte on the emulated path.
namespace {
// Either side being flash is enough to refuse. Callers commonly answer the EINVAL by copying with
// plain read and write, which do take the emulated path.
bool AnyMtd(int a, int b)
{
    int mtd = 0;
    return KindOfFd(a, &mtd) == K_MTD || KindOfFd(b, &mtd) == K_MTD;
}
}  // namespace

extern "C" ssize_t sendfile(int out, int in, off_t *off, size_t n) noexcept
{
    if (AnyMtd(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(sendfile);
    return real_sendfile(out, in, off, n);
}
extern "C" ssize_t sendfile64(int out, int in, off64_t *off, size_t n) noexcept
{
    if (AnyMtd(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(sendfile64);
    return real_sendfile64(out, in, off, n);
}
extern "C" ssize_t copy_file_range(int in, off64_t *inOff, int out, off64_t *outOff, size_t n, unsigned int flags)
{
    if (AnyMtd(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(copy_file_range);
    return real_copy_file_range(in, inOff, out, outOff, n, flags);
}
extern "C" ssize_t splice(int in, off64_t *inOff, int out, off64_t *outOff, size_t n, unsigned int flags)
{
    if (AnyMtd(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(splice);
    return real_splice(in, inOff, out, outOff, n, flags);
}
extern "C" int ftruncate(int fd, off_t len) noexcept
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        errno = EINVAL;
        return -1;
    }
    REAL(ftruncate);
    return real_ftruncate(fd, len);
}
extern "C" int ftruncate64(int fd, off64_t len) noexcept
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        errno = EINVAL;
        return -1;
    }
    REAL(ftruncate64);
    return real_ftruncate64(fd, len);
}
extern "C" int fallocate(int fd, int mode, off_t off, off_t len)
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        // ENODEV is what the kernel gives for fallocate on something that is not a regular file.
        errno = ENODEV;
        return -1;
    }
    REAL(fallocate);
    return real_fallocate(fd, mode, off, len);
}
extern "C" int fallocate64(int fd, int mode, off64_t off, off64_t len)
{
    int mtd = 0;
    if (KindOfFd(fd, &mtd) == K_MTD) {
        errno = ENODEV;
        return -1;
    }
    REAL(fallocate64);
    return real_fallocate64(fd, mode, off, len);
}
extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) noexcept
{
    int mtd = 0;
    // Anonymous mappings ignore fd, so they are let through before the descriptor is examined. A
    // mapping of the empty placeholder would have no valid page, and touching it would raise
    // SIGBUS; refusing makes the program fail cleanly or read instead.
    if ((flags & MAP_ANONYMOUS) == 0 && KindOfFd(fd, &mtd) == K_MTD) {
        Append(kTraceLog, "mmap of /dev/mtd%d refused", mtd);
        errno = ENODEV;
        return MAP_FAILED;
    }
    REAL(mmap);
    return real_mmap(addr, len, prot, flags, fd, off);
}
extern "C" void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept
{
    return mmap(addr, len, prot, flags, fd, off);
}

// ---- metadata -----------------------------------------------------------------

namespace {

// Path-based stat of a special target; false when the path is not ours.
bool StatTarget(int dirfd, const char *path, struct stat *st, int *rc)
{
    Target t {};
    if (!Classify(dirfd, path, &t)) {
        return false;
    }
    *rc = RawStat(t.backing, st);
    // Proc files keep the attributes of their backing file; only device nodes need the disguise.
    if (*rc == 0 && (t.kind == K_MTD || t.kind == K_HAL)) {
        PatchNodeStat(t.kind, t.mtd, st);
    }
    return true;
}

void PatchFdStat(int rc, struct stat *st)
{
    int mtd = 0;
    // EnsureDev must precede KindOfStat, which compares against simDev. A failed call is skipped,
    // because its buffer holds nothing useful.
    if (rc == 0 && EnsureDev()) {
        Kind k = KindOfStat(*st, &mtd);
        if (k == K_MTD || k == K_HAL) {
            PatchNodeStat(k, mtd, st);
        }
    }
}

}  // namespace

// Covers struct stat and struct stat64 with one helper. The cast relies on both having the same
// layout, as they have on 64-bit Linux.
#define STAT_WRAPPER(name, st_t)                                          \
    extern "C" int name(const char *path, st_t *st) noexcept              \
    {                                                                     \
        int rc = 0;                                                       \
        if (StatTarget(AT_FDCWD, path, reinterpret_cast<struct stat *>(st), &rc)) { \
            return rc;                                                    \
        }                                                                 \
        REAL(name);                                                       \
        return real_##name(path, st);                                     \
    }
STAT_WRAPPER(stat, struct stat)
STAT_WRAPPER(stat64, struct stat64)
STAT_WRAPPER(lstat, struct stat)
STAT_WRAPPER(lstat64, struct stat64)

#define FSTAT_WRAPPER(name, st_t)                                         \
    extern "C" int name(int fd, st_t *st) noexcept                        \
    {                                                                     \
        REAL(name);                                                       \
        int rc = real_##name(fd, st);                                     \
        PatchFdStat(rc, reinterpret_cast<struct stat *>(st));             \
        return rc;                                                        \
    }
FSTAT_WRAPPER(fstat, struct stat)
FSTAT_WRAPPER(fstat64, struct stat64)

#define FSTATAT_WRAPPER(name, st_t)                                                   \
    extern "C" int name(int dirfd, const char *path, st_t *st, int flags) noexcept    \
    {                                                                                 \
        int rc = 0;                                                                   \
        if (path != nullptr && path[0] != '\0' &&                                     \
            StatTarget(dirfd, path, reinterpret_cast<struct stat *>(st), &rc)) {      \
            return rc;                                                                \
        }                                                                             \
        REAL(name);                                                                   \
        rc = real_##name(dirfd, path, st, flags);                                     \
        PatchFdStat(rc, reinterpret_cast<struct stat *>(st));                         \
        return rc;                                                                    \
    }
FSTATAT_WRAPPER(fstatat, struct stat)
FSTATAT_WRAPPER(fstatat64, struct stat64)

// Entry points of programs built against older C libraries.
extern "C" int __xstat(int, const char *path, struct stat *st) { return stat(path, st); }
// The ignored first argument is the version number of the stat structure that old headers passed
// along. Forwarding to the plain names applies the same patching.
extern "C" int __xstat64(int, const char *path, struct stat64 *st) { return stat64(path, st); }
extern "C" int __lxstat(int, const char *path, struct stat *st) { return lstat(path, st); }
extern "C" int __lxstat64(int, const char *path, struct stat64 *st) { return lstat64(path, st); }
extern "C" int __fxstat(int, int fd, struct stat *st) { return fstat(fd, st); }
extern "C" int __fxstat64(int, int fd, struct stat64 *st) { return fstat64(fd, st); }
extern "C" int __fxstatat(int, int dirfd, const char *path, struct stat *st, int flags)
{
    return fstatat(dirfd, path, st, flags);
}
extern "C" int __fxstatat64(int, int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat64(dirfd, path, st, flags);
}

extern "C" int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx) noexcept
{
    REAL(statx);
    Target t {};
    // An empty path can mean the descriptor itself, so it is not looked up as a path but
    // recognised by inode below.
    bool byPath = path != nullptr && path[0] != '\0' && Classify(dirfd, path, &t);
    int rc = byPath ? real_statx(AT_FDCWD, t.backing, flags, mask, stx) : real_statx(dirfd, path, flags, mask, stx);
    if (rc != 0) {
        return rc;
    }
    Kind k = t.kind;
    int mtd = t.mtd;
    if (!byPath && EnsureDev()) {
        // Builds just enough of a struct stat, device and inode, for KindOfStat to recognise the
        // node from the statx result.
        struct stat st {};
        st.st_dev = makedev(stx->stx_dev_major, stx->stx_dev_minor);
        st.st_ino = stx->stx_ino;
        k = KindOfStat(st, &mtd);
    }
    if (k == K_MTD || k == K_HAL) {
        struct stat st {};
        // Lets PatchNodeStat fill a scratch structure, so that device numbers are defined in one
        // place, and then copies them to the differently named statx fields.
        PatchNodeStat(k, mtd, &st);
        stx->stx_mode = static_cast<uint16_t>(st.st_mode);
        stx->stx_rdev_major = major(st.st_rdev);
        stx->stx_rdev_minor = minor(st.st_rdev);
        stx->stx_size = 0;
    }
    return rc;
}

// Permissions are checked on the backing file, so a path missing from the board fails here just as
// it does for open and stat.
#define ACCESS_WRAPPER(name)                                    \
    extern "C" int name(const char *path, int how) noexcept     \
    {                                                           \
        Target t {};                                            \
        REAL(name);                                             \
        if (Classify(AT_FDCWD, path, &t)) {                     \
            return real_##name(t.backing, how);                 \
        }                                                       \
        return real_##name(path, how);                          \
    }
ACCESS_WRAPPER(access)
ACCESS_WRAPPER(eaccess)
ACCESS_WRAPPER(euidaccess)

extern "C" int faccessat(int dirfd, const char *path, int how, int flags) noexcept
{
    Target t {};
    REAL(faccessat);
    if (Classify(dirfd, path, &t)) {
        // The backing path is absolute, so the caller's dirfd no longer matters.
        return real_faccessat(AT_FDCWD, t.backing, how, flags);
    }
    return real_faccessat(dirfd, path, how, flags);
}

namespace {

// /proc/self/fd links of emulated nodes name the device, not the placeholder.
ssize_t FixLink(char *buf, ssize_t n, size_t cap)
{
    if (n <= 0 || strncmp(buf, "/.sim/", 6) != 0) {
        return n;
    }
    char tmp[PATH_MAX];
    // readlink does not terminate its result, so the text is copied and terminated before it is
    // used as a string.
    size_t len = static_cast<size_t>(n) < sizeof(tmp) - 1 ? static_cast<size_t>(n) : sizeof(tmp) - 1;
    memcpy(tmp, buf, len);
    tmp[len] = '\0';
    char fixed[PATH_MAX];
    // "/.sim/node/mtd3" becomes "/dev/mtd3", and "/.sim/proc/env" becomes "/proc/env". Other
    // targets under /.sim/ are returned unchanged.
    if (strncmp(tmp, "/.sim/node/", 11) == 0) {
        snprintf(fixed, sizeof(fixed), "/dev/%s", tmp + 11);
    } else if (strncmp(tmp, "/.sim/proc/", 11) == 0) {
        snprintf(fixed, sizeof(fixed), "/proc/%s", tmp + 11);
    } else {
        return n;
    }
    // Follows the rules of readlink: the result is cut to the buffer, has no terminator, and its
    // length is the return value.
    size_t m = strlen(fixed) < cap ? strlen(fixed) : cap;
    memcpy(buf, fixed, m);
    return static_cast<ssize_t>(m);
}

}  // namespace

extern "C" ssize_t readlink(const char *path, char *buf, size_t cap) noexcept
{
    REAL(readlink);
    return FixLink(buf, real_readlink(path, buf, cap), cap);
}
extern "C" ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t cap) noexcept
{
    REAL(readlinkat);
    return FixLink(buf, real_readlinkat(dirfd, path, buf, cap), cap);
}

extern "C" char *realpath(const char *path, char *resolved) noexcept
{
    Target t {};
    if (Classify(AT_FDCWD, path, &t)) {
        struct stat st {};
        // realpath must fail for a missing file, and the name computed below does not prove that
        // one exists, so the backing is checked first.
        if (RawStat(t.backing, &st) != 0) {
            errno = ENOENT;
            return nullptr;
        }
        // The answer is the name the program knows, under /dev or /proc, and not the backing path.
        char abs[PATH_MAX];
        if (!Absolute(AT_FDCWD, path, abs, sizeof(abs))) {
            return nullptr;
        }
        Normalize(abs);
        // As with libc's realpath, a null buffer means that the result is allocated and the caller
        // frees it.
        char *out = resolved != nullptr ? resolved : static_cast<char *>(malloc(PATH_MAX));
        if (out != nullptr) {
            snprintf(out, PATH_MAX, "%s", abs);
        }
        return out;
    }
    REAL(realpath);
    return real_realpath(path, resolved);
}

#define XATTR_WRAPPER(name)                                                                \
    extern "C" ssize_t name(const char *path, const char *key, void *val, size_t n) noexcept \
    {                                                                                      \
        Target t {};                                                                       \
        REAL(name);                                                                        \
        if (Classify(AT_FDCWD, path, &t)) {                                                \
            return real_##name(t.backing, key, val, n);                                    \
        }                                                                                  \
        return real_##name(path, key, val, n);                                             \
    }
XATTR_WRAPPER(getxattr)
XATTR_WRAPPER(lgetxattr)

// ---- credentials ------------------------------------------------------------

namespace {

// In a device started without root the user namespace forbids setgroups;
// the board's root would be allowed. Daemons that drop to root's own groups
// (tftpd-hpa) then go on as if it had worked.
bool GroupsDenied()
{
    char text[16] = {};
    int fd = RawOpen("/proc/self/setgroups", O_RDONLY);
    if (fd < 0) {
        return false;
    }
    ssize_t n = RawPread(fd, text, sizeof(text) - 1, 0);
    RawClose(fd);
    // The kernel's file says "allow" or "deny". If it is missing or unreadable the answer is
    // false, and the original failure stands.
    return n > 0 && strncmp(text, "deny", 4) == 0;
}

}  // namespace

extern "C" int setgroups(size_t n, const gid_t *list) noexcept
{
    REAL(setgroups);
    int rc = real_setgroups(n, list);
    // Three conditions must meet: the call failed, with EPERM, and the namespace forbids
    // setgroups. Other failures reach the program unchanged. When success is reported here, the
    // group list has not changed.
    if (rc != 0 && errno == EPERM && GroupsDenied()) {
        return 0;
    }
    return rc;
}

extern "C" int initgroups(const char *user, gid_t gid)
{
    REAL(initgroups);
    int rc = real_initgroups(user, gid);
    // initgroups sets the groups from inside libc, without passing through the setgroups wrapper,
    // so the same exception is needed here.
    if (rc != 0 && errno == EPERM && GroupsDenied()) {
        return 0;
    }
    return rc;
}
