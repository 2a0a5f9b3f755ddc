// The device as a new user starts it: command paths taken from where the
// caller stands, the checkout's script and its build directory.
#include <gtest/gtest.h>

#include <string>

#include "../unit/test_util.h"
#include "scenario.h"

namespace {

const std::string kScript = SIM_DEVICE_SCRIPT;

// A host shell command line, stderr with stdout.
CmdResult Host(const std::string &line) { return RunCmd(line + " 2>&1"); }

std::string Quote(const std::string &s) { return "'" + s + "'"; }

TEST(Launcher, RelativeCommandPathIsTheCallersOne)
{
    CmdResult s = Host("cd " + Quote(scenario::BuildDir()) + " && " + Quote(scenario::Launcher()) + " -- ./update -v");
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("Board type: NVR-B9\n"), std::string::npos) << s.out;

    // Beside the build directory: absent in the device, and the message says why.
    const std::string sim = kScript.substr(0, kScript.rfind('/'));
    CmdResult t = Host("cd " + Quote(sim) + " && " + Quote(scenario::Launcher()) + " -- ./device");
    EXPECT_EQ(t.status, 127);
    EXPECT_EQ(t.out, "update-device: " + sim + "/./device: No such file or directory (of the host the device shows only "
                     "/usr, /etc, /opt, the build directory and --bind paths)\n");
}

TEST(Launcher, CheckoutScriptTakesTheBuildBeforeOrAfterRun)
{
    const std::string build = Quote(scenario::BuildDir());
    for (const std::string &args : {"--build " + build + " run", "run --build " + build}) {
        CmdResult s = Host(Quote(kScript) + " " + args + " -- sh -c 'echo up'");
        EXPECT_EQ(s.status, 0) << args << ": " << s.out;
        EXPECT_EQ(s.out, "up\n") << args;
    }
    CmdResult missing = Host(Quote(kScript) + " run --build /nonexistent -- true");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out.rfind("sim/device: no update-device in /nonexistent ", 0), 0u) << missing.out;
}

}  // namespace
