/*
 * Emulates flash reads, writes, erases, locks and ioctls on top of image files named by a
 * FlashChip. The node number picks the route: eMMC nodes get plain byte access to one image, MTD
 * nodes go to the chip image, whose bytes are stored inverted and obey erase-block rules. An MTD
 * write or erase passes the power check, then range and alignment, then the power-cut count, then
 * the refusals of each block, and this order decides which attempts are counted. Block flags and
 * counters are shared between processes, so they are changed with atomic operations.
 */
#include "flash_rules.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <linux/falloc.h>

#include "emu_raw.h"
#include "emu_record.h"
#include "mtd_abi.h"

namespace sim {

namespace {

// Callers do their logging and closing first and call this last, so that errno still holds e when
// the device program sees the -1.
int Fail(int e)
{
    errno = e;
    return -1;
}

// Offsets in the log are relative to the node, not to the chip. The result is free text so that a
// power cut can be logged as such, where RecordOp logs an error name.
void RecordResult(const FlashChip &c, int node, const char *op, uint64_t off, uint64_t len, const char *result)
{
    char dev[32];
    NodeName(node, dev, sizeof(dev));
    Append(c.flashLog, "%s %s 0x%llx 0x%llx %s", dev, op, static_cast<unsigned long long>(off),
           static_cast<unsigned long long>(len), result);
}

void RecordOp(const FlashChip &c, int node, const char *op, uint64_t off, uint64_t len, int err)
{
    RecordResult(c, node, op, off, len, ErrName(err));
}

// Cuts a request at the end of the node: with size 0x1000, pos 0xC00 and len 0x800, *n becomes
// 0x400. On failure *n is left as it was.
bool ClipWrite(const FlashChip &c, int node, uint64_t pos, size_t len, size_t *n)
{
    const Part &p = NodePart(c, node);
    if (pos >= p.size) {
        RecordOp(c, node, "write", pos, len, ENOSPC);
        // Set after the log call, so that nothing done while logging can replace it.
        errno = ENOSPC;
        return false;
    }
    *n = len < p.size - pos ? len : static_cast<size_t>(p.size - pos);
    return true;
}

// eMMC: a block device, plain bytes, any alignment, nothing to erase.
ssize_t MmcIo(const FlashChip &c, int node, uint64_t pos, void *buf, size_t len, bool out)
{
    const Part &p = NodePart(c, node);
    // A read at or past the end has to leave here, because ClipWrite would log it as a failed
    // write and give ENOSPC instead of end of file.
    if (len == 0 || (!out && pos >= p.size)) {
        return 0;
    }
    size_t n = 0;
    if (!ClipWrite(c, node, pos, len, &n)) {
        return -1;
    }
    int fd = RawOpen(c.mmcPath, out ? O_RDWR : O_RDONLY);
    ssize_t r = -1;
    if (fd >= 0) {
        r = out ? RawPwrite(fd, buf, n, static_cast<off_t>(p.off + pos))
                : RawPread(fd, buf, n, static_cast<off_t>(p.off + pos));
        RawClose(fd);
    }
    // A read that runs past the end of the image file is filled up with zeros and counted as
    // complete. A failed read keeps r at -1 and ends in EIO below.
    if (!out && r >= 0 && static_cast<size_t>(r) < n) {
        memset(static_cast<uint8_t *>(buf) + r, 0, n - static_cast<size_t>(r));
        r = static_cast<ssize_t>(n);
    }
    // Writes alone are logged here; one that stored fewer than n bytes counts as EIO.
    if (out) {
        RecordOp(c, node, "write", pos, n, r == static_cast<ssize_t>(n) ? 0 : EIO);
    }
    if (r != static_cast<ssize_t>(n)) {
        errno = EIO;
        return -1;
    }
    return r;
}

// Never returns null. With 128 KiB blocks, chip offset 0x45000 gives index 2. Without a table, or
// beyond it, the caller gets a spare byte that is cleared on each such call, so the block looks
// neither bad nor locked and flags set on it do not last.
uint8_t *BlockFlags(const FlashChip &c, uint64_t chipOff)
{
    static uint8_t none;
    uint64_t i = chipOff / c.board->eraseSize;
    if (c.blocks == nullptr || c.state == nullptr || i >= c.state->nBlocks) {
        none = 0;
        return &none;
    }
    return &c.blocks[i];
}

bool IsBad(const FlashChip &c, uint64_t chipOff)
{
    return (__atomic_load_n(BlockFlags(c, chipOff), __ATOMIC_ACQUIRE) & BLOCK_BAD) != 0;
}

// True when a configured fault makes this operation on the block fail.
bool FaultFires(const FlashChip &c, int op, uint64_t block)
{
    const Board &b = *c.board;
    bool fire = false;
    // There is no early exit: every matching fault counts this attempt, even after another one has
    // fired, so their counters stay independent. The block must be given as the chip offset of its
    // start, since it is compared for equality.
    for (int i = 0; i < b.nFaults; ++i) {
        const Fault &f = b.faults[i];
        if (f.op != op || f.chipOff != block || c.state == nullptr) {
            continue;
        }
        uint32_t hit = __atomic_add_fetch(&c.state->faultHits[i], 1, __ATOMIC_ACQ_REL);
        // With nth 3 the third hit alone fails; with times 2 the first and second fail. The atomic
        // add gives concurrent processes different hit numbers.
        if ((f.nth != 0 && hit == f.nth) || (f.times != 0 && hit <= f.times)) {
            fire = true;
            // Once the block is marked bad, BlockRefusal stops later attempts before they get
            // here, so this fault's counter no longer moves for it.
            if (f.grow) {
                __atomic_or_fetch(BlockFlags(c, block), BLOCK_BAD, __ATOMIC_ACQ_REL);
                Append(c.eventLog, "bad block grown at chip 0x%llx", static_cast<unsigned long long>(block));
            }
        }
    }
    return fire;
}

// The mark is tied to one boot, so it needs no clearing. A cut at boots 4 stores 5; after the next
// boot boots is 5, the comparison is with 6, and the power is back. A fresh state holds 0, which
// does not match boots + 1.
bool PowerIsOff(const FlashChip &c)
{
    return c.state != nullptr && __atomic_load_n(&c.state->powerOff, __ATOMIC_ACQUIRE) == c.state->boots + 1;
}

// Nothing reaches the chip once the power is gone: the caller ends with the
// device, or (without a device) fails.
int PowerGone(const FlashChip &c)
{
    if (c.cutPower != nullptr) {
        c.cutPower();
    }
    return Fail(EIO);
}

// Counts the operation against the description's power cuts and says how
// many of its bytes land: all (no cut), none, or the first half, in whole
// units (NAND pages).
uint64_t BytesBeforeCut(const FlashChip &c, int op, int mtd, uint64_t len, uint64_t unit, bool *cut)
{
    const Board &b = *c.board;
    bool midway = false;
    *cut = false;
    for (int i = 0; i < b.nCuts && c.state != nullptr; ++i) {
        const PowerCut &pc = b.cuts[i];
        if (pc.op != op || (pc.mtd != kAnyPart && pc.mtd != mtd)) {
            continue;
        }
        // Every matching cut is counted, but the first one that fires decides whether the
        // operation stops midway.
        if (__atomic_add_fetch(&c.state->cutHits[i], 1, __ATOMIC_ACQ_REL) == pc.nth && !*cut) {
            *cut = true;
            midway = pc.midway;
        }
    }
    if (!*cut) {
        return len;
    }
    // Marked before any byte lands, so writes and erases that other processes start from now on
    // are refused. The current operation has already passed its own power check and goes on.
    __atomic_store_n(&c.state->powerOff, c.state->boots + 1, __ATOMIC_RELEASE);
    uint64_t half = len / 2;
    // For three 2 KiB pages, len 0x1800 has half 0xC00, which is rounded down to 0x800: one whole
    // page lands.
    return midway ? half - half % unit : 0;
}

// Both log lines are written before PowerGone, because the cutPower callback may end the device
// and not return.
int CutPower(const FlashChip &c, int mtd, const char *op, uint64_t off, uint64_t len, uint64_t landed)
{
    RecordResult(c, mtd, op, off, len, "powercut");
    Append(c.eventLog, "power cut: mtd%d %s 0x%llx 0x%llx, 0x%llx landed", mtd, op, static_cast<unsigned long long>(off),
           static_cast<unsigned long long>(len), static_cast<unsigned long long>(landed));
    return PowerGone(c);
}

// Erased is a hole in the inverted image; zeros where holes cannot be made.
void EraseStretch(int fd, uint64_t chip, uint64_t len)
{
    // KEEP_SIZE leaves the image length alone, even when the hole touches the end of the file.
    if (syscall(SYS_fallocate, fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(chip),
                static_cast<off_t>(len)) == 0) {
        return;
    }
    static const uint8_t zero[4096] = {};
    for (uint64_t z = 0; z < len; z += sizeof(zero)) {
        size_t m = len - z < sizeof(zero) ? static_cast<size_t>(len - z) : sizeof(zero);
        RawPwrite(fd, zero, m, static_cast<off_t>(chip + z));
    }
}

// Checks that refuse an operation on one block, in the order a chip does.
int BlockRefusal(const FlashChip &c, int op, uint64_t block)
{
    if (IsBad(c, block)) {
        return EIO;
    }
    if (c.board->flashType == FLASH_NOR && (*BlockFlags(c, block) & BLOCK_LOCKED) != 0) {
        return EROFS;
    }
    // Asked last, so an attempt on a bad or locked block does not use up a hit of a configured
    // fault.
    return FaultFires(c, op, block) ? EIO : 0;
}

// Programs one stretch inside one erase block: bits only go from 1 to 0.
int ProgramSegment(const FlashChip &c, int fd, uint64_t chip, const uint8_t *data, size_t n)
{
    uint8_t old[8192];
    const Board &b = *c.board;
    for (size_t done = 0; done < n;) {
        size_t m = n - done < sizeof(old) ? n - done : sizeof(old);
        ssize_t r = RawPread(fd, old, m, static_cast<off_t>(chip + done));
        size_t got = r > 0 ? static_cast<size_t>(r) : 0;
        // Whatever the image did not deliver counts as erased, which is zero in inverted form.
        memset(old + got, 0, m - got);
        // Without nandRewriteAnds, a single stored byte that is not zero refuses the chunk. Data
        // of 0xFF is stored as zero, so a page written with nothing else still counts as erased.
        if (b.flashType == FLASH_NAND && !b.nandRewriteAnds) {
            for (size_t i = 0; i < m; ++i) {
                if (old[i] != 0) {
                    return EIO;  // page already programmed
                }
            }
        }
        for (size_t i = 0; i < m; ++i) {
            // On inverted bytes the chip's AND becomes an OR. Old data 0xF0 is stored as 0x0F;
            // writing 0x3C ORs in 0xC3 and stores 0xCF, which reads back as 0x30, the same as 0xF0
            // & 0x3C.
            old[i] = static_cast<uint8_t>(old[i] | static_cast<uint8_t>(~data[done + i]));
        }
        if (RawPwrite(fd, old, m, static_cast<off_t>(chip + done)) != static_cast<ssize_t>(m)) {
            return EIO;
        }
        done += m;
    }
    return 0;
}

// MEMLOCK (lock 1), MEMUNLOCK (0) and MEMISLOCKED (2) on NOR.
int LockRange(const FlashChip &c, int mtd, uint64_t start, uint64_t len, int lock)
{
    const Part &p = NodePart(c, mtd);
    const Board &b = *c.board;
    if (b.flashType != FLASH_NOR) {
        return Fail(EOPNOTSUPP);
    }
    if (start + len > p.size) {
        return Fail(EINVAL);
    }
    // Rounded down so that each block the range touches is included. With 128 KiB blocks, start
    // 0x30000 and len 0x20000 cover the blocks at 0x20000 and 0x40000 of the partition.
    uint64_t first = p.off + start - start % b.eraseSize;
    int locked = 0;
    for (uint64_t o = first; o < p.off + start + len; o += b.eraseSize) {
        uint8_t *f = BlockFlags(c, o);
        if (lock == 1) {
            __atomic_or_fetch(f, BLOCK_LOCKED, __ATOMIC_ACQ_REL);
        } else if (lock == 0) {
            __atomic_and_fetch(f, static_cast<uint8_t>(~BLOCK_LOCKED), __ATOMIC_ACQ_REL);
        } else if ((*f & BLOCK_LOCKED) != 0) {
            locked = 1;
        }
    }
    // A query changes nothing and is not logged. Its answer is 1 as soon as one block of the range
    // is locked.
    if (lock != 2) {
        RecordOp(c, mtd, lock == 1 ? "lock" : "unlock", start, len, 0);
    }
    return lock == 2 ? locked : 0;
}

int BadBlockIoctl(const FlashChip &c, int mtd, unsigned long req, void *arg)
{
    const Part &p = NodePart(c, mtd);
    const Board &b = *c.board;
    int64_t off = 0;
    memcpy(&off, arg, sizeof(off));
    if (off < 0 || static_cast<uint64_t>(off) >= p.size) {
        return Fail(EINVAL);
    }
    // The offset is relative to the partition; the result is the chip offset of the block's start,
    // the form in which the flags are looked up.
    uint64_t block = p.off + static_cast<uint64_t>(off) - static_cast<uint64_t>(off) % b.eraseSize;
    // NOR has no bad blocks to mark. A query answers 0, meaning good, unless the board description
    // makes it unsupported.
    if (b.flashType == FLASH_NOR) {
        if (req == kMemSetBadBlock || b.badQueryUnsupported) {
            return Fail(EOPNOTSUPP);
        }
        return 0;
    }
    if (req == kMemSetBadBlock) {
        // Sets the flag and leaves the contents alone. From then on BlockRefusal gives EIO for
        // writes and erases of this block.
        __atomic_or_fetch(BlockFlags(c, block), BLOCK_BAD, __ATOMIC_ACQ_REL);
        RecordOp(c, mtd, "markbad", static_cast<uint64_t>(off), b.eraseSize, 0);
        return 0;
    }
    return IsBad(c, block) ? 1 : 0;
}

// Each answer is copied with the exact width of its request: 64 bits for the byte size, an
// unsigned long for the sector count, an int for the sector size. A 1 MiB node reports 2048
// sectors.
int MmcIoctl(const FlashChip &c, int node, unsigned long req, void *arg)
{
    uint64_t size = NodePart(c, node).size;
    switch (req) {
    case 0x80081272: {  // BLKGETSIZE64
        memcpy(arg, &size, sizeof(size));
        return 0;
    }
    case 0x1260: {  // BLKGETSIZE, in 512-byte sectors
        unsigned long sectors = static_cast<unsigned long>(size / 512);
        memcpy(arg, &sectors, sizeof(sectors));
        return 0;
    }
    case 0x1268: {  // BLKSSZGET
        int ssz = 512;
        memcpy(arg, &ssz, sizeof(ssz));
        return 0;
    }
    // MmcIo keeps no data between calls, so there is nothing to flush.
    case 0x1261:  // BLKFLSBUF
        return 0;
    default:
        Append(c.traceLog, "ioctl 0x%lx on an eMMC node not emulated", req);
        return Fail(ENOTTY);
    }
}

int MtdGetInfo(const FlashChip &c, int mtd, void *arg)
{
    const Board &b = *c.board;
    // Zeroed first, so fields not set below reach the caller as 0.
    MtdInfoUser info {};
    info.type = b.flashType == FLASH_NOR ? 3 : 4;
    info.flags = b.flashType == FLASH_NOR ? 0xC00 : 0x400;
    info.size = static_cast<uint32_t>(NodePart(c, mtd).size);
    info.erasesize = b.eraseSize;
    info.writesize = b.pageSize;
    info.oobsize = b.oobSize;
    memcpy(arg, &info, sizeof(info));
    return 0;
}

}  // namespace

// Node 4 gives "mtd4", 64 gives "mmcblk0" and 79 gives "mmcblk0p15".
void NodeName(int node, char *out, size_t cap)
{
    if (!IsMmcNode(node)) {
        snprintf(out, cap, "mtd%d", node);
    } else if (node == kMmcBase) {
        snprintf(out, cap, "mmcblk0");
    } else {
        snprintf(out, cap, "mmcblk0p%d", node - kMmcBase);
    }
}

// The node must be one the board has, as it indexes the partition tables directly.
const Part &NodePart(const FlashChip &c, int node)
{
    return IsMmcNode(node) ? c.board->mmc[node - kMmcBase] : c.board->parts[node];
}

ssize_t FlashRead(const FlashChip &c, int node, uint64_t pos, void *buf, size_t len)
{
    if (IsMmcNode(node)) {
        return MmcIo(c, node, pos, buf, len, false);
    }
    const Part &p = NodePart(c, node);
    if (pos >= p.size || len == 0) {
        return 0;
    }
    size_t n = len < p.size - pos ? len : static_cast<size_t>(p.size - pos);
    int fd = RawOpen(c.chipPath, O_RDONLY);
    if (fd < 0) {
        return Fail(EIO);
    }
    uint8_t *out = static_cast<uint8_t *>(buf);
    ssize_t r = RawPread(fd, out, n, static_cast<off_t>(p.off + pos));
    RawClose(fd);
    size_t got = r > 0 ? static_cast<size_t>(r) : 0;
    // Missing bytes are zeroed before the inversion, so they come out as 0xFF like erased flash.
    // The order of the two steps matters.
    memset(out + got, 0, n - got);
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(~out[i]);
    }
    return static_cast<ssize_t>(n);
}

ssize_t FlashWrite(const FlashChip &c, int node, uint64_t pos, const void *buf, size_t len)
{
    if (IsMmcNode(node)) {
        return MmcIo(c, node, pos, const_cast<void *>(buf), len, true);
    }
    const Part &p = NodePart(c, node);
    const Board &b = *c.board;
    size_t n = 0;
    if (len == 0) {
        return 0;
    }
    if (PowerIsOff(c)) {
        return PowerGone(c);
    }
    if (!ClipWrite(c, node, pos, len, &n)) {
        return -1;
    }
    // Checked on the clipped length, so a NAND write cut at the partition end must still be whole
    // pages.
    if (b.flashType == FLASH_NAND && (pos % b.pageSize != 0 || n % b.pageSize != 0)) {
        RecordOp(c, node, "write", pos, n, EINVAL);
        return Fail(EINVAL);
    }
    bool cut = false;
    // Counted after the checks above, so a write refused for its arguments does not bring a power
    // cut nearer.
    size_t land = static_cast<size_t>(BytesBeforeCut(c, OP_WRITE, node, n, b.pageSize, &cut));
    int fd = RawOpen(c.chipPath, O_RDWR);
    int err = fd < 0 ? EIO : 0;
    const uint8_t *data = static_cast<const uint8_t *>(buf);
    for (size_t done = 0; err == 0 && done < land;) {
        uint64_t chip = p.off + pos + done;
        uint64_t block = chip - chip % b.eraseSize;
        // Stops at the block boundary because refusals are decided per block: at chip offset
        // 0x3F800 with 128 KiB blocks, 0x800 bytes remain. An error in a later block fails the
        // whole call, but earlier blocks stay programmed.
        size_t seg = static_cast<size_t>(block + b.eraseSize - chip);
        seg = seg < land - done ? seg : land - done;
        err = BlockRefusal(c, OP_WRITE, block);
        if (err == 0) {
            err = ProgramSegment(c, fd, chip, data + done, seg);
        }
        done += seg;
    }
    if (fd >= 0) {
        RawClose(fd);
    }
    // A cut takes precedence over err: the log says powercut, whatever a block answered.
    if (cut) {
        return CutPower(c, node, "write", pos, n, land);
    }
    RecordOp(c, node, "write", pos, n, err);
    if (err != 0) {
        return Fail(err);
    }
    return static_cast<ssize_t>(n);
}

int MtdErase(const FlashChip &c, int mtd, uint64_t start, uint64_t len)
{
    const Part &p = NodePart(c, mtd);
    const Board &b = *c.board;
    if (len == 0) {
        return 0;
    }
    if (PowerIsOff(c)) {
        return PowerGone(c);
    }
    // Unlike a write, an erase beyond the end is refused and not clipped.
    if (start + len > p.size || start % b.eraseSize != 0 || len % b.eraseSize != 0) {
        RecordOp(c, mtd, "erase", start, len, EINVAL);
        return Fail(EINVAL);
    }
    bool cut = false;
    // Unit 1 lets a cut stop inside a block: half of a single 0x20000 block is 0x10000, and the
    // shorter last stretch below erases just that much.
    uint64_t land = BytesBeforeCut(c, OP_ERASE, mtd, len, 1, &cut);
    int fd = RawOpen(c.chipPath, O_RDWR);
    int err = fd < 0 ? EIO : 0;
    for (uint64_t o = start; err == 0 && o < start + land; o += b.eraseSize) {
        uint64_t block = p.off + o;
        err = BlockRefusal(c, OP_ERASE, block);
        if (err == 0) {
            EraseStretch(fd, block, start + land - o < b.eraseSize ? start + land - o : b.eraseSize);
        }
    }
    if (fd >= 0) {
        RawClose(fd);
    }
    if (cut) {
        return CutPower(c, mtd, "erase", start, len, land);
    }
    RecordOp(c, mtd, "erase", start, len, err);
    if (err != 0) {
        return Fail(err);
    }
    return 0;
}

int FlashIoctl(const FlashChip &c, int node, unsigned long req, void *arg)
{
    if (IsMmcNode(node)) {
        return MmcIoctl(c, node, req, arg);
    }
    switch (req) {
    case kMemGetInfo:
        return MtdGetInfo(c, node, arg);
    // The two erase requests differ in the width of their record; both end in MtdErase.
    case kMemErase: {
        EraseInfoUser e {};
        memcpy(&e, arg, sizeof(e));
        return MtdErase(c, node, e.start, e.length);
    }
    case kMemErase64: {
        EraseInfoUser64 e {};
        memcpy(&e, arg, sizeof(e));
        return MtdErase(c, node, e.start, e.length);
    }
    case kMemLock:
    case kMemUnlock:
    case kMemIsLocked: {
        EraseInfoUser e {};
        memcpy(&e, arg, sizeof(e));
        return LockRange(c, node, e.start, e.length, req == kMemLock ? 1 : req == kMemUnlock ? 0 : 2);
    }
    // No regions means one erase size for the whole partition.
    case kMemGetRegionCount: {
        int zero = 0;
        memcpy(arg, &zero, sizeof(zero));
        return 0;
    }
    case kMemGetBadBlock:
    case kMemSetBadBlock:
        return BadBlockIoctl(c, node, req, arg);
    default:
        Append(c.traceLog, "ioctl 0x%lx on /dev/mtd%d not emulated", req, node);
        return Fail(ENOTTY);
    }
}

// The record is the driver's: the partition name at 4, the device at 40.
int HalIoctl(const FlashChip &c, unsigned long req, void *arg)
{
    if (req != kHalGetPart) {
        Append(c.traceLog, "ioctl 0x%lx on /dev/hal_misc not emulated", req);
        return Fail(ENOTTY);
    }
    char *rec = static_cast<char *>(arg);
    char name[37];
    memcpy(name, rec + 4, 36);
    // The field may be filled to its last byte without a terminator, so one is added before the
    // strcmp calls.
    name[36] = '\0';
    const Board &b = *c.board;
    char dev[kHalDevNameLen] = {};
    // The hal entries of the board are tried before the partition names, and the first match ends
    // both loops, so a hal entry can redirect a name that a partition also has.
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
    Append(c.flashLog, "hal %s %s", name, dev[0] != '\0' ? dev : "-");
    if (dev[0] == '\0') {
        return Fail(ENOENT);
    }
    // Copies the name and its terminator; the rest of the record stays as the caller left it.
    memcpy(rec + 40, dev, strlen(dev) + 1);
    return 0;
}

}  // namespace sim
