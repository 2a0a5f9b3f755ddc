// Where the updater runs from, through the real executable on the simulated
// board 9: the copy to /tmp/memupdate and the re-execution in the same
// process, the names that need no copy, a name too long to read, and the
// hand-on of unrecognized arguments to the updater a package carries.
#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

// Every cp the updater's shell commands run, one line of arguments each.
const std::string kCpLog = "/tmp/cp.log";
const std::string kRecordCp = "export PATH=/srv/rec:$PATH && ";

void SetUpBoard(Device *dev)
{
    dev->File("/program/.version", kit::Version());
    dev->File("/.pub_key", kit::PubKey());
    const std::string record = "#!/bin/sh\necho \"$*\" >>" + kCpLog + "\n";
    dev->File("/srv/rec/cp", record + "exec /bin/cp \"$@\"\n", 0755);
    // A copy that claims success and stops short, as on a /tmp that fills up
    // under a tool that does not say so.
    dev->File("/srv/short/cp", record + "head -c 65536 \"$2\" >\"$3\"\n", 0755);
    mkdir((dev->Dir() + "/runtime").c_str(), 0755);
    mkdir((dev->Dir() + "/runtime/log").c_str(), 0755);
}

kit::PackageSpec SmallSpec(uint32_t seed, const std::string &updater)
{
    kit::PackageSpec spec;
    spec.kernel = TestBytes(200000, seed);
    spec.program = TestBytes(300001, seed + 1);
    spec.updaterPath = updater;
    return spec;
}

std::vector<std::string> CopiesToMemupdate(const RunResult &r)
{
    std::vector<std::string> v;
    std::istringstream in(r.Kept(kCpLog));
    for (std::string line; std::getline(in, line);) {
        if (Has(line, "/tmp/memupdate")) {
            v.push_back(line);
        }
    }
    return v;
}

bool Rebooted(const RunResult &r)
{
    return r.down.rfind("reboot: signal 15 from pid", 0) == 0;
}

scenario::RunOptions Keeping(unsigned timeout, std::vector<std::string> paths)
{
    scenario::RunOptions opt = kit::Recording(timeout);
    paths.push_back(kCpLog);
    opt.keep.insert(opt.keep.end(), paths.begin(), paths.end());
    return opt;
}

// ---- the whole update as a management system starts it ------------------------

TEST(Relocation, FromTheFlashFileSystemCopiesOnceAndUpdatesInTheSameProcess)
{
    kit::PackageSpec spec = SmallSpec(10, scenario::Updater());
    const std::string package = kit::Build(spec);
    ASSERT_FALSE(package.empty());
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", package);
    RunResult r = dev.Sh("cp " + scenario::Updater() + " /usr/sbin/update && /.sim/bin/servers tftp /srv/pkg && " +
                             kRecordCp + "echo $$ >/tmp/pid && exec /usr/sbin/update -tftp 127.0.0.1 all",
                         Keeping(180, {"/tmp/pid"}));
    const std::string log = r.Kept("/var/log/update.log");

    EXPECT_EQ(CopiesToMemupdate(r), std::vector<std::string>({"-f /usr/sbin/update /tmp/memupdate"}))
        << r.Kept(kCpLog);
    EXPECT_EQ(kit::Count(log, "Start update process: /usr/sbin/update -tftp 127.0.0.1 all \n"), 1u) << log;
    EXPECT_TRUE(Has(log, "Launch update cmd (")) << log;
    EXPECT_EQ(dev.ReadFlash(4, 0, spec.kernel.size()), spec.kernel) << r.out << r.err;
    EXPECT_EQ(dev.ReadFlash(5, 0, spec.program.size()), spec.program);
    EXPECT_TRUE(Has(r.out, "update all success!\n")) << r.out;
    // The process that was started is the one that reboots, running the copy.
    std::string pid = r.Kept("/tmp/pid");
    pid = pid.substr(0, pid.find('\n'));
    ASSERT_FALSE(r.signals.empty()) << r.down;
    EXPECT_EQ(r.signals[0], "signal 15 from pid " + pid + " (memupdate)");
    EXPECT_TRUE(Rebooted(r)) << r.down;
}

// ---- a second start while one runs -----------------------------------------------

struct SecondStartCase {
    const char *name;
    const char *delay; // seconds between the two starts
};

void PrintTo(const SecondStartCase &c, std::ostream *os)
{
    *os << c.name;
}

const SecondStartCase kSecondStarts[] = {{"At0s", "0"}, {"At300ms", "0.3"}, {"At2s", "2"}, {"At6s", "6"}};

class SecondStart : public testing::TestWithParam<SecondStartCase> {};

// The second start is refused, and nothing of the running update changes:
// its copy in /tmp/memupdate (which a package without an updater copies
// again to /tmp/busybox), its package, its progress and its log. Started at
// the same moment, either one may be the one that runs.
TEST_P(SecondStart, IsRefusedAndChangesNothingOfTheRunningUpdate)
{
    const SecondStartCase &c = GetParam();
    kit::PackageSpec spec = SmallSpec(20, "");
    const std::string package = kit::Build(spec);
    ASSERT_FALSE(package.empty());
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", package);
    // A slow fetch keeps the first update running past the last start.
    dev.File("/srv/rec/tftp", "#!/bin/sh\nsleep 5\nexec /usr/bin/tftp \"$@\"\n", 0755);
    const std::string run = scenario::Updater() + " -tftp 127.0.0.1 all -w";
    RunResult r = dev.Sh("/.sim/bin/servers tftp /srv/pkg; export PATH=/srv/rec:$PATH; " + run +
                             " >/tmp/a.out 2>&1 & a=$!; sleep " + c.delay + "; " + run +
                             " >/tmp/b.out 2>&1 & b=$!; wait $a; echo \"a=$?\" >>/tmp/a.out; wait $b; "
                             "echo \"b=$?\" >>/tmp/b.out",
                         Keeping(120, {"/tmp/a.out", "/tmp/b.out"}));
    const std::string refusal = "Update is running, please wait.\n";
    const std::string a = r.Kept("/tmp/a.out");
    const std::string b = r.Kept("/tmp/b.out");
    const bool aRan = b == refusal + "b=255\n";
    if (std::string(c.delay) != "0") {
        EXPECT_TRUE(aRan) << "second start:\n" << b << "\nfirst:\n" << a;
    }
    const std::string &ran = aRan ? a : b;
    EXPECT_EQ(aRan ? b : a, refusal + (aRan ? "b=255\n" : "a=255\n")) << "first:\n" << a << "\nsecond:\n" << b;
    EXPECT_TRUE(Has(ran, "done!\n" + std::string(aRan ? "a=0\n" : "b=0\n"))) << ran;
    EXPECT_EQ(dev.ReadFlash(4, 0, spec.kernel.size()), spec.kernel);
    EXPECT_EQ(dev.ReadFlash(5, 0, spec.program.size()), spec.program);

    const std::vector<std::string> copies = CopiesToMemupdate(r);
    EXPECT_EQ(std::count_if(copies.begin(), copies.end(),
                            [](const std::string &l) { return l.ends_with(" /tmp/memupdate"); }),
              1)
        << r.Kept(kCpLog);
    EXPECT_EQ(kit::Progress(r), std::vector<int>({60, 65, 70, 80, 85, 99, 100}));
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "100");
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_EQ(kit::Count(log, "Start update process: "), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(Run, SecondStart, testing::ValuesIn(kSecondStarts),
                         [](const testing::TestParamInfo<SecondStartCase> &i) { return std::string(i.param.name); });

// ---- where it is started from ----------------------------------------------------

struct StartCase {
    const char *name;
    std::string exe;     // the device path the updater is copied to and run as
    const char *applet;  // "update " when started through the applet word
    const char *before;  // shell text before the run
    bool copies;
    bool fails;           // relocation fails: the device reboots
    const char *message;  // shown when it fails, or nullptr
};

void PrintTo(const StartCase &c, std::ostream *os)
{
    *os << c.name;
}

const std::string kElsewhere = "/srv/x/update";
// 63 characters are the longest name the 64-byte buffer takes.
const StartCase kStarts[] = {
    {"Busybox", "/tmp/busybox", "update ", "", false, false, nullptr},
    {"Memupdate", "/tmp/memupdate", "", "", false, false, nullptr},
    {"Name63", "/srv/" + std::string(51, 'd') + "/update", "", "", true, false, nullptr},
    {"Name64", "/srv/" + std::string(52, 'd') + "/update", "", "", false, true,
     "read update link failed, error: File name too long\n"},
    {"TmpFull", kElsewhere, "", "mount -t tmpfs -o size=1m tmpfs /tmp && ", true, true, nullptr},
    {"ShortCopy", kElsewhere, "", "export PATH=/srv/short:$PATH && ", true, true, nullptr},
};

class Start : public testing::TestWithParam<StartCase> {};

TEST_P(Start, CopiesOnlyFromElsewhereAndRunsOnlyAWholeCopy)
{
    const StartCase &c = GetParam();
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(SmallSpec(20, "")));
    const std::string dir = c.exe.substr(0, c.exe.rfind('/'));
    RunResult r = dev.Sh("mkdir -p " + dir + " && cp " + scenario::Updater() + " " + c.exe + " && " + kRecordCp +
                             c.before + c.exe + " " + c.applet + "-local /srv/pkg all -check; echo rc=$?",
                         Keeping(120, {"/tmp/memupdate"}));

    EXPECT_EQ(CopiesToMemupdate(r).size(), c.copies ? 1u : 0u) << r.Kept(kCpLog);
    if (c.fails) {
        EXPECT_TRUE(c.message == nullptr || Has(r.out, c.message)) << r.out;
        EXPECT_FALSE(Has(r.out, "Start update process")) << r.out;
        EXPECT_TRUE(Rebooted(r)) << r.down;
    } else {
        EXPECT_TRUE(Has(r.out, "Begin to start watch!\n")) << r.out << r.err;
        EXPECT_TRUE(Has(r.out, "rc=0\n")) << r.out;
        EXPECT_EQ(r.down, "exit 0");
    }
    if (std::string(c.name) == "ShortCopy") {
        EXPECT_FALSE(r.HasKept("/tmp/memupdate")) << "the short copy was left to be started";
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Start, testing::ValuesIn(kStarts),
                         [](const testing::TestParamInfo<StartCase> &i) { return std::string(i.param.name); });

// ---- unrecognized arguments ------------------------------------------------------

// The package's updater for these tests: it records how it was started.
const char *const kHandedUpdater =
    "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" >/tmp/handed\nexit \"${HANDED_EXIT:-0}\"\n";

struct HandOnCase {
    const char *name;
    const char *args;    // after -local /srv/pkg
    const char *handed;  // the carried updater's argument vector, one line each
    int exit;            // what the carried updater returns
};

void PrintTo(const HandOnCase &c, std::ostream *os)
{
    *os << c.name;
}

// Board 9 has no web plug-in: its "all" is none of the single target words.
const HandOnCase kHandOns[] = {
    {"Program", "program -web", "/tmp/busybox\nupdate\n-local\n/srv/pkg/\nprogram\n-web\n-loop\n", 0},
    {"AllOnBoard9", "all -web", "/tmp/busybox\nupdate\n-local\n/srv/pkg/\n-web\n-loop\n", 0},
    {"ForcedWaitingFailing", "all -f -w -web -fix",
     "/tmp/busybox\nupdate\n-local\n/srv/pkg/\n-f\n-w\n-web\n-fix\n-loop\n", 3},
    {"CheckOnly", "program -check -web", "/tmp/busybox\nupdate\n-local\n/srv/pkg/\nprogram\n-check\n-web\n-loop\n", 0},
};

class HandOn : public testing::TestWithParam<HandOnCase> {};

TEST_P(HandOn, RunsTheCarriedUpdaterWithTheRequest)
{
    const HandOnCase &c = GetParam();
    kit::HostDir host;
    scenario::WriteFile(host.Path() + "/handed.sh", kHandedUpdater);
    chmod((host.Path() + "/handed.sh").c_str(), 0755);
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(SmallSpec(30, host.Path() + "/handed.sh")));
    scenario::RunOptions opt = Keeping(120, {"/tmp/handed", "/tmp/memupdate"});
    opt.env.push_back("HANDED_EXIT=" + std::to_string(c.exit));
    RunResult r = dev.Sh(kRecordCp + scenario::Updater() + " -local /srv/pkg " + c.args + "; echo rc=$?", opt);

    EXPECT_EQ(r.Kept("/tmp/handed"), c.handed) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "rc=" + std::to_string(c.exit) + "\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "Launch update cmd (chmod +x /tmp/busybox && /tmp/busybox update -local '/srv/pkg/' "))
        << r.out;
    EXPECT_EQ(Has(r.out, ") failed\n"), c.exit != 0) << r.out;
    EXPECT_FALSE(r.HasKept("/tmp/memupdate")) << "handed on before any relocation";
    EXPECT_EQ(r.down, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Run, HandOn, testing::ValuesIn(kHandOns),
                         [](const testing::TestParamInfo<HandOnCase> &i) { return std::string(i.param.name); });

// A check-only request never writes or reboots, also when an unrecognized
// argument hands it to the updater carried in the package (this build's,
// to which board 9's "all" hands no target word).
TEST(HandOnCheck, TheCarriedUpdaterOnlyChecks)
{
    for (const char *check : {"-check", "-c"}) {
        SCOPED_TRACE(check);
        Device dev;
        SetUpBoard(&dev);
        dev.File("/srv/pkg/Program.bin", kit::Build(SmallSpec(31, scenario::Updater())));
        RunResult r = dev.Sh(scenario::Updater() + " -local /srv/pkg all " + check + " -web; echo rc=$?",
                             Keeping(120, {}));
        EXPECT_TRUE(Has(r.out, "Launch update cmd (chmod +x /tmp/busybox && /tmp/busybox update -local '/srv/pkg/' "
                               "'-check' '-web' -loop)\n")) << r.out;
        EXPECT_TRUE(kit::NothingWritten(r)) << r.out;
        EXPECT_TRUE(r.signals.empty()) << r.out;
        EXPECT_EQ(r.down, "exit 0");
        EXPECT_FALSE(Has(r.out, "System reboot")) << r.out;
    }
}

struct RefusedCase {
    const char *name;
    bool updater;    // the package carries one
    size_t flipAt;   // 0: unchanged; 5000 lies under the CRC, 3000 under the digest only
    size_t offsetAt; // 0: unchanged; else a table offset moved past the end, signed again
    const char *message;
    int status;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

// The updater's entry is the program's (position 4 on board 9) plus 4.
const size_t kUpdaterOffsetAt = 2052 + 8 * 144 + 132;
const RefusedCase kRefused[] = {
    {"NoUpdater", false, 0, 0, "RelocateUpdate failed.\n", 255},
    {"BadCrc", true, 5000, 0, "update check crc failed.\n", 256 - 9},
    {"BadSignature", true, 3000, 0, "update check digital signature failed.\n", 256 - 12},
    {"UpdaterPastTheEnd", true, 0, kUpdaterOffsetAt, "sub image 8 (", 255},
};

class HandOnRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(HandOnRefused, ExtractsNothingAndShowsTheFailure)
{
    const RefusedCase &c = GetParam();
    kit::HostDir host;
    scenario::WriteFile(host.Path() + "/handed.sh", kHandedUpdater);
    chmod((host.Path() + "/handed.sh").c_str(), 0755);
    std::string package = kit::Build(SmallSpec(40, c.updater ? host.Path() + "/handed.sh" : ""));
    ASSERT_FALSE(package.empty());
    if (c.flipAt != 0) {
        package[c.flipAt] = static_cast<char>(package[c.flipAt] ^ 0x5a);
    }
    if (c.offsetAt != 0) {
        kit::PutLe32(&package, c.offsetAt, 0x7FF00000);
        kit::Resign(&package);
    }
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", package);
    RunResult r =
        dev.Sh(scenario::Updater() + " -local /srv/pkg all -web; echo rc=$?", Keeping(120, {"/tmp/busybox"}));

    EXPECT_TRUE(Has(r.out, c.message)) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "rc=" + std::to_string(c.status) + "\n")) << r.out;
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "101");
    EXPECT_FALSE(r.HasKept("/tmp/busybox"));
    EXPECT_FALSE(Has(r.out, "Launch update cmd")) << r.out;
    EXPECT_EQ(r.down, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Run, HandOnRefused, testing::ValuesIn(kRefused),
                         [](const testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

}  // namespace
