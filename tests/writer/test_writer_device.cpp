// The partition writers and the update preparation on the simulated board 9.
// Each scenario boots a device and runs writer_drive in it; the NOR and eMMC
// paths are reached through the flash-type argument, with board 9's roles.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "scenario.h"
#include "test_text.h"
#include "wait_for.h"

namespace {

const std::string kDrive = WRITER_DRIVE_BIN;
const std::string kPkg = "/pkg/Program.bin";
constexpr uint32_t kMiB = 0x100000;

std::string Hex(uint64_t v)
{
    // The longest result is "0x" with 16 digits and the terminator, 19 bytes, so 32 leave room to
    // spare.
    char buf[32];
    snprintf(buf, sizeof(buf), "0x%llx", static_cast<unsigned long long>(v));
    return buf;
}

// A package whose bytes all differ from erased flash and from each other's
// neighbours, so that a shifted or cut copy shows.
std::string PackageBytes(size_t n)
{
    return TestBytes(n, 0x12345678);
}

scenario::RunOptions Timeout(unsigned seconds)
{
    scenario::RunOptions opt;
    opt.timeout = seconds;
    return opt;
}

// Entries left in the board's persistent /var/runtime.
size_t RuntimeEntries(const scenario::Device &dev)
{
    size_t n = 0;
    // Entries are counted at the top level: a directory counts once whatever it contains. The
    // iterator leaves out "." and "..", so an emptied directory gives 0.
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dev.Dir() + "/runtime")) {
        ++n;
    }
    return n;
}

// Every op1 on the partition comes before its first op2.
bool AllBefore(const std::vector<scenario::FlashOp> &ops, int mtd, const std::string &op1, const std::string &op2)
{
    // seen2 is updated before the check, so any op1 that follows the first op2 fails. A list
    // without one of the two operations passes as well, which is why the caller first asserts that
    // erases and writes are both there.
    bool seen2 = false;
    for (const auto &op : ops) {
        if (op.mtd != mtd) {
            continue;
        }
        seen2 = seen2 || op.op == op2;
        if (seen2 && op.op == op1) {
            return false;
        }
    }
    return true;
}

// One call of the driver program. The defaults describe a package write to NAND; type is 1 for
// NOR, 2 for NAND and 3 for eMMC. The tests use designated initialisers, which must name the
// fields in the order declared here, so moving a field breaks them.
struct Write {
    std::string op = "sub"; // sub: package path, image: single image
    std::string dev;
    uint32_t partSize = 0;
    int type = 2;
    uint32_t fileOff = 0;
    uint32_t fileLen = 0;
    uint32_t flashOff = 0;
    std::string file = kPkg;
    std::string drive = kDrive; // with options in front of the operation
};

// The single quotes around the two paths bring a path with a blank to the driver as one argument,
// which the refusal test relies on. The order of the words is the driver's argument order, with
// the operation first.
std::string DriveLine(const Write &w)
{
    return w.drive + " " + w.op + " '" + w.dev + "' '" + w.file + "' " + Hex(w.partSize) + " " +
           std::to_string(w.type) + " " + std::to_string(w.fileOff) + " " + std::to_string(w.fileLen) + " " +
           Hex(w.flashOff);
}

// The package path runs the flash applets from /tmp/busybox, the updater
// carried in the package; the pipeline puts it there.
scenario::RunResult RunWrite(scenario::Device &dev, const Write &w, const std::string &before = "")
{
    // The text in before is put directly in front of the cp, so it has to end with its own
    // separator, such as "&& ". As the steps are joined with &&, the driver does not start if the
    // copy fails.
    return dev.Sh(before + "cp " + scenario::Updater() + " /tmp/busybox && " + DriveLine(w), Timeout(120));
}

// Supplies a device and a package for one test. GoogleTest builds a new fixture object per test,
// so flash contents and simulator settings made in one test do not reach another; within a test
// they carry over from run to run.
class WriterDevice : public ::testing::Test {
protected:
    void SetUp() override
    {
        // 3 MiB is enough for the largest piece that a test reads back from it, 1 MiB starting at
        // offset 4096.
        pkg = PackageBytes(3 * kMiB);
        dev.File(kPkg, pkg);
    }
    // The writer picks its NAND command by the root file system named here, so the line has to be
    // in place before the driver runs.
    void Cmdline(const std::string &rootfs)
    {
        dev.Proc("cmdline", "console=ttyAMA0,115200 mem=128M root=/dev/mtdblock5 rootfstype=" + rootfs + "\n");
    }
    std::string Sub(uint32_t off, uint32_t len) const { return pkg.substr(off, len); }

    scenario::Device dev;
    std::string pkg;
};

// Keeps the order of the runs, so comparing the result with a one-element vector checks the
// arguments and also that the tool ran exactly once.
std::vector<std::string> Lines(const std::vector<scenario::ToolRun> &runs)
{
    std::vector<std::string> v;
    for (const auto &r : runs) {
        v.push_back(r.Line());
    }
    return v;
}

// ---- NAND (board 9) ----

TEST_F(WriterDevice, NandKernelFromPackageOnSquashfs)
{
    Cmdline("squashfs");
    Write w{.dev = "/dev/mtd4", .partSize = 0x800000, .fileOff = 4096, .fileLen = 200000, .flashOff = 0x16C0000};
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    // Erase first, over the whole partition, then the one nandwrite.
    auto erases = r.FlashOf(4, "erase");
    auto writes = r.FlashOf(4, "write");
    // One erase is recorded per block: 0x800000 / 0x20000 makes 64, which is the whole partition
    // although the image has just 200000 bytes.
    ASSERT_EQ(erases.size(), 0x800000u / 0x20000u);
    ASSERT_FALSE(writes.empty());
    EXPECT_TRUE(AllBefore(r.flash, 4, "erase", "write"));
    EXPECT_EQ(Lines(r.CommandsOf("nandwrite")),
              std::vector<std::string>{"/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 200000 -m " + kPkg});

    std::string part = dev.ReadPartition(4);
    // Comparing to a bool keeps a mismatch from printing 200000 binary bytes.
    EXPECT_TRUE(part.compare(0, 200000, Sub(4096, 200000)) == 0);
    // Everything behind the image still reads as erased flash, so nothing was written past
    // fileLen.
    EXPECT_EQ(part.find_first_not_of('\xff', 200000), std::string::npos);

    const std::string log = r.Kept("/var/log/update.log");
    // Matching from the "]" in front pins the text to the start of a log message, so the same
    // words in the middle of one would not count.
    EXPECT_NE(log.find("]Begin write flash, mtd:/dev/mtd4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]/tmp/busybox flash_eraseall /dev/mtd4\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]Write flash over.\n"), std::string::npos) << log;
    EXPECT_LT(log.find("flash_eraseall"), log.find("nandwrite"));
    // The command is reported and printed again.
    EXPECT_EQ(Count(r.out, "/tmp/busybox flash_eraseall /dev/mtd4\n"), 2u) << r.out;
    // Squashfs has no marker for the kernel, so none of the MTD_ names may appear in the output.
    EXPECT_EQ(r.out.find("MTD_"), std::string::npos) << r.out;
}

// Under yaffs2 the program partition is written with -o in place of -p. The offsets given in
// hexadecimal reach the tool in decimal: 0x10000 as 65536 and 0x40000 as 262144.
TEST_F(WriterDevice, NandProgramOnYaffs2UsesOobStyleAndMarker)
{
    Cmdline("yaffs2");
    Write w{.dev = "/dev/mtd5", .partSize = 0x5E80000, .fileOff = 0x10000, .fileLen = 0x40000,
            .flashOff = 0x2180000};
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.CommandsOf("nandwrite")),
              std::vector<std::string>{"/usr/sbin/nandwrite -o /dev/mtd5 -g 65536 -l 262144 -m " + kPkg});
    size_t marker = r.out.find("MTD_PROGRAM\n");
    ASSERT_NE(marker, std::string::npos) << r.out;
    // The marker has to be printed before the command, not after it.
    EXPECT_LT(marker, r.out.find("/usr/sbin/nandwrite"));
    EXPECT_EQ(r.Kept("/var/log/update.log").find("MTD_PROGRAM"), std::string::npos) << "printed only";
}

// The boot loader goes through a tool that takes no device argument, so the command line alone
// does not show where the data went. The test therefore reads partition 1 back. The erase before
// it still covers the partition, 0xC0000 / 0x20000 = 6 blocks.
TEST_F(WriterDevice, BareBoardWritesBootLoaderThroughMboot)
{
    Cmdline("ubifs ubi.mtd=5");
    Write w{.dev = "/dev/mtd1", .partSize = 0xC0000, .fileOff = 512, .fileLen = 0x30000, .flashOff = 0x2C0000};
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.FlashOf(1, "erase").size(), 0xC0000u / 0x20000u);
    EXPECT_TRUE(r.CommandsOf("nandwrite").empty());
    EXPECT_EQ(Lines(r.CommandsOf("nandwrite_mboot")),
              std::vector<std::string>{"/usr/sbin/nandwrite_mboot -g 512 -l 196608 -m " + kPkg});
    EXPECT_NE(r.out.find("MTD_BOOTLOAD\n"), std::string::npos) << r.out;
    EXPECT_EQ(dev.ReadFlash(1, 0, 0x30000), Sub(512, 0x30000));
}

TEST_F(WriterDevice, BareBoardWritesTvconfigVolume)
{
    Cmdline("ubifs ubi.mtd=5");
    Write w{.dev = "/dev/mtd9", .partSize = 0x80000, .fileOff = 777, .fileLen = 5000, .flashOff = 0x440000};
    // Board 9 has no tvconfig slot of its own. The option fills one with /dev/mtd9, and without it
    // the writer would not recognise the partition's role.
    w.drive = kDrive + " --slot 15=/dev/mtd9";
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.CommandsOf("ubiupdatevol")),
              std::vector<std::string>{"/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 777 -s 5000 " + kPkg});
    // The stored volume is compared as a whole, so both its 5000 bytes and its length have to be
    // right.
    EXPECT_EQ(dev.Store("ubi0_0"), Sub(777, 5000));
    EXPECT_NE(r.out.find("MTD_BOOTLOAD\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Write flash over.\nresult=0"), std::string::npos) << r.out;
}

// With /var/runtime mounted from a UBI volume, a configuration update removes the files in it and
// leaves the flash alone: no erase, no write and no closing "Write flash over.". The next test has
// no such mount and takes the erase path instead.
TEST_F(WriterDevice, ConfigOnUbiRuntimeOnlyEmptiesRuntime)
{
    Cmdline("squashfs");
    Write w{.dev = "/dev/mtd3", .partSize = 0x1000000, .fileOff = 0, .fileLen = 0x20000, .flashOff = 0x6C0000};
    // For tmpfs the source is a mere label, yet it is what /proc/mounts shows. Naming it ubi1_0
    // makes the directory look like the mounted UBI volume. The count of remaining files has to
    // happen in the same shell line, while that mount still exists.
    auto r = dev.Sh("mount -t tmpfs ubi1_0 /var/runtime && touch /var/runtime/a /var/runtime/b.sh && cp " +
                        scenario::Updater() + " /tmp/busybox && " + DriveLine(w) +
                        " && echo left=$(ls -A /var/runtime | wc -l)",
                    Timeout(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("rm -rf /var/runtime/*.\nresult=0\nleft=0\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.flash.empty());
    EXPECT_EQ(r.out.find("Write flash over."), std::string::npos);
}

TEST_F(WriterDevice, ConfigOnSquashfsIsErasedOnly)
{
    Cmdline("squashfs");
    // The partition gets known contents first; on flash that was already blank, the read of 0xff
    // bytes at the end would prove nothing.
    dev.WriteFlash(3, 0, std::string(0x800, 'c'));
    Write w{.dev = "/dev/mtd3", .partSize = 0x1000000, .fileOff = 0, .fileLen = 0x20000, .flashOff = 0x6C0000};
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // 0x1000000 / 0x20000 makes 128 blocks, the complete partition. The fileLen of 0x20000 has no
    // influence, as no data follows the erase.
    EXPECT_EQ(r.FlashOf(3, "erase").size(), 0x1000000u / 0x20000u);
    EXPECT_TRUE(r.FlashOf(3, "write").empty());
    EXPECT_TRUE(r.CommandsOf("nandwrite").empty());
    EXPECT_EQ(dev.ReadFlash(3, 0, 0x800), std::string(0x800, '\xff'));
    EXPECT_NE(r.out.find("Write flash over.\n"), std::string::npos);
}

// The simulated tool fails three times and then works, so there are four runs. Messages are
// numbered from 0, which makes [2] the last failure, and success has to follow it directly. The
// data is read back to show that the fourth run really wrote.
TEST_F(WriterDevice, NandWriteRetriesUntilItSucceeds)
{
    Cmdline("squashfs");
    dev.Conf("tool nandwrite fail 3");
    Write w{.dev = "/dev/mtd4", .partSize = 0x800000, .fileOff = 0, .fileLen = 0x20000, .flashOff = 0x16C0000};
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.CommandsOf("nandwrite").size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(r.out.find("NAND flash write failed[" + std::to_string(i) + "].\n"), std::string::npos) << i;
    }
    EXPECT_EQ(r.out.find("failed[3]"), std::string::npos);
    EXPECT_NE(r.out.find("NAND flash write failed[2].\nWrite flash over.\nresult=0"), std::string::npos) << r.out;
    EXPECT_EQ(dev.ReadFlash(4, 0, 0x20000), Sub(0, 0x20000));
}

TEST_F(WriterDevice, NandWriteGivesUpAfterTenRuns)
{
    Cmdline("squashfs");
    // Twenty failures are more than the writer tries, so the end after ten runs comes from its own
    // limit and not from the tool recovering.
    dev.Conf("tool nandwrite fail 20");
    Write w{.dev = "/dev/mtd4", .partSize = 0x800000, .fileOff = 0, .fileLen = 0x20000, .flashOff = 0x16C0000};
    auto r = RunWrite(dev, w);
    // The driver prints the writer's value as result=-1 and itself exits with status 1, so the
    // tests check the two separately.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.CommandsOf("nandwrite").size(), 10u);
    EXPECT_EQ(Count(r.out, "NAND flash write failed["), 10u) << r.out;
    EXPECT_NE(r.out.find("NAND flash write failed[9].\nNAND flash write final failed.\nresult=-1\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Write flash over."), std::string::npos);
    EXPECT_EQ(Count(r.Kept("/var/log/update.log"), "NAND flash write failed["), 10u);
}

// An erase that fails is not tried again, unlike a write. The fault at 0x40000, the third block,
// strikes once, so a second attempt would have gone through. The result is the failed command's 1
// and not the -1 of exhausted retries, and nothing is written afterwards.
TEST_F(WriterDevice, NandEraseFailureReturnsTheRunnersResult)
{
    Cmdline("squashfs");
    dev.Conf("fault 4 0x40000 erase times 1");
    Write w{.dev = "/dev/mtd4", .partSize = 0x800000, .fileOff = 0, .fileLen = 0x20000, .flashOff = 0x16C0000};
    auto r = RunWrite(dev, w);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Erase flash failed.\nresult=1\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("err="), std::string::npos) << "logged only";
    EXPECT_NE(r.Kept("/var/log/update.log").find("]Erase flash failed, err=1\n"), std::string::npos);
    EXPECT_TRUE(r.CommandsOf("nandwrite").empty());
    EXPECT_TRUE(r.FlashOf(4, "write").empty());
}

// A single image starts at file offset 0 and is erased with the board's /bin/busybox, so this path
// works without the package's updater in /tmp. The write uses -o here too, but no marker is
// printed.
TEST_F(WriterDevice, SingleImageNandUsesTheBoardBusybox)
{
    dev.File("/pkg/program.img", Sub(0, 0x40000));
    Write w{.op = "image", .dev = "/dev/mtd5", .partSize = 0x5E80000, .fileOff = 0, .fileLen = 0x40000,
            .flashOff = 0x2180000, .file = "/pkg/program.img"};
    auto r = dev.Sh(DriveLine(w), Timeout(120)); // no /tmp/busybox in this path
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.CommandsOf("/bin/busybox")), std::vector<std::string>{"/bin/busybox flash_eraseall /dev/mtd5"});
    EXPECT_EQ(Lines(r.CommandsOf("nandwrite")),
              std::vector<std::string>{"/usr/sbin/nandwrite -o /dev/mtd5 -g 0 -l 262144 -m /pkg/program.img"});
    EXPECT_EQ(r.out.find("MTD_PROGRAM"), std::string::npos);
    EXPECT_EQ(dev.ReadFlash(5, 0, 0x40000), Sub(0, 0x40000));
}

// ---- NOR (flash type 1), board 9 roles on a NOR chip whose mtd0 is the chip ----

class NorDevice : public WriterDevice {
protected:
    // The base set-up comes first, because the settings go to the device and package it prepares.
    // mtd0 spans the chip and overlaps the others, so each partition byte has a second address:
    // the start of mtd4 is also offset 0x1C0000 of mtd0. The tests use that to tell a write
    // through the chip from one through the partition.
    void SetUp() override
    {
        WriterDevice::SetUp();
        dev.Conf("flash nor");
        dev.Conf("erasesize 0x10000");
        dev.Conf("chipsize 0x2000000");
        dev.Conf("mtd 0 0x0 0x2000000 chip");
        dev.Conf("mtd 1 0x40000 0x40000 uboot");
        dev.Conf("mtd 2 0x80000 0x40000 env");
        dev.Conf("mtd 3 0xC0000 0x100000 config");
        dev.Conf("mtd 4 0x1C0000 0x400000 kernel");
        dev.Conf("mtd 5 0x5C0000 0x1A00000 program");
    }
};

TEST_F(NorDevice, PackageWritesGoThroughTheChipAtTheFlashOffset)
{
    // The second case is deliberately uneven: it starts at byte 100 of the package, and its
    // 0x10001 bytes run one byte into a second 64 KiB erase block. An image cut or rounded to
    // blocks would fail the comparison.
    struct {
        int mtd;
        uint32_t partSize, fileOff, fileLen, flashOff;
    } const cases[] = {{4, 0x400000, 8192, 0x18000, 0x1C0000}, {1, 0x40000, 100, 0x10001, 0x40000}};
    for (const auto &c : cases) {
        Write w{.dev = "/dev/mtd" + std::to_string(c.mtd), .partSize = c.partSize, .type = 1, .fileOff = c.fileOff,
                .fileLen = c.fileLen, .flashOff = c.flashOff};
        auto r = RunWrite(dev, w);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string cmd = "/tmp/busybox flashcp -g " + std::to_string(c.fileOff) + " -l " +
                                std::to_string(c.fileLen) + " -o " + std::to_string(c.flashOff) + " " + kPkg +
                                " /dev/mtd0";
        EXPECT_EQ(Count(r.out, cmd + "\n"), 2u) << r.out;
        auto writes = r.FlashOf(0, "write");
        ASSERT_FALSE(writes.empty());
        // The write is recorded on mtd0 at the partition's chip offset, while the partition's own
        // device sees none. A writer that used /dev/mtd4 with the same offset would land in the
        // wrong place.
        EXPECT_EQ(writes.front().offset, c.flashOff);
        EXPECT_TRUE(r.FlashOf(c.mtd, "write").empty());
        EXPECT_EQ(dev.ReadFlash(0, c.flashOff, c.fileLen), Sub(c.fileOff, c.fileLen));
        EXPECT_NE(r.out.find("Write flash over.\nresult=0"), std::string::npos);
    }
}

// On NOR too, the configuration partition is erased and gets no new data: 0x100000 / 0x10000 = 16
// blocks, and no write on the partition or on the chip device.
TEST_F(NorDevice, ConfigurationIsOnlyErased)
{
    Write w{.dev = "/dev/mtd3", .partSize = 0x100000, .type = 1, .fileOff = 0, .fileLen = 0x10000,
            .flashOff = 0xC0000};
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("/tmp/busybox flash_eraseall /dev/mtd3\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.FlashOf(3, "erase").size(), 0x100000u / 0x10000u);
    EXPECT_TRUE(r.FlashOf(3, "write").empty());
    EXPECT_TRUE(r.FlashOf(0, "write").empty());
}

TEST_F(NorDevice, TenFailedRunsGiveUp)
{
    // flashcp finds no updater at /tmp/busybox: every run fails to start.
    Write w{.dev = "/dev/mtd4", .partSize = 0x400000, .type = 1, .fileOff = 0, .fileLen = 0x1000,
            .flashOff = 0x1C0000};
    // The driver line is run without RunWrite, which would have copied the updater to
    // /tmp/busybox.
    auto r = dev.Sh(DriveLine(w), Timeout(60));
    EXPECT_EQ(r.status, 1);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NE(r.out.find("NOR flash write failed[" + std::to_string(i) + "] error [1]\n"), std::string::npos)
            << i << r.out;
    }
    EXPECT_NE(r.out.find("NOR flash write failed[9] error [1]\nNOR flash write final failed.\nresult=-1"),
              std::string::npos);
}

// A single image goes to the partition's own device, yet at the partition's
// offset in the chip: inside a partition larger than that offset the image
// lands that far into it; in any other the erase runs off its end.
TEST_F(NorDevice, SingleImageGoesToThePartitionAtItsChipOffset)
{
    const std::string image = Sub(0, 0x1000);
    dev.File("/pkg/image.bin", image);
    Write kernel{.op = "image", .dev = "/dev/mtd4", .partSize = 0x400000, .type = 1, .fileOff = 0, .fileLen = 0x1000,
                 .flashOff = 0x1C0000, .file = "/pkg/image.bin"};
    const std::string start = dev.ReadFlash(4, 0, 0x1000);
    auto r = dev.Sh(DriveLine(kernel), Timeout(120));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Lines(r.CommandsOf("/bin/busybox")),
              std::vector<std::string>{"/bin/busybox flashcp -g 0 -l 4096 -o 1835008 /pkg/image.bin /dev/mtd4"});
    EXPECT_EQ(dev.ReadFlash(4, 0x1C0000, image.size()), image);
    EXPECT_EQ(dev.ReadFlash(4, 0, 0x1000), start) << "the partition's start";
    EXPECT_TRUE(r.FlashOf(0, "write").empty());

    Write uboot{.op = "image", .dev = "/dev/mtd1", .partSize = 0x40000, .type = 1, .fileOff = 0, .fileLen = 0x1000,
                .flashOff = 0x40000, .file = "/pkg/image.bin"};
    r = dev.Sh(DriveLine(uboot), Timeout(120));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.CommandsOf("/bin/busybox").size(), 10u);
    EXPECT_NE(r.out.find("NOR flash write final failed.\nresult=-1"), std::string::npos) << r.out;
    EXPECT_TRUE(r.FlashOf(1, "write").empty());
}

// The chip starts out locked, and a single unlock from 0 over 0x2000000 bytes has to cover it
// through mtd0. Unlocking partition by partition would leave gaps, such as the first 0x40000
// bytes, which belong to no partition here.
TEST_F(NorDevice, UnlockCoversTheWholeChip)
{
    dev.Conf("lock all");
    auto r = dev.Run({kDrive, "--type", "1", "unlock"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto unlocks = r.FlashOf(0, "unlock");
    ASSERT_EQ(unlocks.size(), 1u);
    EXPECT_EQ(unlocks[0].offset, 0u);
    EXPECT_EQ(unlocks[0].length, 0x2000000u);
    EXPECT_EQ(r.out, "unlock flash success!\nresult=0\n");
}

// Without a --type option the driver stays with the NAND flash of board 9, where the unlock step
// returns 0 and prints nothing of its own.
TEST(PrepareDevice, UnlockTouchesNothingOnNand)
{
    scenario::Device dev;
    auto r = dev.Run({kDrive, "unlock"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.flash.empty());
    EXPECT_EQ(r.out, "result=0\n");
}

// ---- eMMC (flash type 3) ----

TEST_F(WriterDevice, EmmcCopiesThePartitionSizeInWholeMiB)
{
    struct {
        uint32_t partSize;
        uint32_t copied;
    } const cases[] = {{0xFFFFF, 0}, {0x1FFFFF, kMiB}};
    // dd writes the NAND stand-in without erasing: it must be erased already.
    dev.EraseFlash(4);
    for (const auto &c : cases) {
        Write w{.dev = "/dev/mtd4", .partSize = c.partSize, .type = 3, .fileOff = 4096, .fileLen = 1000,
                .flashOff = 0x16C0000};
        auto r = RunWrite(dev, w);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string cmd = "dd if='" + kPkg + "' of='/dev/mtd4' bs=1M count=" +
                                std::to_string(c.partSize / kMiB) + " skip=4096 iflag=skip_bytes";
        EXPECT_NE(r.out.find("update CMD :" + cmd + "\n"), std::string::npos) << r.out;
        uint64_t written = 0;
        for (const auto &op : r.FlashOf(4, "write")) {
            written += op.length;
        }
        EXPECT_EQ(written, c.copied) << c.partSize;
        if (c.copied != 0) {
            EXPECT_EQ(dev.ReadFlash(4, 0, c.copied), Sub(4096, c.copied));
        }
        EXPECT_NE(r.out.find("Write flash over.\nresult=0"), std::string::npos);
        EXPECT_EQ(scenario::ReadFile(dev.Dir() + "/log/drop_caches"), "1\n");
    }
}

// For this role the writer first asks for the device by the image name mdc.bin. The first run has
// no such entry and continues with the device it was given, which is not a failure. Once the entry
// names /dev/mtd7, the second run writes there, although the argument still says /dev/mtd6.
TEST_F(WriterDevice, EmmcPartInfoFallsBackToItsOwnDevice)
{
    Write w{.dev = "/dev/mtd6", .partSize = 0xC0000, .type = 3, .fileOff = 0, .fileLen = 10, .flashOff = 0};
    // The option gives /dev/mtd6 the role that triggers the lookup.
    w.drive = kDrive + " --slot 18=/dev/mtd6";
    auto r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update CMD :dd if='" + kPkg + "' of='/dev/mtd6' bs=1M count=0"), std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("part info failed"), std::string::npos) << "logged only";
    EXPECT_NE(r.Kept("/var/log/update.log").find("]get mdc.bin part info failed ! iRet = -1\n"), std::string::npos);

    dev.Conf("hal mdc.bin /dev/mtd7");
    r = RunWrite(dev, w);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update part info! begin write to /dev/mtd7\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("of='/dev/mtd7'"), std::string::npos) << r.out;
}

// The source file does not exist, so the copy fails. The message names the target device, the
// result is -1, and the cache is not dropped, since that step follows a copy that worked.
TEST_F(WriterDevice, EmmcFailureNamesTheDevice)
{
    Write w{.dev = "/dev/mtd4", .partSize = 0x100000, .type = 3, .fileOff = 0, .fileLen = 10,
            .flashOff = 0x16C0000, .file = "/pkg/missing.bin"};
    auto r = RunWrite(dev, w);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("update /dev/mtd4 failed!\nresult=-1\n"), std::string::npos) << r.out;
    EXPECT_EQ(scenario::ReadFile(dev.Dir() + "/log/drop_caches"), "");
}

TEST_F(WriterDevice, EmmcSingleImageUsesDdForImagesAndMmcwriteForTheRest)
{
    dev.File("/pkg/uImage", Sub(0, 0x100000));
    dev.EraseFlash(4);  // written by dd without an erase
    Write kernel{.op = "image", .dev = "/dev/mtd4", .partSize = 0x100000, .type = 3, .fileLen = 0x100000,
                 .flashOff = 0x16C0000, .file = "/pkg/uImage"};
    auto r = dev.Sh(DriveLine(kernel));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update CMD is dd if='/pkg/uImage' of='/dev/mtd4' bs=1M count=1 skip=0 iflag=skip_bytes\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(dev.ReadFlash(4, 0, 0x100000), Sub(0, 0x100000));

    // Slot 9 has none of the four image roles: the board's mmcwrite, from RAM.
    Write other{.op = "image", .dev = "/dev/mtd7", .partSize = 0x80000, .type = 3, .fileOff = 16, .fileLen = 4096,
                .flashOff = 0x1EC0000, .file = "/pkg/uImage"};
    r = dev.Sh("mkdir -p /var/cmdtmp && cp /usr/bin/mmcwrite /var/cmdtmp/ && " + DriveLine(other));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("update CMD is /var/cmdtmp/mmcwrite '/pkg/uImage' 0x10 0x1000 0x1ec0000 0x80000\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(Lines(r.CommandsOf("mmcwrite")),
              std::vector<std::string>{"/var/cmdtmp/mmcwrite /pkg/uImage 0x10 0x1000 0x1ec0000 0x80000"});
    EXPECT_NE(r.out.find("Write flash over.\nresult=0"), std::string::npos) << r.out;
}

// On eMMC both the package path and the single-image path treat the configuration partition as a
// directory to empty. The subdirectory shows that the removal is recursive. Unlike the UBI case
// above, "Write flash over." does appear.
TEST_F(WriterDevice, EmmcConfigurationEmptiesRuntime)
{
    for (const char *op : {"sub", "image"}) {
        Write w{.op = op, .dev = "/dev/mtd3", .partSize = 0x1000000, .type = 3, .fileLen = 0x1000,
                .flashOff = 0x6C0000};
        auto r = RunWrite(dev, w, "echo x >/var/runtime/a && mkdir -p /var/runtime/d && ");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("rm -rf /var/runtime/*\n"), std::string::npos) << r.out;
        // Counted from outside after the device has ended, so the files are gone from the
        // persistent directory and not just hidden in the running system.
        EXPECT_EQ(RuntimeEntries(dev), 0u) << op;
        EXPECT_TRUE(r.flash.empty()) << op;
        EXPECT_NE(r.out.find("Write flash over.\nresult=0"), std::string::npos) << r.out;
    }
}

// ---- Refusals ----

TEST_F(WriterDevice, PathWithBlankIsRefusedBeforeAnythingRuns)
{
    // The refusal has to come before the first erase: an erased partition whose write is then
    // refused would be lost. All six combinations of path and flash type therefore leave both the
    // flash record and the command record empty.
    Cmdline("squashfs");
    dev.File("/pkg/my pkg.bin", pkg);
    for (const char *op : {"sub", "image"}) {
        for (int type : {1, 2, 3}) {
            Write w{.op = op, .dev = "/dev/mtd4", .partSize = 0x800000, .type = type, .fileLen = 0x20000,
                    .flashOff = 0x16C0000, .file = "/pkg/my pkg.bin"};
            auto r = RunWrite(dev, w);
            EXPECT_EQ(r.status, 1) << op << type;
            EXPECT_EQ(r.out, "result=-1\n") << op << type;
            EXPECT_TRUE(r.flash.empty()) << op << type;
            EXPECT_TRUE(r.commands.empty()) << op << type;
        }
    }
    // A tab in the device name counts as a blank too, so the check covers both paths and not just
    // the file's.
    Write w{.dev = "/dev/mtd4\t", .partSize = 0x800000, .fileLen = 0x20000};
    auto r = RunWrite(dev, w);
    EXPECT_EQ(r.out, "result=-1\n");
}

// ---- Update preparation ----

TEST(PrepareDevice, CopyToolsRefusesWithoutLoaderListing)
{
    scenario::Device dev;
    // The empty tmpfs hides the directory in which the loader is looked up. The commands after the
    // driver are joined with semicolons so that they run despite its failure. They show that it
    // stopped before creating /var/cmdtmp, and the empty log shows that no step was recorded.
    auto r = dev.Sh("mount -t tmpfs none /lib/arm-linux-gnueabihf && " + kDrive +
                    " copytools; ls -d /var/cmdtmp 2>&1; grep -c ' /bin/busybox ' /proc/mounts");
    EXPECT_NE(r.out.find("result=-1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("No such file"), std::string::npos) << r.out;
    EXPECT_EQ(r.Kept("/var/log/update.log"), "");
}

// Follows the preparation to its end: the tools and libraries are copied to /var/cmdtmp, the
// copies are bound over the originals, and old .ko and .sh files leave /var/runtime. The loader is
// listed in one directory and copied from /lib, so the test places a file of that name in both.
TEST(PrepareDevice, CopyToolsCopiesAndBinds)
{
    scenario::Device dev;
    // The loader is named by the last field of its listing line, whatever
    // the date format puts before it (a file older than half a year shows
    // its year; the seventh field is the day).
    auto r = dev.Sh("mount -t tmpfs none /lib/arm-linux-gnueabihf && "
                    "touch -d 2020-01-07 /lib/arm-linux-gnueabihf/ld-2.36.so && echo loader >/lib/ld-2.36.so && "
                    "echo libc >/lib/libc-2.36.so && echo crypt >/lib/libcrypt.so.1 && touch /var/runtime/old.ko /var/runtime/old.sh && " +
                    kDrive + " copytools && cat /proc/mounts && ls /var/cmdtmp /var/runtime && "
                    "echo loader-copy=$(cat /var/cmdtmp/ld-2.36.so) && "
                    "echo busybox-binds=$(grep -c \" $(readlink -f /bin/busybox) \" /proc/mounts)");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("result=0\n"), std::string::npos);
    EXPECT_NE(r.out.find("busybox-binds=1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("loader-copy=loader\n"), std::string::npos) << r.out;
    // The blank at the end of each name matches the field separator in /proc/mounts. The same
    // names in the ls output end with a line break and would not satisfy the check.
    for (const char *target : {"lib/libc-2.36.so ", "lib/libcrypt.so.1 ", "lib/ld-2.36.so "}) {
        EXPECT_NE(r.out.find(target), std::string::npos) << target << r.out;
    }
    EXPECT_NE(r.out.find("mmcwrite"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("old.ko"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("old.sh"), std::string::npos) << r.out;
    // What the board keeps to run from while its own files are replaced.
    EXPECT_NE(r.out.find("/var/cmdtmp:\nbusybox\nld-2.36.so\nlibc-2.36.so\nlibcrypt.so.1\nmmcwrite\nsbin\n"), std::string::npos)
        << r.out;
    // The commands append their own output to the log: none about /lib.
    EXPECT_EQ(r.Kept("/var/log/update.log").find("/lib"), std::string::npos) << r.Kept("/var/log/update.log");
}

// The board's own /lib, untouched: the C library's names are there, so
// every bind of the tool copy finds its mount point.
TEST(PrepareDevice, CopyToolsBindsTheBoardsOwnLibraries)
{
    scenario::Device dev;
    auto r = dev.Sh(kDrive + " copytools && grep -c ' /usr/lib/lib\\(c-[0-9.]*so\\|crypt\\.so\\.1\\) ' /proc/mounts");
    // The count of 2 stands for one mount on the C library and one on libcrypt.so.1. An exact
    // match of the output also rules out any message printed in between.
    EXPECT_EQ(r.out, "result=0\n2\n") << r.err;
    EXPECT_EQ(r.err.find("mount point"), std::string::npos) << r.err;
}

TEST(PrepareDevice, CopyModel)
{
    scenario::Device dev;
    // The two files have different contents, so the output shows that both arrived and that
    // neither was copied over the other. /var/fs_disk is made first, while the model directory
    // below it is left to the driver.
    auto r = dev.Sh("mkdir -p /var/fs_disk && echo m1 >/usr/bin/KelvaM1 && echo m2 >/usr/bin/KelvaM2 && " + kDrive +
                    " copymodel && cat /var/fs_disk/model/KelvaM1 /var/fs_disk/model/KelvaM2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "result=0\nm1\nm2\n");
}

TEST(PrepareDevice, StopServicesRunsItsCommandsOnEveryCall)
{
    scenario::Device dev;
    // A copy of sleep under another name gives pidof a process to find. Waiting until it runs
    // matters: if the driver came first, "daemon-gone" could be printed without anything having
    // been stopped.
    auto r = dev.Sh("cp /bin/sleep /tmp/daemon && /tmp/daemon 100 & " + ShWaitFor("pidof daemon >/dev/null", "the daemon") + kDrive +
                        " stopservices 2; pidof daemon || echo daemon-gone",
                    Timeout(60));
    EXPECT_NE(r.out.find("result=0\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("daemon-gone"), std::string::npos) << r.out;
    // The argument 2 makes the driver call the function twice. Finding each command twice shows
    // that a second call repeats the work and does not return early because the first one has been
    // made.
    EXPECT_EQ(Lines(r.CommandsOf("mt")),
              (std::vector<std::string>{"mt boardagent set smart stop", "mt boardagent set smart stop"}));
    EXPECT_EQ(r.CommandsOf("pg_ctl").size(), 2u);
}

} // namespace
