// What happens in the device stays in the device: reboots end only the
// device, and killall, mounts, removals, clock and network stay inside.
#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "scenario.h"
#include "wait_for.h"

using scenario::Device;
using scenario::RunResult;

TEST(DeviceSafety, RebootsEndOnlyTheDeviceAndAreRecorded)
{
    struct Case {
        const char *name;
        const char *script;
        const char *down;  // expected start of the boot log's end reason
    };
    const Case cases[] = {
        {"SIGTERM to process 1", "kill -TERM 1", "reboot: signal 15 from pid "},
        {"busybox reboot", "busybox reboot", "reboot: signal 15 from pid "},
        {"reboot(2)", "busybox reboot -f", "reboot: reboot(2) restart"},
        {"busybox poweroff", "busybox poweroff", "poweroff: signal 12 from pid "},
        {"proc control file", "echo r > /proc/rmc/test", "reset: \"r\" written to /proc/rmc/test"},
    };
    for (const Case &c : cases) {
        Device dev;
        scenario::RunOptions opt;
        opt.timeout = 20;
        // The shell waits for the device to end it; a device that stays up
        // ends by the timeout instead.
        RunResult r = dev.Sh(std::string(c.script) + "; exec sleep 60", opt);
        EXPECT_EQ(r.status, 126) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.down.rfind(c.down, 0), 0u) << c.name << ": " << r.down;
    }
}

TEST(DeviceSafety, SignalsToProcessOneAreRecordedInBothForms)
{
    Device dev;
    dev.Conf("sigterm record");
    const std::string recorded = "[ \"$(cat /tmp/nsinit.signals 2>/dev/null | wc -l)\" -ge ";
    RunResult r = dev.Sh("kill -TERM 1; " + ShWaitFor(recorded + "1 ]", "the first record") + "kill -HUP 1; " +
                         ShWaitFor(recorded + "2 ]", "the second record") + "echo up");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "up\n");
    ASSERT_EQ(r.signals.size(), 2u);
    EXPECT_EQ(r.signals[0].rfind("signal 15 from pid ", 0), 0u);
    EXPECT_NE(r.signals[0].find(" (sh)"), std::string::npos) << r.signals[0];  // kill is a shell builtin
    EXPECT_EQ(r.Kept("/tmp/nsinit.signals"), r.signals[0] + "\n" + r.signals[1] + "\n");
}

TEST(DeviceSafety, KillallMountsAndRemovalsStayInside)
{
    // Things of this namespace that the device must not touch.
    mkdir("/tmp/keep", 0755);
    scenario::WriteFile("/tmp/keep/file", "mine");
    std::string mountsBefore = scenario::ReadFile("/proc/self/mountinfo");
    pid_t sleeper = fork();
    if (sleeper == 0) {
        execl("/bin/sleep", "sleep", "30", static_cast<char *>(nullptr));
        _exit(127);
    }
    Device dev;
    dev.Runtime("");
    RunResult r = dev.Sh("killall -9 sleep; rm -rf /tmp/* /var/runtime/*; mkdir -p /var/cmdtmp;"
                         "cp /bin/busybox /var/cmdtmp/ && mount --bind /var/cmdtmp/busybox /bin/busybox && echo bound;"
                         // (A directory without mounts below it: a build tree under /tmp is one.)
                         "mkdir /tmp/empty && mount --bind /tmp/empty /usr/sbin && echo bound2;"
                         "echo x > /etc/written-in-device; echo done");
    EXPECT_EQ(r.out, "bound\nbound2\ndone\n") << r.err;
    EXPECT_EQ(scenario::ReadFile("/tmp/keep/file"), "mine");
    EXPECT_EQ(scenario::ReadFile("/proc/self/mountinfo"), mountsBefore);
    struct stat st {};
    EXPECT_NE(stat("/etc/written-in-device", &st), 0);
    EXPECT_EQ(waitpid(sleeper, nullptr, WNOHANG), 0);  // still running
    kill(sleeper, SIGKILL);
    waitpid(sleeper, nullptr, 0);
}

TEST(DeviceSafety, HostTreesAreHidden)
{
    // Of the host's trees the device sees only the path down to the build
    // directory: each directory above it holds the next step and nothing else.
    const std::string build = scenario::BuildDir();
    std::string script;
    std::string want;
    for (size_t at = build.find('/', 1); at != std::string::npos; at = build.find('/', at + 1)) {
        const std::string parent = build.substr(0, at);
        const size_t next = build.find('/', at + 1);
        const std::string step = build.substr(at + 1, next == std::string::npos ? next : next - at - 1);
        // The device's own /tmp, /var and /run hold its files beside the step.
        const bool bOwn = parent == "/tmp" || parent == "/var" || parent == "/run";
        const std::string list = bOwn ? "ls -A '" + parent + "' | grep -x '" + step + "'" : "ls -A '" + parent + "'";
        script += "echo \"" + parent + ": $(" + list + " | tr '\\n' ' ')\"; ";
        want += parent + ": " + step + " \n";
    }
    script += "ls -A /root | wc -l; test -e /home && echo home-visible; ls /dev | grep -c -e watchdog -e vda -e sda";
    Device dev;
    RunResult r = dev.Sh(script);
    EXPECT_EQ(r.out, want + "0\n0\n") << r.err;
}

TEST(DeviceSafety, ClockKernelAndSwapAreOutOfReach)
{
    time_t before = time(nullptr);
    Device dev;
    RunResult r = dev.Sh("date -s @86400 >/dev/null 2>&1 || echo refused; busybox adjtimex >/dev/null 2>&1 || echo refused;"
                         "busybox swapoff /dev/null 2>/dev/null || echo refused;"
                         "(echo 1 > /proc/sys/vm/overcommit_memory) 2>/dev/null || echo refused;"
                         "echo b > /proc/sysrq-trigger; echo sysrq-masked; busybox insmod /dev/null 2>/dev/null || echo refused");
    EXPECT_EQ(r.out, "refused\nrefused\nrefused\nrefused\nsysrq-masked\nrefused\n") << r.err;
    EXPECT_GE(time(nullptr), before);
}

TEST(DeviceSafety, LoopbackWorksAndNothingElseIsReachable)
{
    Device dev;
    // 5555 listening (state 0A) is ":15B3 ...:0000 0A" in the kernel's socket tables.
    RunResult r = dev.Sh("busybox nc -l -p 5555 > /tmp/got & l=$!; " +
                         ShWaitFor("grep -q ':15B3 [0-9A-F]*:0000 0A' /proc/net/tcp /proc/net/tcp6", "the listener") +
                         "echo hello | busybox nc -w 2 127.0.0.1 5555; wait $l; cat /tmp/got; ls /sys/class/net; "
                         "busybox nc -w 1 192.0.2.1 80 </dev/null 2>&1 | grep -c -i unreachable");
    EXPECT_EQ(r.out, "hello\nlo\n1\n") << r.err;
}

TEST(DeviceSafety, EveryRunIsBounded)
{
    Device dev;
    scenario::RunOptions opt;
    opt.timeout = 1;
    RunResult r = dev.Sh("sleep 100 & sleep 100", opt);
    EXPECT_EQ(r.status, 124);
    EXPECT_EQ(r.down, "timeout after 1 s");
}

TEST(DeviceSafety, BoardDescriptionErrorsStopTheBoot)
{
    Device dev;
    dev.Conf("bad 4 0x900000");  // outside the kernel partition
    RunResult r = dev.Sh("echo booted");
    EXPECT_EQ(r.status, 125);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("board.conf line 5: cannot use \"bad 4 0x900000\""), std::string::npos) << r.err;
}
