// The entry and the applet table, through the real executable.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

const std::string kBin = UPDATE_TEST_BIN;
const std::string kBinDir = UPDATE_TEST_BIN_DIR;

// The redirection comes after the arguments, so out holds stdout and stderr together and an
// expected "" rules out messages on either stream.
CmdResult Update(const std::string &args, const std::string &bin = kBin)
{
    return RunCmd(bin + " " + args + " 2>&1");
}

} // namespace

TEST(Entry, NoArgumentPrintsUsageAnd255)
{
    CmdResult r = Update("");
    EXPECT_EQ(r.status, 255);
    // rfind with position 0 can match only at the very start, so a result of 0 means the output
    // begins with this banner. The usage text after it is not compared here, only later against
    // the output of "update".
    EXPECT_EQ(r.out.rfind("Update v2.01\nupdate software of device.\n\n", 0), 0u) << r.out;

    CmdResult shifted = Update("update");
    EXPECT_EQ(shifted.status, 255);
    EXPECT_EQ(shifted.out, r.out);
}

TEST(Entry, AppletRowsAndUpdateCommandLines)
{
    CmdResult flashcp = Update("flashcp -h");
    EXPECT_NE(flashcp.out.find("flashcp"), std::string::npos) << flashcp.out;

    CmdResult v = Update("-v");
    CmdResult uv = Update("update -v");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(uv.status, v.status);
    EXPECT_EQ(uv.out, v.out);

    // Names compare case-sensitively, and a leading '-' is never an applet.
    for (const char *args : {"Flashcp -h", "-flashcp"}) {
        CmdResult r = Update(args);
        EXPECT_EQ(r.out.find("applet"), std::string::npos) << args << ": " << r.out;
        EXPECT_NE(r.out.find("Update v2.01\n"), std::string::npos) << args << ": " << r.out;
    }
}

TEST(Entry, BoardWithoutProfileOrLayoutEndsSilently)
{
    // Each board name is a separate executable in kBinDir. Even -v and -h, which print something
    // in the default build, must give nothing here, so the check has to come before any argument
    // is looked at.
    for (const char *board : {"update_board0", "update_board7", "update_board42"}) {
        for (const char *args : {"", "-v", "flashcp -h", "update -h", "aes_decrypt"}) {
            CmdResult r = Update(args, kBinDir + "/" + board);
            EXPECT_EQ(r.status, 255) << board << " " << args;
            EXPECT_EQ(r.out, "") << board << " " << args;
        }
    }
}
