// The flash rules on a small chip in a temporary directory: what a program
// sees of reads, writes, erases, bad blocks, faults and locks, and what the
// board records of them.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "board_conf.h"
#include "flash_rules.h"
#include "flash_state.h"
#include "mtd_abi.h"

namespace {

using namespace sim;

// 16 blocks of 64 KiB; mtd0 has 4 of them, mtd1 8.
constexpr const char *kBaseConf =
    "erasesize 0x10000\npagesize 0x800\nchipsize 0x100000\n"
    "mtd 0 0x0 0x40000 boot\nmtd 1 0x40000 0x80000 data\n";

// Reads in binary mode so image bytes arrive unchanged. A file that cannot be opened gives an
// empty string, so a log that was never written yields no records.
std::string ReadAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Record lines without their "PID COMM " prefix.
std::vector<std::string> Records(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream in(ReadAll(path));
    for (std::string l; std::getline(in, l);) {
        // Cuts after the second space: "12 prog mtd1 write 0x0 0x800 ok" becomes "mtd1 write 0x0
        // 0x800 ok". A line with fewer than two spaces is kept whole, so a malformed record shows
        // up in the comparison instead of vanishing.
        size_t a = l.find(' ');
        size_t b = a == std::string::npos ? a : l.find(' ', a + 1);
        lines.push_back(b == std::string::npos ? l : l.substr(b + 1));
    }
    return lines;
}

// ftruncate extends the empty file with zeros, which is an erased chip because the chip image is
// stored inverted. ASSERT needs a function returning void, and a failure here leaves only this
// function, not its caller.
void MakeFile(const std::string &path, uint64_t size)
{
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(size)), 0);
    close(fd);
}

// A board as the device powers it up: a fresh chip, the state with the
// description's bad and locked blocks.
class Chip {
public:
    // The case's lines follow kBaseConf and so can override it: "flash nor" brings the page size
    // down to 1 after the base has set 0x800. Checks here are EXPECT because GoogleTest's ASSERT
    // cannot be used in a constructor.
    explicit Chip(const std::string &conf)
    {
        std::string tmpl = std::string(getenv("TMPDIR") != nullptr ? getenv("TMPDIR") : "/tmp") + "/rules-XXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        EXPECT_NE(mkdtemp(buf.data()), nullptr);
        m_dir = buf.data();
        DefaultBoard9(&m_board);
        char err[160] = {};
        std::string text = std::string(kBaseConf) + conf;
        EXPECT_EQ(ParseBoard(text.c_str(), &m_board, err, sizeof(err)), 0) << err;
        PowerUp();
    }
    ~Chip()
    {
        // These names must match the ones PowerUp puts in m_paths: rmdir removes only an empty
        // directory, so a file left off this list would keep it behind. Unlinking one that was
        // never created merely fails.
        for (const char *f : {"chip.img", "mmc.img", "flash.log", "events.log", "trace.log"}) {
            unlink((m_dir + "/" + f).c_str());
        }
        rmdir(m_dir.c_str());
    }

    // The returned chip holds pointers into this object's board, state and path strings, so it
    // must not be used after the Chip is gone, and a copy of it still shares that state.
    const FlashChip &c() const { return m_chip; }
    std::string Path(const char *f) const { return m_dir + "/" + f; }

private:
    // Runs after the board is parsed, since the block count, flags and image sizes all come from
    // it.
    void PowerUp()
    {
        uint32_t nBlocks = static_cast<uint32_t>(m_board.chipSize / m_board.eraseSize);
        // The state is one buffer: the header, then one flag byte for each erase block, all clear.
        // The base chip has 0x100000 / 0x10000 = 16 of them.
        m_state.assign(kStateHeader + nBlocks, 0);
        auto *s = reinterpret_cast<FlashState *>(m_state.data());
        memcpy(s->magic, kStateMagic, sizeof(s->magic));
        s->nBlocks = nBlocks;
        uint8_t *blocks = m_state.data() + kStateHeader;
        // The lockAll test sits in the loop condition, so without it the loop body never runs.
        for (uint32_t i = 0; m_board.lockAll && i < nBlocks; ++i) {
            blocks[i] |= BLOCK_LOCKED;
        }
        for (int i = 0; i < m_board.nBad; ++i) {
            // The entries are chip offsets, not partition offsets: "bad 1 0x10000" is 0x40000 +
            // 0x10000 = 0x50000, which is block 5. Flags are ORed in so that a block can be both
            // bad and locked.
            blocks[m_board.bad[i] / m_board.eraseSize] |= BLOCK_BAD;
        }
        for (int i = 0; i < m_board.nLocks; ++i) {
            blocks[m_board.locks[i] / m_board.eraseSize] |= BLOCK_LOCKED;
        }
        // The strings must be in place before m_chip takes their c_str pointers, and m_paths must
        // not change afterwards, or those pointers would dangle.
        m_paths = {Path("chip.img"), Path("mmc.img"), Path("flash.log"), Path("events.log"), Path("trace.log")};
        MakeFile(m_paths[0], m_board.chipSize);
        // Entry 0 is the whole eMMC device, so its size is the size of the image. Without an eMMC
        // the path is still set but no file is made.
        if (m_board.nMmc > 0) {
            MakeFile(m_paths[1], m_board.mmc[0].size);
        }
        m_chip = {&m_board, s, blocks, m_paths[0].c_str(), m_paths[1].c_str(), m_paths[2].c_str(), m_paths[3].c_str(),
                  m_paths[4].c_str(), nullptr};
    }

    std::string m_dir;
    Board m_board {};
    std::vector<uint8_t> m_state;
    std::vector<std::string> m_paths;
    FlashChip m_chip {};
};

// The result as the system call gives it: a count, 0, or -errno.
long Result(long rc) { return rc < 0 ? -errno : rc; }

// WRITE and READ use the step's byte; ISBAD and MARKBAD take only an offset and ignore len; the
// others take an offset and a length.
enum Op { WRITE, READ, ERASE, ISBAD, MARKBAD, LOCK, UNLOCK, ISLOCKED };

struct Step {
    Op op;
    // An mtd number, or kMmcBase plus an eMMC partition number, with kMmcBase itself meaning the
    // whole device.
    int node;
    uint64_t off;
    uint64_t len;
    int byte;   // WRITE: the byte written; READ: what every byte read must be
    long want;  // the result: a count, 0 or -errno
};

Step W(int node, uint64_t off, uint64_t len, int byte, long want) { return {WRITE, node, off, len, byte, want}; }
// Expects the full length back. A read that must come up short is written out as a Step with its
// own want.
Step R(int node, uint64_t off, uint64_t len, int byte) { return {READ, node, off, len, byte, static_cast<long>(len)}; }
Step E(int mtd, uint64_t off, uint64_t len, long want) { return {ERASE, mtd, off, len, 0, want}; }
Step Ioctl(Op op, int mtd, uint64_t off, uint64_t len, long want) { return {op, mtd, off, len, 0, want}; }

// Turns a step into the matching flash call. Only READ fills got; the other operations leave it
// alone.
long Apply(const Chip &chip, const Step &s, std::string *got)
{
    const FlashChip &c = chip.c();
    // The erase and lock requests carry a 32-bit start and length, while the bad-block requests
    // take a pointer to a 64-bit offset, hence the two forms of the same value.
    EraseInfoUser e {static_cast<uint32_t>(s.off), static_cast<uint32_t>(s.len)};
    int64_t off = static_cast<int64_t>(s.off);
    switch (s.op) {
    case WRITE: {
        std::string data(s.len, static_cast<char>(s.byte));
        // Result reads errno straight after the call, before data is destroyed, so nothing in
        // between can change it.
        return Result(FlashWrite(c, s.node, s.off, data.data(), data.size()));
    }
    case READ:
        got->assign(s.len, '\0');
        return Result(FlashRead(c, s.node, s.off, got->data(), got->size()));
    case ERASE: return Result(FlashIoctl(c, s.node, kMemErase, &e));
    case ISBAD: return Result(FlashIoctl(c, s.node, kMemGetBadBlock, &off));
    case MARKBAD: return Result(FlashIoctl(c, s.node, kMemSetBadBlock, &off));
    case LOCK: return Result(FlashIoctl(c, s.node, kMemLock, &e));
    case UNLOCK: return Result(FlashIoctl(c, s.node, kMemUnlock, &e));
    case ISLOCKED: return Result(FlashIoctl(c, s.node, kMemIsLocked, &e));
    }
    return 0;
}

struct Case {
    const char *name;
    const char *conf;  // lines after the base description
    // The steps run in order on one chip, so each sees what the earlier ones left behind.
    std::vector<Step> steps;
};

constexpr int kMmc1 = kMmcBase + 1;

// Some expected values need working out. On NOR, 0xF0 then 0x0F leaves 0xF0 & 0x0F = 0x00. A
// 0x1000 write at 0x3F800 stops at the partition end after 0x800. The midway write of 0x1800 is
// three pages; half is 0xC00, and only the one whole page in it lands. A fault at 0x8000 covers
// the block from 0, so writes at 0 fail. Four eMMC bytes at 0x1FFFE come to 2, and partition
// offset 3 is device offset 0x10003.
const Case kCases[] = {
    {"AFreshChipReadsErased", "", {R(0, 0, 0x40000, 0xFF), R(1, 0x7F000, 0x1000, 0xFF)}},
    {"EraseSetsTheBlockToFF", "",
     {W(0, 0, 0x800, 0x00, 0x800), W(0, 0xF800, 0x800, 0x12, 0x800), E(0, 0, 0x10000, 0), R(0, 0, 0x10000, 0xFF)}},
    {"EraseOnlyTouchesItsBlocks", "",
     {W(0, 0x10000, 0x800, 0x5A, 0x800), E(0, 0, 0x10000, 0), R(0, 0x10000, 0x800, 0x5A)}},
    {"EraseTakesWholeBlocksInsideThePartition", "",
     {E(0, 0x8000, 0x10000, -EINVAL), E(0, 0, 0x8000, -EINVAL), E(0, 0x30000, 0x20000, -EINVAL), E(0, 0, 0, 0)}},
    {"NorWritesOnlyClearBits", "flash nor\n",
     {W(0, 0, 16, 0xF0, 16), W(0, 0, 16, 0x0F, 16), R(0, 0, 16, 0x00), W(0, 0x100, 1, 0x5A, 1),
      W(0, 0x100, 1, 0xFF, 1), R(0, 0x100, 1, 0x5A), W(0, 0x101, 3, 0xA5, 3), R(0, 0x101, 3, 0xA5)}},
    {"NandRewriteIsEioUntilErased", "",
     {W(1, 0, 0x800, 0x5A, 0x800), W(1, 0, 0x800, 0x5A, -EIO), R(1, 0, 0x800, 0x5A), W(1, 0x800, 0x800, 0x3C, 0x800),
      E(1, 0, 0x10000, 0), W(1, 0, 0x800, 0xC3, 0x800), R(1, 0, 0x800, 0xC3)}},
    {"NandRewriteAndsWhereTheDriverDoes", "nandrewrite and\n",
     {W(1, 0, 0x800, 0xF0, 0x800), W(1, 0, 0x800, 0x0F, 0x800), R(1, 0, 0x800, 0x00)}},
    {"NandWritesWholePages", "", {W(1, 0x100, 0x800, 0, -EINVAL), W(1, 0, 0x100, 0, -EINVAL), R(1, 0, 0x800, 0xFF)}},
    {"WritesStopAtThePartitionEnd", "",
     {W(0, 0x3F800, 0x1000, 0x11, 0x800), Step {READ, 0, 0x3F800, 0x1000, 0x11, 0x800},
      W(0, 0x40000, 0x800, 0, -ENOSPC), R(1, 0, 0x800, 0xFF), Step {READ, 0, 0x40000, 0x800, 0, 0}}},
    {"BadBlockRefusesEraseAndWrite", "bad 1 0x10000\n",
     {Ioctl(ISBAD, 1, 0x10000, 0, 1), Ioctl(ISBAD, 1, 0x1F800, 0, 1), Ioctl(ISBAD, 1, 0, 0, 0),
      E(1, 0x10000, 0x10000, -EIO), W(1, 0x10000, 0x800, 0, -EIO), E(1, 0, 0x20000, -EIO), E(1, 0, 0x10000, 0),
      W(1, 0x20000, 0x800, 0, 0x800)}},
    {"MarkingABlockBadRefusesIt", "",
     {Ioctl(MARKBAD, 1, 0x20800, 0, 0), Ioctl(ISBAD, 1, 0x20000, 0, 1), W(1, 0x20000, 0x800, 0, -EIO),
      Ioctl(ISBAD, 1, 0x80000, 0, -EINVAL)}},
    {"NthFaultFailsOnlyThatErase", "fault 1 0x0 erase nth 2\n",
     {E(1, 0, 0x10000, 0), E(1, 0, 0x10000, -EIO), E(1, 0, 0x10000, 0), E(1, 0x10000, 0x10000, 0)}},
    {"TimesFaultFailsTheFirstWrites", "fault 1 0x8000 write times 2\n",
     {W(1, 0, 0x800, 0x22, -EIO), W(1, 0, 0x800, 0x22, -EIO), W(1, 0, 0x800, 0x22, 0x800), R(1, 0, 0x800, 0x22),
      W(1, 0x10000, 0x800, 0x22, 0x800)}},
    {"GrowingFaultTurnsTheBlockBad", "fault 0 0x10000 erase nth 1 grow\n",
     {Ioctl(ISBAD, 0, 0x10000, 0, 0), E(0, 0x10000, 0x10000, -EIO), Ioctl(ISBAD, 0, 0x10000, 0, 1),
      E(0, 0x10000, 0x10000, -EIO), W(0, 0x10000, 0x800, 0, -EIO)}},
    {"PowerCutStopsTheNthWriteAndEverythingAfter", "powercut 1 write 2\n",
     {W(1, 0, 0x800, 0x11, 0x800), W(0, 0, 0x800, 0x11, 0x800), W(1, 0x800, 0x800, 0x22, -EIO),
      E(0, 0, 0x10000, -EIO), R(1, 0, 0x800, 0x11), R(1, 0x800, 0x800, 0xFF), R(0, 0, 0x800, 0x11)}},
    {"PowerCutMidwayEraseLandsItsFirstHalf", "powercut any erase 2 midway\n",
     {W(1, 0, 0x10000, 0x33, 0x10000), E(0, 0, 0x10000, 0), E(1, 0, 0x10000, -EIO), R(1, 0, 0x8000, 0xFF),
      R(1, 0x8000, 0x8000, 0x33)}},
    {"PowerCutMidwayWriteLandsWholePages", "powercut 0 write 1 midway\n",
     {W(0, 0, 0x1800, 0x44, -EIO), R(0, 0, 0x800, 0x44), R(0, 0x800, 0x1000, 0xFF)}},
    {"NorLockedBlockIsReadOnlyUntilUnlocked", "flash nor\nlock 0 0x10000\n",
     {Ioctl(ISLOCKED, 0, 0x10000, 0x10000, 1), Ioctl(ISLOCKED, 0, 0, 0x10000, 0), W(0, 0x10000, 4, 0, -EROFS),
      E(0, 0x10000, 0x10000, -EROFS), Ioctl(UNLOCK, 0, 0x10000, 0x10000, 0), W(0, 0x10000, 4, 0, 4),
      Ioctl(LOCK, 0, 0, 0x40000, 0), E(0, 0, 0x10000, -EROFS)}},
    {"NorLockAllLocksEveryBlock", "flash nor\nlock all\n",
     {W(1, 0x70000, 4, 0, -EROFS), Ioctl(UNLOCK, 1, 0, 0x80000, 0), W(1, 0x70000, 4, 0, 4)}},
    {"NandHasNoLocks", "",
     {Ioctl(LOCK, 0, 0, 0x10000, -EOPNOTSUPP), Ioctl(UNLOCK, 0, 0, 0x10000, -EOPNOTSUPP)}},
    {"NorBadBlocksCannotBeMarked", "flash nor\n", {Ioctl(ISBAD, 0, 0, 0, 0), Ioctl(MARKBAD, 0, 0, 0, -EOPNOTSUPP)}},
    {"NorWithoutBadBlockQuery", "flash nor\nbadquery unsupported\n", {Ioctl(ISBAD, 0, 0, 0, -EOPNOTSUPP)}},
    {"EmmcIsPlainBytes", "mmcsize 0x100000\nmmcpart 1 0x10000 0x20000 data\n",
     {R(kMmc1, 0, 0x100, 0x00), W(kMmc1, 3, 5, 0x5A, 5), W(kMmc1, 3, 5, 0xA5, 5), R(kMmc1, 3, 5, 0xA5),
      W(kMmc1, 0x1FFFE, 4, 0x77, 2), W(kMmc1, 0x20000, 1, 0, -ENOSPC), R(kMmcBase, 0x10003, 5, 0xA5)}},
};

void PrintTo(const Case &k, std::ostream *os) { *os << k.name; }

class FlashRules : public testing::TestWithParam<Case> {};

TEST_P(FlashRules, Steps)
{
    const Case &k = GetParam();
    // Each case gets a fresh chip, so no wear, fault count or lock carries over from another.
    Chip chip(k.conf);
    for (size_t i = 0; i < k.steps.size(); ++i) {
        const Step &s = k.steps[i];
        std::string got;
        // EXPECT lets the remaining steps run after a mismatch, so one early failure may bring
        // later ones with it; the first reported step is the one to look at.
        EXPECT_EQ(Apply(chip, s, &got), s.want) << "step " << i + 1;
        if (s.op == READ) {
            // Only the bytes the read should return are compared. A want of 0 or less gives n = 0,
            // which also keeps a negative errno from becoming a huge size.
            size_t n = s.want > 0 ? static_cast<size_t>(s.want) : 0;
            EXPECT_EQ(got.substr(0, n), std::string(n, static_cast<char>(s.byte))) << "step " << i + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FlashRules, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The flash log is what the device tests read back: node, offset, length
// and the result of every change.
TEST(FlashRecords, EveryChangeIsRecordedWithItsResult)
{
    Chip chip("fault 1 0x20000 erase nth 1 grow\nmmcsize 0x100000\nmmcpart 2 0x0 0x10000 x\n");
    std::string got;
    // Eight steps leave seven records: refused changes are logged with their error, but the final
    // read is not logged at all.
    for (const Step &s : {W(1, 0, 0x800, 0, 0x800), W(1, 0, 0x800, 0, -EIO), E(0, 0x8000, 0x10000, -EINVAL),
                          E(1, 0x20000, 0x10000, -EIO), Ioctl(MARKBAD, 0, 0x10800, 0, 0), W(kMmcBase + 2, 1, 2, 0, 2),
                          W(0, 0x40000, 1, 0, -ENOSPC), R(0, 0, 0x800, 0xFF)}) {
        EXPECT_EQ(Apply(chip, s, &got), s.want);
    }
    // The markbad record keeps the offset as given, 0x10800, and adds the erase block size as its
    // length.
    std::vector<std::string> want = {"mtd1 write 0x0 0x800 ok",       "mtd1 write 0x0 0x800 EIO",
                                     "mtd0 erase 0x8000 0x10000 EINVAL", "mtd1 erase 0x20000 0x10000 EIO",
                                     "mtd0 markbad 0x10800 0x10000 ok", "mmcblk0p2 write 0x1 0x2 ok",
                                     "mtd0 write 0x40000 0x1 ENOSPC"};
    EXPECT_EQ(Records(chip.Path("flash.log")), want);
    // The event gives a chip offset: mtd1 starts at 0x40000, and 0x40000 + 0x20000 = 0x60000.
    // Marking a block bad by request adds no such event.
    EXPECT_EQ(Records(chip.Path("events.log")), std::vector<std::string> {"bad block grown at chip 0x60000"});
}

TEST(FlashRecords, PowerCutIsRecordedAndEndsTheDevice)
{
    Chip chip("powercut 1 erase 1 midway\n");
    // Static, because the hook below is a lambda without captures and could not reach an ordinary
    // local.
    static int cuts;
    // Reset here since a static keeps its value when the test is repeated in one process.
    cuts = 0;
    // Chip hands out a const reference, so the hook is set on a copy, which still works on the
    // same state and files.
    FlashChip c = chip.c();
    c.cutPower = [] { ++cuts; };
    // Two blocks from 0x10000; cut midway, the first half lands, which is one block of 0x10000.
    EraseInfoUser e {0x10000, 0x20000};
    EXPECT_EQ(Result(FlashIoctl(c, 1, kMemErase, &e)), -EIO);
    // The cut was described for mtd1, yet a write to mtd0 fails too. It leaves no record:
    // flash.log below holds just the erase, with "powercut" in place of an errno name.
    EXPECT_EQ(Result(FlashWrite(c, 0, 0, "x", 1)), -EIO);
    EXPECT_EQ(cuts, 2);  // a later operation finds the power gone too
    EXPECT_EQ(Records(chip.Path("flash.log")), std::vector<std::string> {"mtd1 erase 0x10000 0x20000 powercut"});
    EXPECT_EQ(Records(chip.Path("events.log")),
              std::vector<std::string> {"power cut: mtd1 erase 0x10000 0x20000, 0x10000 landed"});
}

// Contents live in the chip image stored inverted: what the host-side
// tools and tests read there.
TEST(FlashRecords, ChipImageHoldsTheContentsInverted)
{
    Chip chip("");
    std::string got;
    EXPECT_EQ(Apply(chip, W(1, 0x800, 0x800, 0x5A, 0x800), &got), 0x800);
    std::string image = ReadAll(chip.Path("chip.img"));
    // ASSERT, because substr below throws if the image is shorter than the offset.
    ASSERT_EQ(image.size(), 0x100000u);
    // mtd1 begins at chip offset 0x40000, so its 0x800 is image offset 0x40800, and 0x5A inverted
    // is 0xA5. The page before it was never written and stays zero.
    EXPECT_EQ(image.substr(0x40800, 0x800), std::string(0x800, static_cast<char>(0xA5)));
    EXPECT_EQ(image.substr(0x40000, 0x800), std::string(0x800, '\0'));
}

TEST(FlashIoctls, MemGetInfoDescribesThePartition)
{
    // Types 4 and 3 are NAND and NOR flash in the Linux MTD interface. The base description gives
    // no oobsize, so 64 comes from the board-9 defaults, while "flash nor" sets it to 0.
    struct {
        const char *conf;
        uint8_t type;
        uint32_t writesize;
        uint32_t oobsize;
    } cases[] = {{"", 4, 0x800, 64}, {"flash nor\n", 3, 1, 0}};
    for (const auto &k : cases) {
        Chip chip(k.conf);
        MtdInfoUser info {};
        ASSERT_EQ(FlashIoctl(chip.c(), 1, kMemGetInfo, &info), 0) << k.conf;
        EXPECT_EQ(info.type, k.type) << k.conf;
        EXPECT_EQ(info.size, 0x80000u) << k.conf;
        EXPECT_EQ(info.erasesize, 0x10000u) << k.conf;
        EXPECT_EQ(info.writesize, k.writesize) << k.conf;
        EXPECT_EQ(info.oobsize, k.oobsize) << k.conf;
    }
}

TEST(FlashIoctls, EmmcNodesAnswerTheBlockDeviceSize)
{
    Chip chip("mmcsize 0x100000\nmmcpart 1 0x10000 0x20000 data\n");
    uint64_t bytes = 0;
    unsigned long sectors = 0;
    // This is BLKGETSIZE64 on a 64-bit system, answering in bytes; the next request, BLKGETSIZE,
    // answers in 512-byte sectors: 0x20000 / 0x200 = 0x100.
    EXPECT_EQ(FlashIoctl(chip.c(), kMmc1, 0x80081272, &bytes), 0);
    EXPECT_EQ(FlashIoctl(chip.c(), kMmc1, 0x1260, &sectors), 0);
    EXPECT_EQ(bytes, 0x20000u);
    EXPECT_EQ(sectors, 0x100u);
    // An MTD request on an eMMC node and an unknown one on an mtd node both give ENOTTY and a
    // trace line. The two answered requests above leave none, so the trace has exactly two lines.
    EXPECT_EQ(Result(FlashIoctl(chip.c(), kMmc1, kMemErase, &bytes)), -ENOTTY);
    EXPECT_EQ(Result(FlashIoctl(chip.c(), 0, 0x4D42, &bytes)), -ENOTTY);
    std::vector<std::string> trace = Records(chip.Path("trace.log"));
    ASSERT_EQ(trace.size(), 2u);
    EXPECT_EQ(trace[0], "ioctl 0x40084d02 on an eMMC node not emulated");
    EXPECT_EQ(trace[1], "ioctl 0x4d42 on /dev/mtd0 not emulated");
}

TEST(FlashIoctls, HalMiscNamesThePartitionsDevice)
{
    // Only mdc.bin is in the hal table. "data" is found as the name of mtd1 in the layout, and
    // "nothing" is in neither.
    Chip chip("hal mdc.bin /dev/mmcblk0p15\n");
    struct {
        const char *part;
        long want;
        const char *dev;
    } cases[] = {{"mdc.bin", 0, "/dev/mmcblk0p15"}, {"data", 0, "/dev/mtd1"}, {"nothing", -ENOENT, ""}};
    for (const auto &k : cases) {
        // The record passes both ways: the partition name goes in at offset 4 and the device name
        // comes back at offset 40. Zeroing it supplies the terminator that memcpy leaves out, and
        // keeps the device empty when the lookup fails.
        char rec[40 + kHalDevNameLen] = {};
        memcpy(rec + 4, k.part, strlen(k.part));
        EXPECT_EQ(Result(HalIoctl(chip.c(), kHalGetPart, rec)), k.want) << k.part;
        EXPECT_STREQ(rec + 40, k.dev) << k.part;
    }
    // A failed lookup is logged as well, with "-" for the device.
    std::vector<std::string> want = {"hal mdc.bin /dev/mmcblk0p15", "hal data /dev/mtd1", "hal nothing -"};
    EXPECT_EQ(Records(chip.Path("flash.log")), want);
}

}  // namespace
