/*
 * Checks the command line that restarts the updater from /tmp, and the hard link made for a
 * package. The launch tests format a line into a buffer of UPDATE_LAUNCH_CMD_SIZE, then let a real
 * shell split it, so quoting is judged by the words that arrive and not by its spelling alone.
 * Refusals are checked through the return code, the emptied buffer and a log file that is opened
 * before the call and read after it is closed.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "base/update_log.h"
#include "update/update_relaunch.h"
#include "test_util.h"

namespace {

// The fixed start of a launch line, 52 characters long. Words() cuts it off, and the length test
// counts it towards the 511 limit.
const std::string kPrefix = "chmod +x /tmp/busybox && /tmp/busybox update -local ";

// The words the shell makes of a launch line, each in brackets.
std::string Words(const std::string &cmd)
{
    // substr throws if the line is shorter than the prefix, so the prefix has to be checked before
    // this is called.
    std::string args = cmd.substr(kPrefix.size());
    // The shell's printf reuses its format for each argument, so two words a and b come out as
    // [a][b]. A blank that escaped its quotes would show up as an extra pair of brackets.
    return RunCmd("printf '[%s]' " + args).out;
}

TEST(LaunchCmd, DirectoryAndEveryParameterAreOneWordEach)
{
    struct Case {
        const char *what;
        std::string dir;
        std::string para;
        std::string line;  // "" when only the words are checked
        std::string words;
    } const cases[] = {
        {"first stage", "/tmp", "all  -w", kPrefix + "'/tmp' 'all' '-w' -loop", "[/tmp][all][-w][-loop]"},
        {"forced", "/tmp/", "u-boot  -f -w", "", "[/tmp/][u-boot][-f][-w][-loop]"},
        {"hostile directory", "/mnt/my usb/it's;$(touch /tmp/pwned)\n`x`/", "program -w ", "",
         "[/mnt/my usb/it's;$(touch /tmp/pwned)\n`x`/][program][-w][-loop]"},
        {"hostile word", "/tmp", "-web;touch /tmp/pwned $(x) 'q'", "",
         "[/tmp][-web;touch][/tmp/pwned][$(x)]['q'][-loop]"},
        {"no parameters", "/tmp", "", "", "[/tmp][-loop]"},
    };
    // An empty parameter text adds no word at all, not even '', and a run of blanks between
    // parameters counts as one separator.
    for (const Case &c : cases) {
        char cmd[UPDATE_LAUNCH_CMD_SIZE];
        ASSERT_EQ(UPDATE_FormatLaunchCmd(c.dir.c_str(), c.para.c_str(), cmd, sizeof(cmd)), 0) << c.what;
        if (!c.line.empty()) {
            EXPECT_EQ(cmd, c.line) << c.what;
        }
        ASSERT_EQ(std::string(cmd).rfind(kPrefix, 0), 0U) << cmd;
        EXPECT_EQ(Words(cmd), c.words) << c.what;
    }
    // The hostile rows try to create this file through ; and $(...). It exists only if some part
    // of a line ran as a command.
    EXPECT_NE(access("/tmp/pwned", F_OK), 0);
}

TEST(LaunchCmd, LongerThan511IsRefusedNotCut)
{
    // kPrefix + "'" + dir + "' 'all' -loop"
    const size_t fixed = kPrefix.size() + 2 + std::string(" 'all' -loop").size();
    char cmd[UPDATE_LAUNCH_CMD_SIZE];
    // The fixed part is 52 + 2 + 12 = 66 characters, which leaves 445 for the directory and makes
    // the line exactly 511.
    std::string dir(511 - fixed, 'd');
    ASSERT_EQ(UPDATE_FormatLaunchCmd(dir.c_str(), "all", cmd, sizeof(cmd)), 0);
    EXPECT_EQ(std::string(cmd).size(), 511U);

    // One more character makes 512. The result must be -1 with an empty buffer, since a shortened
    // line could still be a valid command with another meaning.
    dir += 'd';
    UPDATE_OpenLogAt("/tmp/launch.log");
    EXPECT_EQ(UPDATE_FormatLaunchCmd(dir.c_str(), "all", cmd, sizeof(cmd)), -1);
    EXPECT_STREQ(cmd, "");
    // The launch itself refuses before anything runs.
    EXPECT_EQ(UPDATE_Launch(dir.c_str(), "all"), -1);
    UPDATE_CloseLog();
    std::string log = ReadFile("/tmp/launch.log");
    unlink("/tmp/launch.log");
    EXPECT_NE(log.find("]Launch update cmd refused: 512 characters, at most 511\n"), std::string::npos) << log;
    // The absence of this text shows that UPDATE_Launch stopped before it logged a command as
    // launched.
    EXPECT_EQ(log.find("Launch update cmd ("), std::string::npos) << log;
}

TEST(CreateLink, LinksOnceAndSaysWhyNot)
{
    RunCmd("rm -rf /tmp/lnk && mkdir -p /tmp/lnk && echo pkg > /tmp/lnk/Program.bin");
    UPDATE_LINK_S link{};
    snprintf(link.szLinkName, sizeof(link.szLinkName), "/tmp/lnk/lnAll.bin");
    snprintf(link.szBinName, sizeof(link.szBinName), "/tmp/lnk/Program.bin");
    UPDATE_OpenLogAt("/tmp/lnk.log");
    EXPECT_EQ(UPDATE_CreateLink(&link), 0);
    EXPECT_EQ(ReadFile("/tmp/lnk/lnAll.bin"), "pkg\n");
    // The link name now exists, so the second call fails with EEXIST and leaves the first link in
    // place.
    EXPECT_EQ(UPDATE_CreateLink(&link), -1);
    UPDATE_CloseLog();
    std::string log = ReadFile("/tmp/lnk.log");
    EXPECT_NE(log.find("]create hard link /tmp/lnk/lnAll.bin success\n"), std::string::npos) << log;
    EXPECT_NE(log.find("]failed to create hard link /tmp/lnk/lnAll.bin for /tmp/lnk/Program.bin, error File exists\n"),
              std::string::npos)
        << log;
    RunCmd("rm -rf /tmp/lnk /tmp/lnk.log");
}

} // namespace
