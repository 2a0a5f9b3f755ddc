// The device as a new user starts it: command paths taken from where the
// caller stands, the checkout's script and its build directory.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

#include "scenario.h"

namespace {

const std::string kScript = SIM_DEVICE_SCRIPT;

struct Shell {
    int status = -1;
    std::string out;  // with stderr
};

Shell Host(const std::string &line)
{
    Shell s;
    FILE *p = popen((line + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return s;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        s.out.append(buf, n);
    }
    int status = pclose(p);
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

std::string Quote(const std::string &s) { return "'" + s + "'"; }

TEST(Launcher, RelativeCommandPathIsTheCallersOne)
{
    Shell s = Host("cd " + Quote(scenario::BuildDir()) + " && " + Quote(scenario::Launcher()) + " -- ./update -v");
    EXPECT_EQ(s.status, 0) << s.out;
    EXPECT_NE(s.out.find("Board type: NVR-B9\n"), std::string::npos) << s.out;

    // Beside the build directory: absent in the device, and the message says why.
    const std::string sim = kScript.substr(0, kScript.rfind('/'));
    Shell t = Host("cd " + Quote(sim) + " && " + Quote(scenario::Launcher()) + " -- ./device");
    EXPECT_EQ(t.status, 127);
    EXPECT_EQ(t.out, "update-device: " + sim + "/./device: No such file or directory (of the host the device shows only "
                     "/usr, /etc, /opt, the build directory and --bind paths)\n");
}

TEST(Launcher, CheckoutScriptTakesTheBuildBeforeOrAfterRun)
{
    const std::string build = Quote(scenario::BuildDir());
    for (const std::string &args : {"--build " + build + " run", "run --build " + build}) {
        Shell s = Host(Quote(kScript) + " " + args + " -- sh -c 'echo up'");
        EXPECT_EQ(s.status, 0) << args << ": " << s.out;
        EXPECT_EQ(s.out, "up\n") << args;
    }
    Shell missing = Host(Quote(kScript) + " run --build /nonexistent -- true");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.out.rfind("sim/device: no update-device in /nonexistent ", 0), 0u) << missing.out;
}

}  // namespace
