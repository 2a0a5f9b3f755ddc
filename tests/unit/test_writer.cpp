/*
 * Checks the command lines that the partition writers hand to the shell, and the small helpers
 * around them, without touching a flash device. OnBoard swaps the process-wide board profile for
 * the length of a test, because the choice of a NAND command depends on which of the profile's
 * slots a device path matches. The formatters fill a buffer supplied by the caller, and the tests
 * compare that text directly or let a real shell split it into words. The second way shows that
 * quoting holds for awkward paths. The last tests cover the file size helper and the unlock step,
 * which has to stay silent on boards without NOR flash.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/update_board.h"
#include "flash/update_prepare.h"
#include "flash/update_writer.h"
#include "test_util.h"

namespace {

// Points the process-wide profile at a board for one test.
class OnBoard {
public:
    // The member is initialised before the constructor body runs, so m_saved holds the earlier
    // profile by the time the global is replaced.
    explicit OnBoard(int id) : m_saved(g_pstBoardProfile) { g_pstBoardProfile = TestProfile(id); }
    ~OnBoard() { g_pstBoardProfile = m_saved; }
    // A copy would restore the saved profile a second time, possibly after another test had set
    // its own.
    OnBoard(const OnBoard &) = delete;
    OnBoard &operator=(const OnBoard &) = delete;

private:
    // Borrowed, not owned. The destructor puts it back even when a failed ASSERT leaves the test
    // early, so the next test does not inherit this board.
    BOARD_PROFILE_S *m_saved;
};

// The words /bin/sh makes of a command line (after its first word).
std::vector<std::string> ShellWords(const std::string &cmd)
{
    // Everything after the first blank becomes the shell's positional parameters, so the command
    // itself is not run. Each word is printed with a NUL behind it, the one byte an argument
    // cannot contain, which keeps words with blanks or line breaks whole.
    size_t blank = cmd.find(' ');
    CmdResult r = RunCmd("set -- " + cmd.substr(blank + 1) + "; for w in \"$@\"; do printf '%s\\0' \"$w\"; done");
    std::vector<std::string> words;
    size_t start = 0;
    for (size_t i = 0; i < r.out.size(); ++i) {
        if (r.out[i] == '\0') {
            words.push_back(r.out.substr(start, i - start));
            start = i + 1;
        }
    }
    return words;
}

// The flags are positional. The first is set for yaffs2, the third for squashfs and the fifth for
// ext4; with none set the formatter treats the system as the bare board.
constexpr UPDATE_WRITE_ENV_S kSquashfs{false, false, true, false, false};
constexpr UPDATE_WRITE_ENV_S kYaffs2{true, false, false, false, false};
constexpr UPDATE_WRITE_ENV_S kUbifs{false, false, false, false, false};
constexpr UPDATE_WRITE_ENV_S kExt4Only{false, false, false, false, true};

// Part of a MiB is dropped towards zero: 0x5E80000 is 94.5 MiB and gives 94. The negative case
// tells division from a shift, since -0x100001 shifted right by 20 would give -2.
TEST(Writer, PartitionSizeInWholeMiB)
{
    struct {
        int32_t size;
        long mib;
    } const cases[] = {
        {0, 0}, {0xFFFFF, 0}, {0x100000, 1}, {0x800000, 8}, {0x5E80000, 94}, {-0x100001, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(UPDATE_PartSizeMiB(c.size), c.mib) << c.size;
    }
}

TEST(Writer, DdCommandKeepsPathsOneWord)
{
    char cmd[1024];
    ASSERT_EQ(UPDATE_FormatDdCmd(cmd, sizeof(cmd), "/tmp/Program.bin", "/dev/mmcblk0p4", 0x800000, 4096), 0);
    EXPECT_STREQ(cmd, "dd if='/tmp/Program.bin' of='/dev/mmcblk0p4' bs=1M count=8 skip=4096 iflag=skip_bytes");

    const std::string hostile = "/tmp/a b'c;$(reboot)\n`x`";
    ASSERT_EQ(UPDATE_FormatDdCmd(cmd, sizeof(cmd), hostile.c_str(), "/dev/x", 0xFFFFF, 0), 0);
    std::vector<std::string> words = ShellWords(cmd);
    // The six words are if, of, bs, count, skip and iflag. A quote, blank or line break that
    // escaped the quoting would change this number.
    ASSERT_EQ(words.size(), 6u) << cmd;
    EXPECT_EQ(words[0], "if=" + hostile);
    EXPECT_EQ(words[1], "of=/dev/x");
    EXPECT_EQ(words[3], "count=0");

    // A command that would be cut is not built at all.
    std::string longPath(1100, 'a');
    // Failure also empties the buffer, so a caller that ignored the result would not find half a
    // command in it.
    EXPECT_EQ(UPDATE_FormatDdCmd(cmd, sizeof(cmd), longPath.c_str(), "/dev/x", 0, 0), -1);
    EXPECT_STREQ(cmd, "");
}

TEST(Writer, RolesCompareWithTheProfileSlots)
{
    OnBoard board(9);
    EXPECT_TRUE(UPDATE_IsPartRole("/dev/mtd3", MTD_CONFIG));
    EXPECT_TRUE(UPDATE_IsPartRole("/dev/mtd5", MTD_PROGRAM));
    EXPECT_FALSE(UPDATE_IsPartRole("/dev/mtd5", MTD_KERNEL));
    // Board 9 has no tvconfig or web plug-in slot: nothing matches them.
    EXPECT_FALSE(UPDATE_IsPartRole("", MTD_TVCONFIG));
    // A null path and a role equal to BOARD_PART_NUM both answer false, so callers need not test
    // for them first.
    EXPECT_FALSE(UPDATE_IsPartRole(nullptr, MTD_CONFIG));
    EXPECT_FALSE(UPDATE_IsPartRole("/dev/mtd3", BOARD_PART_NUM));
}

// What the board is told to run for each partition role and root file
// system (board 6: NAND with web plug-in /dev/mtd6 and tvconfig /dev/mtd9).
TEST(Writer, PackageNandCommands)
{
    OnBoard board(6);
    struct {
        const char *name;
        UPDATE_WRITE_ENV_S env;
        const char *dev;
        const char *cmd;
        const char *marker;
    } const cases[] = {
        {"kernel on squashfs", kSquashfs, "/dev/mtd4",
         "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 123 -m /tmp/Program.bin", nullptr},
        {"program on yaffs2", kYaffs2, "/dev/mtd5",
         "/usr/sbin/nandwrite -o /dev/mtd5 -g 4096 -l 123 -m /tmp/Program.bin", "MTD_PROGRAM"},
        {"web plug-in on yaffs2", kYaffs2, "/dev/mtd6",
         "/usr/sbin/nandwrite -o /dev/mtd6 -g 4096 -l 123 -m /tmp/Program.bin", "MTD_PROGRAM"},
        {"kernel on yaffs2", kYaffs2, "/dev/mtd4",
         "/usr/sbin/nandwrite -p /dev/mtd4 -g 4096 -l 123 -m /tmp/Program.bin", nullptr},
        {"boot loader on squashfs", kSquashfs, "/dev/mtd1",
         "/usr/sbin/nandwrite -p /dev/mtd1 -g 4096 -l 123 -m /tmp/Program.bin", nullptr},
        {"program on a bare board", kUbifs, "/dev/mtd5",
         "/usr/sbin/nandwrite -p /dev/mtd5 -g 4096 -l 123 -m /tmp/Program.bin", nullptr},
        {"boot loader on a bare board", kUbifs, "/dev/mtd1",
         "/usr/sbin/nandwrite_mboot -g 4096 -l 123 -m /tmp/Program.bin", "MTD_BOOTLOAD"},
        {"tvconfig on a bare board", kUbifs, "/dev/mtd9",
         "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip 4096 -s 123 /tmp/Program.bin", "MTD_BOOTLOAD"},
        {"boot loader on ext4", kExt4Only, "/dev/mtd1",
         "/usr/sbin/nandwrite -p /dev/mtd1 -g 4096 -l 123 -m /tmp/Program.bin", nullptr},
        {"tvconfig on ext4", kExt4Only, "/dev/mtd9",
         "/usr/sbin/nandwrite -p /dev/mtd9 -g 4096 -l 123 -m /tmp/Program.bin", nullptr},
    };
    for (const auto &c : cases) {
        const UPDATE_WRITE_ARGS_S args{c.dev, "/tmp/Program.bin", 0x800000, 4096, 123, 0x16C0000};
        char cmd[512];
        // Starting from a text that no case expects proves that the formatter sets the marker
        // itself, also when it sets it to null.
        const char *marker = "unset";
        ASSERT_EQ(UPDATE_FormatSubNandCmd(cmd, sizeof(cmd), &c.env, &args, &marker), 0) << c.name;
        EXPECT_STREQ(cmd, c.cmd) << c.name;
        EXPECT_STREQ(marker == nullptr ? "" : marker, c.marker == nullptr ? "" : c.marker) << c.name;
    }
}

// Both values have the top bit set. Printed as signed numbers they would come out as -1 and
// -2147483648.
TEST(Writer, NumbersAreUnsignedDecimal)
{
    OnBoard board(9);
    const UPDATE_WRITE_ARGS_S args{"/dev/mtd4", "/p", 0, 0xFFFFFFFFu, 0x80000000u, 0};
    char cmd[512];
    const char *marker = nullptr;
    ASSERT_EQ(UPDATE_FormatSubNandCmd(cmd, sizeof(cmd), &kSquashfs, &args, &marker), 0);
    EXPECT_STREQ(cmd, "/usr/sbin/nandwrite -p /dev/mtd4 -g 4294967295 -l 2147483648 -m /p");
}

TEST(CopyTools, LoaderNameStaysOneWord)
{
    char cmds[UPDATE_COPY_TOOLS_CMDS][UPDATE_COPY_TOOLS_CMD_LEN];
    ASSERT_EQ(UPDATE_BuildCopyToolsCmds("ld-x;reboot $(id) '", cmds, UPDATE_COPY_TOOLS_CMDS), 10);
    // Only the last command of the copy line names the loader.
    std::string copy = cmds[6];
    // Searching from the end finds the last cp of the line, and the + 1 skips the semicolon so
    // that the text starts with the command word ShellWords discards. Cutting at " >>" removes the
    // redirection to the log.
    copy = copy.substr(copy.rfind(";cp ") + 1);
    std::vector<std::string> words = ShellWords(copy.substr(0, copy.find(" >>")));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0], "/lib/ld-x;reboot $(id) '");
    EXPECT_EQ(words[1], "/var/cmdtmp");
}

// An empty file gives 0 and a missing one -1, so callers can tell the two apart.
TEST(Prepare, FileSize)
{
    WriteFile("/tmp/size.bin", std::string(12345, 'x'));
    EXPECT_EQ(UPDATE_GetFileSize("/tmp/size.bin"), 12345);
    WriteFile("/tmp/size.bin", "");
    EXPECT_EQ(UPDATE_GetFileSize("/tmp/size.bin"), 0);
    EXPECT_EQ(UPDATE_GetFileSize("/tmp/no-such-file"), -1);
}

TEST(Prepare, UnlockTouchesNothingOffNor)
{
    for (int id : {9, 11}) { // NAND, eMMC
        OnBoard board(id);
        EXPECT_EQ(CaptureStdout([] { UPDATE_UnlockFlash(); }), "") << id;
    }
}

} // namespace
