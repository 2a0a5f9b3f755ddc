// Self-tests of the simulated device: flash semantics through the device's
// real programs, board files, recording.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scenario.h"

using scenario::Device;
using scenario::RunResult;

namespace {

// Each test builds a Device of its own, adjusts its board description with configuration lines,
// and then boots it one or more times to run shell commands or probe steps. Probe turns a list of
// steps into one shell script and hands back the printed lines, so results are matched to steps by
// index and a step sees what the earlier ones did to the flash. Flash contents, bad blocks and
// fault counts stay with the Device from boot to boot, while locks start afresh. Some tests also
// read the flash back through the Device, or check the flash operations and trace that a run
// recorded.
const std::string kProbe = MTD_PROBE_BIN;

// Runs probe steps in one boot; returns one output line per step.
std::vector<std::string> Probe(Device &dev, const std::vector<std::string> &steps, RunResult *res = nullptr)
{
    // Steps are joined by newlines, not by &&, so a step that reports an error does not stop the
    // ones after it. The shell splits each step into the probe's arguments.
    std::string script;
    for (const std::string &s : steps) {
        script += kProbe + " " + s + "\n";
    }
    RunResult r = dev.Sh(script);
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // For a last line without a newline, nl is npos: the length is then larger than what is
        // left, substr takes the rest, and the next line ends the loop.
        lines.push_back(r.out.substr(at, nl - at));
        at = nl == std::string::npos ? r.out.size() : nl + 1;
    }
    // A step that printed nothing, or two lines, would shift every later index, so the count is
    // checked here. ASSERT is not possible in a function that returns a value.
    EXPECT_EQ(lines.size(), steps.size()) << r.out << r.err;
    if (res != nullptr) {
        *res = r;
    }
    return lines;
}

// Partitions overlap on purpose of the layout: mtd0 is the whole 4 MiB chip, mtd1 its first 256
// KiB and mtd2 the rest (0x40000 + 0x3c0000 = 0x400000). Offset 0x3 of mtd2 is therefore 0x40003
// of mtd0.
void NorBoard(Device &dev)
{
    dev.ResetConf("flash nor\nerasesize 0x10000\nchipsize 0x400000\n"
                  "mtd 0 0x0 0x400000 chip\nmtd 1 0x0 0x40000 boot\nmtd 2 0x40000 0x3c0000 rest\n");
}

}  // namespace

TEST(DeviceBoard, Board9MtdInfoAndProcMtd)
{
    Device dev;
    std::vector<std::string> got = Probe(dev, {"info /dev/mtd4", "info /dev/mtd5", "stat /dev/mtd4"});
    EXPECT_EQ(got[0], "type=4 flags=0x400 size=0x800000 erasesize=0x20000 writesize=0x800 oobsize=64");
    EXPECT_EQ(got[1], "type=4 flags=0x400 size=0x5e80000 erasesize=0x20000 writesize=0x800 oobsize=64");
    // MTD character devices have major 90 and two minors per partition, the odd one read-only, so
    // mtd4 is minor 8.
    EXPECT_EQ(got[2], "char 90:8");
    RunResult r = dev.Sh("grep mtd4 /proc/mtd; cat /proc/board_type; ls -l /dev/mtd4 | cut -c1");
    EXPECT_EQ(r.out, "mtd4: 00800000 00020000 \"kernel\"\nNVR-B9\nc\n");
}

TEST(DeviceFlash, NandPageRules)
{
    Device dev;
    // The steps share one boot and depend on their order: only the first fill programs anything,
    // and each later write must be refused without changing a byte.
    std::vector<std::string> got = Probe(dev, {
        "erase /dev/mtd4 0x0 0x20000",
        "fill /dev/mtd4 0x0 2048 0x5a",        // erased page: ok
        "fill /dev/mtd4 0x0 2048 0x00",        // programmed again: refused
        "fill /dev/mtd4 0x800 100 0x00",       // partial page
        "fill /dev/mtd4 0x804 2048 0x00",      // unaligned offset
        "write /dev/mtd4 0x800000 00",         // past the end
        "erase /dev/mtd4 0x100 0x20000",       // unaligned erase
        "erase /dev/mtd4 0x7e0000 0x40000",    // erase past the end
        "seek /dev/mtd4 0x800000",             // the end itself is a valid position
        "seek /dev/mtd4 0x800001",
        "read /dev/mtd4 0x7fe 4",
    });
    EXPECT_EQ(got[0], "ok");
    EXPECT_EQ(got[1], "ok");
    EXPECT_EQ(got[2], "error EIO");
    EXPECT_EQ(got[3], "error EINVAL");
    EXPECT_EQ(got[4], "error EINVAL");
    EXPECT_EQ(got[5], "error ENOSPC");
    EXPECT_EQ(got[6], "error EINVAL");
    // 0x7e0000 + 0x40000 is 0x820000, one block beyond the 0x800000 partition, though the start is
    // aligned and valid.
    EXPECT_EQ(got[7], "error EINVAL");
    EXPECT_EQ(got[8], "8388608");
    EXPECT_EQ(got[9], "error EINVAL");
    // The read crosses a page border: 0x7fe and 0x7ff hold the fill, 0x800 and 0x801 are still
    // erased, since the partial and the unaligned write left nothing behind.
    EXPECT_EQ(got[10], "5a5affff");
    // The page still holds 0x5a, so the refused second fill with 0x00 did not clear bits.
    EXPECT_EQ(dev.ReadFlash(4, 0, 2049), std::string(2048, '\x5a') + "\xff");
}

TEST(DeviceFlash, NorWritesAndOldBits)
{
    Device dev;
    NorBoard(dev);
    std::vector<std::string> got = Probe(dev, {
        "info /dev/mtd0",
        "write /dev/mtd2 0x3 f0f0",
        "write /dev/mtd2 0x3 3cff",   // can only clear bits
        "read /dev/mtd2 0x2 4",
        "read /dev/mtd0 0x40002 4",   // the same bytes through the whole-chip node
        "erase /dev/mtd2 0x0 0x10000",
        "read /dev/mtd2 0x3 2",
        "bad /dev/mtd2 0x0",
    });
    EXPECT_EQ(got[0], "type=3 flags=0xc00 size=0x400000 erasesize=0x10000 writesize=0x1 oobsize=0");
    EXPECT_EQ(got[1], "ok");
    EXPECT_EQ(got[2], "ok");
    // The second write is ANDed with what is there: 0xf0 & 0x3c = 0x30 and 0xf0 & 0xff = 0xf0. The
    // bytes on either side, at 0x2 and 0x5, stay erased.
    EXPECT_EQ(got[3], "ff30f0ff");
    EXPECT_EQ(got[4], "ff30f0ff");
    EXPECT_EQ(got[5], "ok");
    EXPECT_EQ(got[6], "ffff");
    EXPECT_EQ(got[7], "0");
}

TEST(DeviceFlash, NorLocking)
{
    Device dev;
    NorBoard(dev);
    dev.Conf("lock all");
    // Locks belong to the chip, not to a partition: mtd1 starts at offset 0, so the block locked
    // through it at 0x10000 is reported locked at the same offset of mtd0. The last unlock is
    // refused because its range ends one byte past the 4 MiB chip.
    std::vector<std::string> got = Probe(dev, {
        "islocked /dev/mtd0 0x0 0x10000",
        "erase /dev/mtd0 0x0 0x10000",
        "write /dev/mtd0 0x0 00",
        "unlock /dev/mtd0 0x0 0x400000",
        "islocked /dev/mtd0 0x0 0x400000",
        "erase /dev/mtd0 0x0 0x10000",
        "lock /dev/mtd1 0x10000 0x10000",
        "islocked /dev/mtd0 0x10000 0x10000",
        "unlock /dev/mtd0 0x0 0x400001",
    });
    EXPECT_EQ(got, (std::vector<std::string>{"1", "error EROFS", "error EROFS", "ok", "0", "ok", "ok", "1",
                                             "error EINVAL"}));
    // Locks are the chip's power-up state: the next boot starts locked again.
    EXPECT_EQ(Probe(dev, {"islocked /dev/mtd0 0x0 0x10000"})[0], "1");
}

TEST(DeviceFlash, NandHasNoLockingAndNorMayLackBadBlockQuery)
{
    Device dev;
    EXPECT_EQ(Probe(dev, {"unlock /dev/mtd4 0x0 0x800000"})[0], "error EOPNOTSUPP");
    // The same Device changes from NAND to NOR here, and the next Probe boots with the new layout.
    NorBoard(dev);
    dev.Conf("badquery unsupported");
    EXPECT_EQ(Probe(dev, {"bad /dev/mtd0 0x0"})[0], "error EOPNOTSUPP");
}

TEST(DeviceFlash, BadBlocksRefuseEraseAndWrite)
{
    Device dev;
    // With 0x20000 blocks, this marks 0x40000 to 0x5ffff of mtd4. The erase of 0x0 to 0x7ffff
    // below covers four blocks and meets it as the third.
    dev.Conf("bad 4 0x40000");
    std::vector<std::string> got = Probe(dev, {
        "bad /dev/mtd4 0x40000",
        "bad /dev/mtd4 0x5ffff",      // any offset inside the block
        "bad /dev/mtd4 0x20000",
        "erase /dev/mtd4 0x40000 0x20000",
        "fill /dev/mtd4 0x40000 2048 0",
        "erase /dev/mtd4 0x0 0x80000",  // stops at the bad block
        "markbad /dev/mtd4 0x0",
        "bad /dev/mtd4 0x0",
        "bad /dev/mtd4 0x800000",
    });
    EXPECT_EQ(got, (std::vector<std::string>{"1", "1", "0", "error EIO", "error EIO", "error EIO", "ok", "1",
                                             "error EINVAL"}));
    // The mark set by the probe inside the device is also seen from the test's side once the boot
    // is over.
    EXPECT_TRUE(dev.IsBad(4, 0));
}

TEST(DeviceFlash, InjectedFaultsCountAcrossProcessesAndBoots)
{
    Device dev;
    // This rule lets the first erase pass and fails the second, which also turns the block bad.
    // The next rule fails the first two writes and lets the third pass. Each step is a process of
    // its own, so the counts cannot live in the probe.
    dev.Conf("fault 4 0x20000 erase nth 2 grow");
    dev.Conf("fault 4 0x60000 write times 2");
    std::vector<std::string> got = Probe(dev, {
        "erase /dev/mtd4 0x20000 0x20000",
        "erase /dev/mtd4 0x20000 0x20000",  // the second erase fails, the block goes bad
        "bad /dev/mtd4 0x20000",
        "fill /dev/mtd4 0x60000 2048 1",
        "fill /dev/mtd4 0x60000 2048 1",
        "fill /dev/mtd4 0x60000 2048 1",
    });
    // The last fill goes to the same page as the two failed ones and succeeds, so an injected
    // write failure leaves the page unprogrammed.
    EXPECT_EQ(got, (std::vector<std::string>{"ok", "error EIO", "1", "error EIO", "error EIO", "ok"}));
    // The grown bad block stays bad on the next boot.
    EXPECT_EQ(Probe(dev, {"bad /dev/mtd4 0x20000", "erase /dev/mtd4 0x20000 0x20000"}),
              (std::vector<std::string>{"1", "error EIO"}));
}

TEST(DeviceFlash, RealToolsGoThroughTheFlashRules)
{
    // The flash must start blank, as dd writes without erasing first.
    Device dev(scenario::Flash::blank);
    // dd and cat write whole pages; a second copy hits programmed pages.
    RunResult r = dev.Sh("head -c 4096 /dev/zero | tr '\\0' 'A' > /tmp/a; "
                         "dd if=/tmp/a of=/dev/mtd4 bs=2048 2>/dev/null && echo dd-ok; "
                         "cat /tmp/a > /dev/mtd4 || echo cat-refused; "
                         "head -c 8 /dev/mtd4; echo; dd if=/dev/mtd4 bs=1 skip=4095 count=2 2>/dev/null | od -An -tx1; "
                         "busybox dd if=/tmp/a of=/dev/mtd4 bs=2048 seek=2 2>/dev/null && echo busybox-ok");
    // Offset 4095 is the last byte dd wrote (0x41) and 4096 is still 0xff, so the refused cat
    // added nothing. The busybox dd then starts there: seek=2 at 2048 bytes a block is 4096.
    EXPECT_EQ(r.out, "dd-ok\ncat-refused\nAAAAAAAA\n 41 ff\nbusybox-ok\n");
    EXPECT_EQ(dev.ReadFlash(4, 4096, 4097), std::string(4096, 'A') + "\xff");
    std::vector<scenario::FlashOp> writes = r.FlashOf(4, "write");
    // Stops the test before the indexing below if too few writes were recorded.
    ASSERT_GE(writes.size(), 3u);
    EXPECT_EQ(writes[0].comm, "dd");
    EXPECT_EQ(writes[0].offset, 0u);
    EXPECT_EQ(writes[0].length, 2048u);
    EXPECT_EQ(writes[0].result, "ok");
}

TEST(DeviceFlash, StdioAndKernelCopies)
{
    Device dev(scenario::Flash::blank);
    dev.File("/data/blob", std::string(4096, 'x'));
    // The fwrite argument is hex: 4096 digits make 2048 bytes of 0xaa, exactly one page. The two
    // bytes read back therefore print as "aaaa".
    std::vector<std::string> got = Probe(dev, {
        "fwrite /dev/mtd4 0x0 " + std::string(4096, 'a'),  // through a FILE stream
        "read /dev/mtd4 0x0 2",
        "sendfile /dev/mtd4 /data/blob",
        "copy /dev/mtd4 /data/blob",
        "rawopen /dev/mtd4",  // past the emulation: the node itself fails
    });
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "ok");
    EXPECT_EQ(got[1], "aaaa");
    EXPECT_EQ(got[2], "error EINVAL");
    EXPECT_EQ(got[3], "error EINVAL");
    // A refusal with an errno, not a crash and not some device of the host.
    EXPECT_EQ(got[4].rfind("error E", 0), 0u) << got[4];
}

TEST(DeviceBoard, VendorFilesHalAndTrace)
{
    Device dev;
    dev.Proc("board_type", "B9-TEST\n");
    dev.RemoveProc("uboot_rev");
    dev.Conf("hal mdc.bin /dev/mmcblk0p15");
    RunResult r;
    // "kernel" has no hal line and resolves through the partition name to mtd4, while mdc.bin
    // resolves to the node configured above.
    std::vector<std::string> got = Probe(dev, {"hal mdc.bin", "hal kernel", "hal nothing", "info /dev/mtd16"}, &r);
    EXPECT_EQ(got, (std::vector<std::string>{"/dev/mmcblk0p15", "/dev/mtd4", "error ENOENT", "error ENOENT"}));
    RunResult s = dev.Sh("cat /proc/board_type; cat /proc/uboot_rev; echo $?; cat /proc/env | grep -c MAC_ADDRESS; "
                         "cat /proc/cmdline");
    // The first 1 is cat's exit status for the removed file, which prints nothing on standard
    // output; the second is grep's count of matching lines.
    EXPECT_EQ(s.out, "B9-TEST\n1\n1\nmem=256M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs "
                     "mtdparts=nand:...\n");
    EXPECT_NE(s.err.find("/proc/uboot_rev"), std::string::npos);
    ASSERT_FALSE(s.trace.empty());
    EXPECT_NE(s.trace[0].find("/proc/uboot_rev: not provided by this board"), std::string::npos);
    ASSERT_FALSE(r.trace.empty());
    EXPECT_NE(r.trace[0].find("/dev/mtd16: no such partition"), std::string::npos);
}

// The portable check script (also run against the kernel's MTD layer on the
// emulated board) agrees with the emulation, in both rewrite modes.
TEST(DeviceFlash, SemanticsScriptAgrees)
{
    // The script is told the rewrite mode and the bad block, and both must agree with the
    // configuration lines of the same pass.
    for (const char *mode : {"fail", "and"}) {
        Device dev;
        dev.Conf("bad 4 0x60000");
        dev.Conf(std::string("nandrewrite ") + mode);
        dev.Bind(FLASH_SEMANTICS_SCRIPT, "/data/flash-semantics.sh");
        RunResult r = dev.Run({"/bin/sh", "/data/flash-semantics.sh", kProbe, "/dev/mtd4", std::string("rewrite=") + mode,
                               "bad=0x60000"});
        EXPECT_EQ(r.status, 0) << mode << "\n" << r.out << r.err;
        EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    }
}

TEST(DeviceBoard, TerminalForPrompts)
{
    Device dev;
    scenario::RunOptions opt;
    opt.pty = true;
    opt.stdinText = "yes\r";  // typed ahead: the cooked terminal turns the CR into a line end
    RunResult r = dev.Sh("tty; read -r answer; echo \"answer=$answer\"", opt);
    EXPECT_EQ(r.status, 0);
    // The terminal turns each line end of the output into CR LF, hence the \r\n here.
    EXPECT_NE(r.out.find("/dev/pts/0\r\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("answer=yes\r\n"), std::string::npos) << r.out;
}

TEST(DeviceFlash, EmmcPartitionsAreBlockDevices)
{
    Device dev;
    dev.Conf("mmcsize 0x2000000");
    // Partition 4 lies at 4 MiB and is 2 MiB long. The 3 MiB image covers the 100 skipped bytes
    // and the full 2 MiB that follow.
    dev.Conf("mmcpart 4 0x400000 0x200000 kernel");
    const std::string image = TestBytes(3 << 20);
    dev.File("/data/img", image);
    // The eMMC writer's dd: the partition size in whole MiB from a byte offset.
    RunResult r = dev.Sh("stat -c %F /dev/mmcblk0p4; blockdev --getsize64 /dev/mmcblk0p4;"
                         "dd if=/data/img of=/dev/mmcblk0p4 bs=1M count=2 skip=100 iflag=skip_bytes 2>/dev/null; echo $?;"
                         "dd if=/data/img of=/dev/mmcblk0p4 bs=1M count=1 seek=2 2>/dev/null; echo $?;"
                         "mmcwrite /data/img 0x0 0x10 0x1000 0x100000; echo $?");
    // The second dd seeks to 2 MiB, the very end of the partition, so its first write has no room
    // and it exits with 1.
    EXPECT_EQ(r.out, "block special file\n2097152\n0\n1\n0\n") << r.err;
    EXPECT_TRUE(dev.ReadMmc(4, 0, 0x200000) == image.substr(100, 0x200000));
    EXPECT_TRUE(dev.ReadMmc(0, 0x1000, 0x10) == image.substr(0, 0x10));  // mmcwrite: whole-device offset
    ASSERT_FALSE(r.flash.empty());
    EXPECT_EQ(r.flash[0].device, "mmcblk0p4");
    // The last record is the refused dd's, although mmcwrite runs after it.
    EXPECT_EQ(r.flash.back().result, "ENOSPC");
}
