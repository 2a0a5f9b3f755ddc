// flash_eraseall on the simulated MTD nodes.
#include <gtest/gtest.h>

#include <algorithm>

#include "applet_board.h"
#include "test_text.h"

using applets::Applet;
using applets::Erased;
using applets::kNandBlock;
using applets::kNorBlock;
using applets::Pattern;

namespace {

// What a user sees for the 16 blocks of 64 KiB of the NOR board's mtd1.
constexpr const char *kNorPartitionOutput =
    "\rErasing 64 Kibyte @ 0 -  0% complete.\rErasing 64 Kibyte @ 10000 -  6% complete."
    "\rErasing 64 Kibyte @ 20000 - 12% complete.\rErasing 64 Kibyte @ 30000 - 18% complete."
    "\rErasing 64 Kibyte @ 40000 - 25% complete.\rErasing 64 Kibyte @ 50000 - 31% complete."
    "\rErasing 64 Kibyte @ 60000 - 37% complete.\rErasing 64 Kibyte @ 70000 - 43% complete."
    "\rErasing 64 Kibyte @ 80000 - 50% complete.\rErasing 64 Kibyte @ 90000 - 56% complete."
    "\rErasing 64 Kibyte @ a0000 - 62% complete.\rErasing 64 Kibyte @ b0000 - 68% complete."
    "\rErasing 64 Kibyte @ c0000 - 75% complete.\rErasing 64 Kibyte @ d0000 - 81% complete."
    "\rErasing 64 Kibyte @ e0000 - 87% complete.\rErasing 64 Kibyte @ f0000 - 93% complete."
    "\rErasing 64 Kibyte @ 100000 - 100% complete.\n";

} // namespace

// The partition is 0x800000 bytes in blocks of 0x20000, which makes 64 blocks. The output is
// checked at its start, its end and by line count instead of in full.
TEST(EraseAllDevice, Board9KernelPartition)
{
    scenario::Device dev;
    // Filled with a pattern first, so that the erased state checked at the end can only come from
    // the run.
    dev.WriteFlash(4, 0, Pattern(0x800000));

    scenario::RunResult r = Applet(dev, {"flash_eraseall", "/dev/mtd4"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Percentages are rounded down: the last block is number 63, and 63 * 100 / 64 gives 98.
    const std::string tail = "\rErasing 128 Kibyte @ 7e0000 - 98% complete."
                             "\rErasing 128 Kibyte @ 800000 - 100% complete.\n";
    // Must be an ASSERT: with shorter output the subtraction below would wrap and substr would
    // throw.
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(r.out.rfind("\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 -  1% complete.", 0),
              0u);
    // One line for each of the 64 blocks and the closing 100% line.
    EXPECT_EQ(Count(r.out, "\rErasing 128 Kibyte @ "), 65u) << r.out;
    EXPECT_EQ(r.FlashOf(4, "erase").size(), 64u);
    EXPECT_EQ(dev.ReadPartition(4), Erased(0x800000));
}

// A bad block must be reported, passed over and keep its content, while the run still succeeds.
TEST(EraseAllDevice, BadBlockIsReportedAndLeftAlone)
{
    scenario::Device dev;
    // One bad block lies in the middle and one is the very last, where the closing 100% line has
    // to follow the notice directly.
    dev.Conf("bad 4 0x40000");
    dev.Conf("bad 4 0x7e0000");
    const std::string old = Pattern(0x800000);
    dev.WriteFlash(4, 0, old);

    scenario::RunResult r = Applet(dev, {"flash_eraseall", "/dev/mtd4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 62 good blocks and the closing line; a bad block gets a notice in place of a progress line.
    EXPECT_EQ(Count(r.out, "\rErasing 128 Kibyte @ "), 63u) << r.out;
    EXPECT_EQ(Count(r.out, "Skipping bad block"), 2u) << r.out;
    // The notice ends its line: the next block's progress starts fresh.
    EXPECT_NE(r.out.find("update: \nSkipping bad block at 0x00040000\n\rErasing 128 Kibyte @ 60000 -  4% complete."),
              std::string::npos);
    // The trailing space ties the search to the progress format, so the notice's "at 0x00040000"
    // cannot match.
    EXPECT_EQ(r.out.find("@ 40000 "), std::string::npos);
    // Progress follows the position, not the number of blocks erased: block 62 shows 62 * 100 / 64
    // = 96 although one block before it was skipped.
    const std::string tail = "\rErasing 128 Kibyte @ 7c0000 - 96% complete.update: \nSkipping bad block at 0x007e0000\n"
                             "\rErasing 128 Kibyte @ 800000 - 100% complete.\n";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    EXPECT_EQ(r.FlashOf(4, "erase").size(), 62u);
    // The bad block still holds the old pattern, and its neighbours on both sides are erased.
    EXPECT_EQ(dev.ReadFlash(4, 0x40000, kNandBlock), old.substr(0x40000, kNandBlock));
    EXPECT_EQ(dev.ReadFlash(4, 0x20000, kNandBlock), Erased(kNandBlock));
    EXPECT_EQ(dev.ReadFlash(4, 0x60000, kNandBlock), Erased(kNandBlock));
}

TEST(EraseAllDevice, NorWithAndWithoutBadBlockQueries)
{
    // Both rounds expect the same result: on NOR, a driver that does not support bad-block queries
    // must change neither the output nor the erases.
    for (bool unsupported : {false, true}) {
        scenario::Device dev;
        applets::NorBoard(dev);
        if (unsupported) {
            dev.Conf("badquery unsupported");
        }
        dev.WriteFlash(1, 0, Pattern(0x100000));
        scenario::RunResult r = Applet(dev, {"flash_eraseall", "/dev/mtd1"});
        EXPECT_EQ(r.status, 0) << unsupported << r.err;
        EXPECT_EQ(r.out, kNorPartitionOutput) << unsupported;
        // 0x100000 bytes in blocks of 0x10000 make 16 erases.
        EXPECT_EQ(r.FlashOf(1, "erase").size(), 16u) << unsupported;
        EXPECT_EQ(dev.ReadPartition(1), Erased(0x100000)) << unsupported;
    }
}

TEST(EraseAllDevice, EraseFailureEndsTheRun)
{
    scenario::Device dev;
    // The first erase of the block at 0x40000, the third one, fails.
    dev.Conf("fault 4 0x40000 erase nth 1");
    dev.WriteFlash(4, 0, Pattern(0x800000));

    scenario::RunResult r = Applet(dev, {"flash_eraseall", "/dev/mtd4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: ioctl 0x40084d02 failed (error Input/output error)\n");
    // Progress is printed before the erase, so the failing block still shows its line (2 * 100 /
    // 64 = 3), and no closing line follows.
    EXPECT_EQ(r.out, "\rErasing 128 Kibyte @ 0 -  0% complete.\rErasing 128 Kibyte @ 20000 -  1% complete."
                     "\rErasing 128 Kibyte @ 40000 -  3% complete.");
    // The two blocks before the fault are erased; the sample from the block after it shows that
    // the run went no further.
    EXPECT_EQ(dev.ReadFlash(4, 0, 0x40000), Erased(0x40000));
    EXPECT_EQ(dev.ReadFlash(4, 0x60000, 16), Pattern(0x800000).substr(0x60000, 16));
}

TEST(EraseAllDevice, RefusesWhatIsNoCharDevice)
{
    scenario::Device dev;
    dev.File("/data/img.bin", Pattern(4096));
    struct Case {
        const char *pszPath;
        const char *pszErr;
    };
    // Three ways to be refused: a regular file, a node that does not exist, and a character device
    // that does not answer the MTD request.
    const Case cases[] = {
        {"/data/img.bin", "update: /data/img.bin: not a char device\n"},
        {"/dev/mtd99", "update: can't open '/dev/mtd99' (error No such file or directory)\n"},
        {"/dev/null", "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n"},
    };
    for (const Case &c : cases) {
        scenario::RunResult r = Applet(dev, {"flash_eraseall", c.pszPath});
        EXPECT_EQ(r.status, 1) << c.pszPath;
        EXPECT_EQ(r.err, c.pszErr);
        EXPECT_EQ(r.out, "");
    }
}

TEST(EraseAllDevice, DriverWithoutBadBlockQueries)
{
    // A driver that cannot tell bad blocks: NOR is erased blind (asked
    // once), NAND is refused before its first block, any other answer ends
    // the run.
    struct Case {
        const char *pszName;
        bool bNor;
        // Kept as text because it travels through the environment; the shim turns it into a
        // number.
        const char *pszErrno;
        int status;
        const char *pszErr;
        // One in each case: even the NOR run that succeeds over 16 blocks must not ask again after
        // the first refusal.
        size_t nQueries;
    };
    const Case cases[] = {
        {"nor unsupported", true, "95", 0, "", 1},
        {"nand unsupported", false, "95", 1, "update: bad block check not available\n", 1},
        {"nand query error", false, "5", 1, "update: MEMGETBADBLOCK error (error Input/output error)\n", 1},
        {"nor query error", true, "5", 1, "update: MEMGETBADBLOCK error (error Input/output error)\n", 1},
    };
    for (const Case &c : cases) {
        scenario::Device dev;
        if (c.bNor) {
            applets::NorBoard(dev);
        }
        // mtd1 is the partition of the NOR board, mtd4 one of the default NAND board.
        const int mtd = c.bNor ? 1 : 4;
        const std::string old = Pattern(0x100000);
        // Covers the whole of the NOR partition but only the first eight blocks of the NAND one,
        // enough to show that an erase had begun.
        dev.WriteFlash(mtd, 0, old);
        scenario::RunOptions opt;
        // The shim is configured by environment variables, so this calls Run with options instead
        // of going through Applet, which takes none.
        opt.env = {std::string("LD_PRELOAD=") + APPLET_BADQUERY_SHIM, std::string("APPLET_BADQUERY_ERRNO=") + c.pszErrno,
                   "APPLET_BADQUERY_LOG=/tmp/badquery.log"};
        opt.keep = {"/tmp/badquery.log"};
        scenario::RunResult r = dev.Run({scenario::Updater(), "flash_eraseall", "/dev/mtd" + std::to_string(mtd)}, opt);
        EXPECT_EQ(r.status, c.status) << c.pszName;
        EXPECT_EQ(r.err, c.pszErr) << c.pszName;
        std::string log = r.Kept("/tmp/badquery.log");
        // The shim writes one line per query, so the newlines give the number of queries.
        EXPECT_EQ(static_cast<size_t>(std::count(log.begin(), log.end(), '\n')), c.nQueries) << c.pszName << log;
        if (c.status == 0) {
            EXPECT_EQ(r.out, kNorPartitionOutput) << c.pszName;
            EXPECT_EQ(dev.ReadPartition(mtd), Erased(0x100000)) << c.pszName;
        } else {
            // A refusal has to come before the first progress line and the first erase.
            EXPECT_EQ(r.out, "") << c.pszName;
            EXPECT_TRUE(r.FlashOf(mtd, "erase").empty()) << c.pszName;
            EXPECT_EQ(dev.ReadFlash(mtd, 0, 0x100000), old) << c.pszName;
        }
    }
}

TEST(EraseAllDevice, RefusesPartitionWithNothingToErase)
{
    // A size of 0 would divide by zero in the progress, an erase size of 0
    // erase the first block for ever.
    struct Case {
        const char *pszName;
        const char *pszDevice;
        const char *pszEraseSize; // what the driver answers, nullptr: the board's
        const char *pszErr;
    };
    const Case cases[] = {
        {"size 0", "/dev/mtd3", nullptr, "update: /dev/mtd3: partition size 0x0, erase size 0x10000: nothing to erase\n"},
        {"erase size 0", "/dev/mtd1", "0",
         "update: /dev/mtd1: partition size 0x100000, erase size 0x0: nothing to erase\n"},
    };
    for (const Case &c : cases) {
        scenario::Device dev;
        applets::NorBoard(dev);
        // Starts where the kernel partition ends, 0x140000 + 0x1000000, and has no bytes of its
        // own.
        dev.Conf("mtd 3 0x1140000 0x0 empty");
        scenario::RunOptions opt;
        if (c.pszEraseSize != nullptr) {
            // Only the erase size is overridden; with no errno set, the shim passes bad-block
            // queries on to the emulation.
            opt.env = {std::string("LD_PRELOAD=") + APPLET_BADQUERY_SHIM,
                       std::string("APPLET_INFO_ERASESIZE=") + c.pszEraseSize};
        }
        // Bounds the run, so that an endless erase loop shows up as a failed case and does not
        // hang the suite.
        opt.timeout = 20;
        scenario::RunResult r = dev.Run({scenario::Updater(), "flash_eraseall", c.pszDevice}, opt);
        EXPECT_EQ(r.status, 1) << c.pszName;
        EXPECT_EQ(r.err, c.pszErr) << c.pszName;
        EXPECT_EQ(r.out, "") << c.pszName;
        // Looks at the flash record as a whole, so an operation on another partition would fail
        // the case too.
        EXPECT_TRUE(r.flash.empty()) << c.pszName;
    }
}
