// flashcp on the simulated MTD nodes.
#include <gtest/gtest.h>

#include <algorithm>

#include "applet_board.h"

using applets::Applet;
using applets::Erased;
using applets::kNandBlock;
using applets::kNorBlock;
using applets::Pattern;

namespace {

constexpr const char *kImage = "/data/img.bin";

// The erase, write and verify phases of flashcp's output, each ended by a
// line break.
std::vector<std::string> Phases(const std::string &out)
{
    std::vector<std::string> phases;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        phases.push_back(out.substr(at, nl - at));
    }
    return phases;
}

// A write or verify phase: n progress lines of 8 KiB chunks, the first two
// and the last as given.
void ExpectChunkLines(const std::string &phase, size_t n, const std::string &firstTwo, const std::string &last)
{
    EXPECT_EQ(phase.rfind(firstTwo, 0), 0u) << phase;
    ASSERT_GE(phase.size(), last.size()) << phase;
    EXPECT_EQ(phase.substr(phase.size() - last.size()), last) << phase;
    EXPECT_EQ(static_cast<size_t>(std::count(phase.begin(), phase.end(), '\r')), n) << phase;
}

std::vector<uint64_t> Offsets(const std::vector<scenario::FlashOp> &ops)
{
    std::vector<uint64_t> v;
    for (const scenario::FlashOp &op : ops) {
        v.push_back(op.offset);
    }
    return v;
}

} // namespace

TEST(FlashcpDevice, NorCopyIsWrittenAndVerified)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    const std::string image = Pattern(3 * kNorBlock + 1);
    dev.File(kImage, image);
    dev.WriteFlash(1, 0, Pattern(5 * kNorBlock, 7)); // old contents

    scenario::RunResult r = Applet(dev, {"flashcp", kImage, "/dev/mtd1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // 3 blocks + 1 byte erase 4 blocks, and are 25 chunks, the last at 192 kb.
    const std::vector<std::string> phases = Phases(r.out);
    ASSERT_EQ(phases.size(), 3u) << r.out;
    EXPECT_EQ(phases[0], "\rErasing block: 1/4 (25%) \rErasing block: 2/4 (50%) \rErasing block: 3/4 (75%) "
                         "\rErasing block: 4/4 (100%) ");
    ExpectChunkLines(phases[1], 25, "\rWriting kb: 0/192 (0%) \rWriting kb: 8/192 (4%) ",
                     "\rWriting kb: 192/192 (100%) ");
    ExpectChunkLines(phases[2], 25, "\rVerifying kb: 0/192 (0%) \rVerifying kb: 8/192 (4%) ",
                     "\rVerifying kb: 192/192 (100%) ");

    EXPECT_EQ(dev.ReadFlash(1, 0, image.size()), image);
    EXPECT_EQ(dev.ReadFlash(1, image.size(), 4 * kNorBlock - image.size()), Erased(4 * kNorBlock - image.size()));
    EXPECT_EQ(dev.ReadFlash(1, 4 * kNorBlock, kNorBlock), Pattern(5 * kNorBlock, 7).substr(4 * kNorBlock));
    EXPECT_EQ(Offsets(r.FlashOf(1, "erase")), (std::vector<uint64_t>{0, kNorBlock, 2 * kNorBlock, 3 * kNorBlock}));
}

TEST(FlashcpDevice, NandCopyAtFlashOffset)
{
    scenario::Device dev; // board 9: NAND, 128 KiB blocks, 2 KiB pages
    const std::string image = Pattern(2 * kNandBlock + 3 * 2048);
    dev.File(kImage, image);
    dev.WriteFlash(4, 0, Pattern(kNandBlock, 3));

    scenario::RunResult r = Applet(dev, {"flashcp", "-o", "0x40000", kImage, "/dev/mtd4"});
    EXPECT_EQ(r.status, 0) << r.err;
    // 262 KiB: 3 blocks, 33 chunks, the last starting at 256 kb.
    const std::vector<std::string> phases = Phases(r.out);
    ASSERT_EQ(phases.size(), 3u) << r.out;
    EXPECT_EQ(phases[0], "\rErasing block: 1/3 (33%) \rErasing block: 2/3 (66%) \rErasing block: 3/3 (100%) ");
    ExpectChunkLines(phases[1], 33, "\rWriting kb: 0/262 (0%) \rWriting kb: 8/262 (3%) ",
                     "\rWriting kb: 256/262 (97%) ");
    ExpectChunkLines(phases[2], 33, "\rVerifying kb: 0/262 (0%) \rVerifying kb: 8/262 (3%) ",
                     "\rVerifying kb: 256/262 (97%) ");
    EXPECT_EQ(dev.ReadFlash(4, 0x40000, image.size()), image);
    EXPECT_EQ(dev.ReadFlash(4, 0, kNandBlock), Pattern(kNandBlock, 3));
    EXPECT_EQ(Offsets(r.FlashOf(4, "erase")), (std::vector<uint64_t>{0x40000, 0x60000, 0x80000}));
}

TEST(FlashcpDevice, ProgressOfSmallLengths)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    dev.File("/data/empty.bin", "");
    dev.File("/data/small.bin", Pattern(1000));

    // Nothing to erase or copy: the newline after each of the three phases.
    scenario::RunResult empty = Applet(dev, {"flashcp", "/data/empty.bin", "/dev/mtd1"});
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.out, "\n\n\n");
    EXPECT_TRUE(empty.FlashOf(1, "erase").empty());

    scenario::RunResult small = Applet(dev, {"flashcp", "-l", "0", "/data/small.bin", "/dev/mtd1"});
    EXPECT_EQ(small.status, 0) << small.err;
    EXPECT_EQ(small.out, "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/0 (0%) \n\rVerifying kb: 0/0 (0%) \n");
    EXPECT_EQ(dev.ReadFlash(1, 0, 1000), Pattern(1000));
}

TEST(FlashcpDevice, HexAndOctalOptions)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    const std::string image = Pattern(0x10000);
    dev.File(kImage, image);

    // 010000 is octal 4096; 0x4000 is 16384 bytes, two chunks.
    scenario::RunResult r = Applet(dev, {"flashcp", "-g", "010000", "-l", "0x4000", "-o", "0x20000", kImage, "/dev/mtd1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "\rErasing block: 1/1 (100%) \n"
                     "\rWriting kb: 0/16 (0%) \rWriting kb: 8/16 (50%) \n"
                     "\rVerifying kb: 0/16 (0%) \rVerifying kb: 8/16 (50%) \n");
    EXPECT_EQ(dev.ReadFlash(1, 0x20000, 0x4000), image.substr(4096, 0x4000));
    EXPECT_EQ(dev.ReadFlash(1, 0x24000, 0xC000), Erased(0xC000));
    EXPECT_EQ(Offsets(r.FlashOf(1, "erase")), (std::vector<uint64_t>{0x20000}));
}

TEST(FlashcpDevice, ShortReadAfterTheErase)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    dev.File(kImage, Pattern(0x6000));

    struct Case {
        std::vector<std::string> args;
        const char *pszOut;
    };
    const Case cases[] = {
        // Length past the end of the file.
        {{"flashcp", "-l", "0x7000", kImage, "/dev/mtd1"},
         "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/28 (0%) \rWriting kb: 8/28 (28%) \rWriting kb: 16/28 (57%) "
         "\rWriting kb: 24/28 (85%) "},
        // A file offset alone still takes the whole file size as the length.
        {{"flashcp", "-g", "0x2000", kImage, "/dev/mtd1"},
         "\rErasing block: 1/1 (100%) \n\rWriting kb: 0/24 (0%) \rWriting kb: 8/24 (33%) \rWriting kb: 16/24 (66%) "},
    };
    for (const Case &c : cases) {
        scenario::RunResult r = Applet(dev, c.args);
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.err, "update: short read\n") << c.args[2];
        EXPECT_EQ(r.out, c.pszOut) << c.args[2];
        EXPECT_EQ(r.FlashOf(1, "erase").size(), 1u) << c.args[2];
    }
}

TEST(FlashcpDevice, RefusesWhatIsNoPartition)
{
    scenario::Device dev;
    dev.File(kImage, Pattern(4096));
    struct Case {
        std::vector<std::string> args;
        const char *pszErr;
    };
    const Case cases[] = {
        {{"flashcp", kImage, kImage}, "update: /data/img.bin is not a MTD flash device\n"},
        {{"flashcp", kImage, "/dev/mtd99"}, "update: can't open '/dev/mtd99' (error No such file or directory)\n"},
        {{"flashcp", kImage}, "update: can't open '' (error No such file or directory)\n"},
        {{"flashcp", "/data/none.bin", "/dev/mtd4"}, "update: can't open '/data/none.bin' (error No such file or directory)\n"},
    };
    for (const Case &c : cases) {
        scenario::RunResult r = Applet(dev, c.args);
        EXPECT_EQ(r.status, 1) << c.pszErr;
        EXPECT_EQ(r.err, c.pszErr);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(r.FlashOf(4, "erase").empty());
    }
}

TEST(FlashcpDevice, ImageLargerThanThePartitionStopsAtItsEnd)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    const std::string next = Pattern(kNorBlock, 5);
    dev.WriteFlash(2, 0, next);
    // One byte more than the 16 blocks of mtd1: the 17th erase lies past its end.
    dev.File(kImage, Pattern(16 * kNorBlock + 1));

    scenario::RunResult r = Applet(dev, {"flashcp", kImage, "/dev/mtd1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: erase error at 0x100000 on /dev/mtd1 (error Invalid argument)\n");
    const std::string last = "\rErasing block: 16/17 (94%) \rErasing block: 17/17 (100%) ";
    ASSERT_GE(r.out.size(), last.size());
    EXPECT_EQ(r.out.substr(r.out.size() - last.size()), last);
    // Nothing is written; the partition is left erased and its neighbour as it was.
    EXPECT_TRUE(r.FlashOf(1, "write").empty());
    EXPECT_EQ(r.FlashOf(1, "erase").size(), 17u);
    EXPECT_EQ(dev.ReadPartition(1), Erased(16 * kNorBlock));
    EXPECT_EQ(dev.ReadFlash(2, 0, kNorBlock), next);
    EXPECT_TRUE(r.FlashOf(2, "erase").empty());
}

TEST(FlashcpDevice, EraseFailures)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    dev.Conf("fault 1 0x30000 erase nth 1");
    dev.File(kImage, Pattern(3 * kNorBlock));

    scenario::RunResult r = Applet(dev, {"flashcp", "-o", "0x10000", kImage, "/dev/mtd1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: erase error at 0x30000 on /dev/mtd1 (error Input/output error)\n");
    EXPECT_EQ(r.out, "\rErasing block: 1/3 (33%) \rErasing block: 2/3 (66%) \rErasing block: 3/3 (100%) ");
    EXPECT_TRUE(r.FlashOf(1, "write").empty());

    // The flash offset is taken as it is; the driver refuses a misaligned erase.
    scenario::RunResult odd = Applet(dev, {"flashcp", "-o", "0x100", kImage, "/dev/mtd1"});
    EXPECT_EQ(odd.status, 1);
    EXPECT_EQ(odd.err, "update: erase error at 0x100 on /dev/mtd1 (error Invalid argument)\n");
}

TEST(FlashcpDevice, WriteFailureNamesTheOffsetInTheStretch)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    dev.Conf("fault 1 0x30000 write nth 1");
    dev.File(kImage, Pattern(2 * kNorBlock));

    scenario::RunResult r = Applet(dev, {"flashcp", "-o", "0x20000", kImage, "/dev/mtd1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: write error at 0x10000 on /dev/mtd1, write returned -1 (error Input/output error)\n");
    EXPECT_EQ(dev.ReadFlash(1, 0x20000, kNorBlock), Pattern(2 * kNorBlock).substr(0, kNorBlock));
}

TEST(FlashcpDevice, VerifyMismatchNamesTheOffsetInTheStretch)
{
    scenario::Device dev;
    applets::NorBoard(dev);
    // Block 3 starts with 16 KiB that read as erased, then data.
    dev.WriteFlash(1, 0x30000, Erased(0x4000) + Pattern(0xC000));

    // The image is the partition itself, read one block ahead of the copy:
    // the verify pass reads the image again after the write pass changed it,
    // so the device holds what the image held before, and the two part at
    // 0x4000 into the stretch (0x14000 in the device).
    scenario::RunResult r =
        Applet(dev, {"flashcp", "-g", "0x20000", "-l", "0x20000", "-o", "0x10000", "/dev/mtd1", "/dev/mtd1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "update: verification mismatch at 0x4000\n");
    const std::string tail = "\n\rVerifying kb: 0/128 (0%) \rVerifying kb: 8/128 (6%) \rVerifying kb: 16/128 (12%) ";
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}
