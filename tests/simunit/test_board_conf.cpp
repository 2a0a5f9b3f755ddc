// Every statement of board.conf: a good line and what it sets, a bad line
// and the message that stops the boot.
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "board_conf.h"

namespace {

using sim::Board;

// One row of the table below, used by two tests: good must parse and satisfy check, while bad must
// be refused at its last line. Any lines before that one have to be acceptable, as they only
// prepare the state in which the last one fails. The name becomes part of a test name, so it has
// to be unique and made of letters and digits.
struct Statement {
    const char *name;
    std::string good;  // lines on top of the board-9 defaults
    bool (*check)(const Board &);
    std::string bad;  // its last line is the one refused
};

// Builds n numbered lines that each end in a newline, so another statement can be appended
// directly. Repeat("hal p", 2) gives "hal p0 /dev/mtd1" and "hal p1 /dev/mtd1". The Hal row fills
// the table this way with kMaxHal entries, which makes the one after them the refused line.
std::string Repeat(const std::string &line, int n)
{
    std::string s;
    for (int i = 0; i < n; ++i) {
        s += line + std::to_string(i) + " /dev/mtd1\n";
    }
    return s;
}

// Board 9's mtd4 (kernel) starts at 0x16C0000.
const Statement kStatements[] = {
    {"Flash", "flash nor", [](const Board &b) { return b.flashType == sim::FLASH_NOR && b.pageSize == 1 && b.oobSize == 0; },
     "flash floppy"},
    {"EraseSize", "erasesize 0x40000", [](const Board &b) { return b.eraseSize == 0x40000; }, "erasesize 0"},
    {"PageSize", "pagesize 0x1000", [](const Board &b) { return b.pageSize == 0x1000; }, "pagesize 0"},
    {"OobSize", "oobsize 0", [](const Board &b) { return b.oobSize == 0; }, "oobsize many"},
    {"ChipSize", "chipsize 0x10000000", [](const Board &b) { return b.chipSize == 0x10000000; }, "chipsize 0"},
    {"MtdReplacesTheLayout", "mtd 0 0x0 0x100000 all",
     [](const Board &b) { return b.nParts == 1 && b.parts[0].size == 0x100000 && strcmp(b.parts[0].name, "all") == 0; },
     "mtd 1 0x0 0x100000 all"},
    {"MmcSize", "mmcsize 0x2000000", [](const Board &b) { return b.nMmc == 1 && b.mmc[0].size == 0x2000000; },
     "mmcsize 0"},
    {"MmcPart", "mmcsize 0x2000000\nmmcpart 4 0x400000 0x200000 kernel",
     [](const Board &b) {
         // The index is the partition number, and entry 0 is the whole chip. Naming partition 4
         // therefore raises the count to 5 and leaves the gap, such as entry 2, with size 0. The
         // bad line ends at 0x1f00000 + 0x200000 = 0x2100000, past the 0x2000000 chip.
         return b.nMmc == 5 && b.mmc[4].off == 0x400000 && b.mmc[4].size == 0x200000 && b.mmc[2].size == 0 &&
                strcmp(b.mmc[4].name, "kernel") == 0;
     },
     "mmcsize 0x2000000\nmmcpart 4 0x1f00000 0x200000 kernel"},
    {"Bad", "bad 4 0x40000", [](const Board &b) { return b.nBad == 1 && b.bad[0] == 0x1700000; }, "bad 4 0x900000"},
    {"FaultNth", "fault 4 0x30000 erase nth 2",
     [](const Board &b) {
         // The fault is kept as a chip offset rounded down to its erase block: 0x16C0000 + 0x30000
         // is 0x16F0000, which lies in the block at 0x16E0000. The nth form leaves times at 0.
         // Counting starts at 1, so the bad line's "nth 0" is refused.
         const sim::Fault &f = b.faults[0];
         return b.nFaults == 1 && f.mtd == 4 && f.chipOff == 0x16E0000 && f.op == sim::OP_ERASE && f.nth == 2 &&
                f.times == 0 && !f.grow;
     },
     "fault 4 0x20000 erase nth 0"},
    {"FaultTimesGrow", "fault 4 0x60000 write times 2 grow",
     [](const Board &b) {
         // The times form leaves nth at 0, so the two fields tell which form was used.
         const sim::Fault &f = b.faults[0];
         return b.nFaults == 1 && f.op == sim::OP_WRITE && f.times == 2 && f.nth == 0 && f.grow;
     },
     "fault 4 0x60000 write times 2 shrink"},
    {"PowerCut", "powercut 2 write 3",
     [](const Board &b) {
         // Without the word midway the flag stays false. The bad line names partition 16, one past
         // the last of the default layout's 16 partitions, which are numbered from 0.
         const sim::PowerCut &c = b.cuts[0];
         return b.nCuts == 1 && c.mtd == 2 && c.op == sim::OP_WRITE && c.nth == 3 && !c.midway;
     },
     "powercut 16 write 3"},
    {"PowerCutAnyMidway", "powercut any erase 1 midway",
     [](const Board &b) { return b.nCuts == 1 && b.cuts[0].mtd == sim::kAnyPart && b.cuts[0].op == sim::OP_ERASE && b.cuts[0].midway; },
     "powercut any erase 0 midway"},
    {"Tool", "tool nandwrite fail 2",
     [](const Board &b) {
         // The line gives no status, so a requested failure exits with 1.
         const sim::Tool *t = sim::FindTool(b, "nandwrite");
         return b.nTools == 1 && t != nullptr && t->fail == 2 && t->status == 1;
     },
     "tool nandwrite pass 2"},
    {"ToolStatus", "tool mt fail 1 status 3",
     [](const Board &b) {
         const sim::Tool *t = sim::FindTool(b, "mt");
         return t != nullptr && t->fail == 1 && t->status == 3;
     },
     "tool mt fail 1 code 3"},
    {"Hal", "hal mdc.bin /dev/mmcblk0p15",
     [](const Board &b) {
         // The bad text for this row is refused for lack of room, not for its form: the lines
         // before it have already used all kMaxHal entries.
         return b.nHal == 1 && strcmp(b.hal[0].part, "mdc.bin") == 0 && strcmp(b.hal[0].dev, "/dev/mmcblk0p15") == 0;
     },
     Repeat("hal p", sim::kMaxHal) + "hal full /dev/mtd1"},
    {"LockAll", "lock all", [](const Board &b) { return b.lockAll; }, "lock some"},
    {"LockNoneForgetsEarlierLocks", "lock all\nlock 4 0x0\nlock none",
     [](const Board &b) { return !b.lockAll && b.nLocks == 0; }, "lock 4"},
    {"LockBlock", "lock 4 0x20000", [](const Board &b) { return b.nLocks == 1 && b.locks[0] == 0x16E0000; },
     "lock 99 0x0"},
    {"BadQuery", "badquery unsupported", [](const Board &b) { return b.badQueryUnsupported; }, "badquery maybe"},
    {"NandRewrite", "nandrewrite and", [](const Board &b) { return b.nandRewriteAnds; }, "nandrewrite or"},
    {"Sigterm", "sigterm record", [](const Board &b) { return b.sigtermRecordOnly; }, "sigterm ignore"},
    {"TmpReboot", "tmpreboot no", [](const Board &b) { return !b.tmpReboot; }, "tmpreboot perhaps"},
    {"FactoryBlank", "factory blank", [](const Board &b) { return b.factoryBlank; }, "factory erased"},
    {"Updater", "updater /data/update", [](const Board &b) { return strcmp(b.updater, "/data/update") == 0; },
     "updater /data/update now"},
};

// GoogleTest finds this overload through the namespace of Statement and uses it to show the
// parameter. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const Statement &k, std::ostream *os) { *os << k.name; }

class BoardConf : public testing::TestWithParam<Statement> {};

// The good lines are applied on top of the board-9 defaults, which is why the table can expect
// values such as mtd4's chip offset without defining a layout.
TEST_P(BoardConf, GoodLineSetsItsField)
{
    Board b {};
    sim::DefaultBoard9(&b);
    char err[256] = {};
    // A failed parse ends the test here, since check would otherwise judge a half-filled board.
    ASSERT_EQ(sim::ParseBoard(GetParam().good.c_str(), &b, err, sizeof(err)), 0) << err;
    EXPECT_TRUE(GetParam().check(b)) << GetParam().good;
}

TEST_P(BoardConf, BadLineIsNamed)
{
    const std::string &text = GetParam().bad;
    size_t last = text.rfind('\n');
    int lineNo = 1;
    for (char c : text) {
        // The comparison adds 1 for a newline and 0 for any other character.
        lineNo += c == '\n';
    }
    std::string want = "board.conf line " + std::to_string(lineNo) + ": cannot use \"" +
                       (last == std::string::npos ? text : text.substr(last + 1)) + "\"";
    Board b {};
    sim::DefaultBoard9(&b);
    char err[256] = {};
    EXPECT_EQ(sim::ParseBoard(text.c_str(), &b, err, sizeof(err)), -1);
    // Lines refused against the final layout say why after the line.
    std::string got = err;
    // Cuts off an added reason but keeps the closing quote, hence the + 1. The search includes the
    // quote, so the colon after the line number does not match. A message without a reason is
    // compared whole.
    EXPECT_EQ(got.substr(0, got.find("\": ") == std::string::npos ? got.size() : got.find("\": ") + 1), want);
}

// Uses the row's name in place of an index, giving names such as
// Statements/BoardConf.BadLineIsNamed/Flash.
INSTANTIATE_TEST_SUITE_P(Statements, BoardConf, testing::ValuesIn(kStatements),
                         [](const testing::TestParamInfo<Statement> &i) { return std::string(i.param.name); });

// Covers a full-line comment, an empty line, a line of blanks, and a statement followed by a
// comment and a carriage return. The partition count stays at the default 16 because no mtd line
// replaces the layout.
TEST(BoardConfText, CommentsAndBlankLinesAreSkipped)
{
    Board b {};
    sim::DefaultBoard9(&b);
    char err[256] = {};
    EXPECT_EQ(sim::ParseBoard("# a board\n\n  \t\nbad 4 0x0  # worn out\r\n", &b, err, sizeof(err)), 0) << err;
    EXPECT_EQ(b.nBad, 1);
    EXPECT_EQ(b.nParts, 16);
}

// Some errors belong to a line of the text, and others to a default it no longer suits. The
// 0x10000 bytes of mtd1 are half a default erase block, so its own line is named. Shrinking the
// chip to 0x1000000 leaves the default mtd3 without room, and as no line of the text defined mtd3,
// the message carries no line number.
TEST(BoardConfText, UnknownStatementsAndMisfitLayoutsStopTheParse)
{
    struct {
        const char *text;
        const char *err;
    } cases[] = {
        {"flash nand\ncolour blue", "board.conf line 2: cannot use \"colour blue\""},
        {"bad", "board.conf line 1: cannot use \"bad\""},
        {"mtd 0 0x0 0x100000 a\nmtd 1 0x100000 0x10000 b",
         "board.conf line 2: cannot use \"mtd 1 0x100000 0x10000 b\": mtd1 does not fit the chip in whole erase blocks"},
        {"chipsize 0x1000000", "board.conf: mtd3 does not fit the chip in whole erase blocks"},
    };
    for (const auto &k : cases) {
        // A fresh board for each case, because a refused text may already have changed some
        // fields.
        Board b {};
        sim::DefaultBoard9(&b);
        char err[256] = {};
        EXPECT_EQ(sim::ParseBoard(k.text, &b, err, sizeof(err)), -1) << k.text;
        EXPECT_STREQ(err, k.err);
    }
}

// Offsets and sizes as the launcher uses them: against the layout in force
// once the whole text is read, whatever order the lines came in.
TEST(BoardConfText, ValuesAreCheckedAgainstTheFinalLayout)
{
    // A complete layout of one 0x200-byte block holding one partition, mtd0. Appended after a
    // statement, it takes away the partition or range that statement relied on, and the error must
    // still name the earlier line.
    const std::string small = "erasesize 0x200\npagesize 0x200\nchipsize 0x200\nmtd 0 0 0x200 x\n";
    // The mmcpart case ends exactly at the first chip size, 0x2000000, and is refused because a
    // later line halves the chip. In the wrap case, offset plus size overflows 64 bits to 0x10000,
    // so checking the sum alone would accept it. An erase size of 0x300 is no power of two, while
    // 0x100 is one but falls below the minimum. Where erasesize 0x200 stands without a pagesize
    // line, the default page is too large for it, and the erasesize line takes the blame.
    struct {
        std::string text;
        const char *err;
    } cases[] = {
        {"bad 5 0x5680000\n" + small, "board.conf line 1: cannot use \"bad 5 0x5680000\": no partition 5 on this board"},
        {"bad 0 0x1000\n" + small, "board.conf line 1: cannot use \"bad 0 0x1000\": offset 0x1000 is outside mtd0 (0x200 bytes)"},
        {"lock 4 0x0\n" + small, "board.conf line 1: cannot use \"lock 4 0x0\": no partition 4 on this board"},
        {"fault 5 0x0 erase nth 1\n" + small,
         "board.conf line 1: cannot use \"fault 5 0x0 erase nth 1\": no partition 5 on this board"},
        {"powercut 5 erase 1\n" + small, "board.conf line 1: cannot use \"powercut 5 erase 1\": no partition 5 on this board"},
        {"bad 4 0x7f0000\nerasesize 0x10000\nmtd 0 0 0x10000 a",
         "board.conf line 1: cannot use \"bad 4 0x7f0000\": no partition 4 on this board"},
        {"mmcsize 0x2000000\nmmcpart 4 0x1000000 0x1000000 k\nmmcsize 0x1000000",
         "board.conf line 2: cannot use \"mmcpart 4 0x1000000 0x1000000 k\": mmcblk0p4 does not fit the eMMC chip"},
        {"mtd 0 0xffffffffffff0000 0x20000 wrap",
         "board.conf line 1: cannot use \"mtd 0 0xffffffffffff0000 0x20000 wrap\": mtd0 does not fit the chip in whole erase blocks"},
        {"erasesize 0x300", "board.conf line 1: cannot use \"erasesize 0x300\": the erase size must be a power of two from 0x200 to 0x4000000"},
        {"erasesize 0x100\npagesize 0x100\nchipsize 0x100\nmtd 0 0 0x100 x",
         "board.conf line 1: cannot use \"erasesize 0x100\": the erase size must be a power of two from 0x200 to 0x4000000"},
        {"pagesize 0x40000", "board.conf line 1: cannot use \"pagesize 0x40000\": the page size must be a power of two no larger than the erase size"},
        {"erasesize 0x200\nchipsize 0x200\nmtd 0 0 0x200 x",
         "board.conf line 1: cannot use \"erasesize 0x200\": the page size must be a power of two no larger than the erase size"},
        {"chipsize 0x200000000", "board.conf line 1: cannot use \"chipsize 0x200000000\": the chip must be whole erase blocks, at most 0x100000000 bytes"},
        {"chipsize 0x8000100", "board.conf line 1: cannot use \"chipsize 0x8000100\": the chip must be whole erase blocks, at most 0x100000000 bytes"},
    };
    for (const auto &k : cases) {
        Board b {};
        sim::DefaultBoard9(&b);
        char err[256] = {};
        EXPECT_EQ(sim::ParseBoard(k.text.c_str(), &b, err, sizeof(err)), -1) << k.text;
        // The whole message is compared here, reason included, unlike in BadLineIsNamed, which
        // cuts the reason off.
        EXPECT_STREQ(err, k.err);
    }
    // Earlier lines meet the layout a later table gives them.
    Board b {};
    sim::DefaultBoard9(&b);
    char err[256] = {};
    // The same small layout accepts these lines, since offsets 0x100 and 0x0 lie within mtd0's
    // 0x200 bytes. This shows that the refusals above come from the values and not from the order
    // of the lines.
    ASSERT_EQ(sim::ParseBoard(("bad 0 0x100\nlock 0 0x0\nfault 0 0x0 write nth 1\n" + small).c_str(), &b, err, sizeof(err)), 0) << err;
    // Offset 0x100 is inside the single block, so the stored value is that block's start, 0.
    EXPECT_EQ(b.bad[0], 0U);
    EXPECT_EQ(b.faults[0].mtd, 0);
    EXPECT_EQ(b.chipSize / b.eraseSize, 1U);
}

}  // namespace
