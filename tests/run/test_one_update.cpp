// One update at a time, through the real executable on the simulated board 9:
// a second start in every form beside a running update in every form, a
// second stage left alone by its first, the web page's hand-on to the
// package's updater (this build), and the starts that only read.
#include <cstdio>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"
#include "wait_for.h"

using kit::Count;
using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

const std::string kRefusal = "Update is running, please wait.\n";
const std::string kRecord = "log/update_record.log";
// Every cp, tftp and nandwrite the updater's commands run, one line of
// arguments each, and the stand-ins that found the run lock open.
const std::string kCpLog = "/tmp/cp.log";
const std::string kTftpLog = "/tmp/tftp.log";
const std::string kNandwriteLog = "/tmp/nandwrite.log";
const std::string kLeakLog = "/tmp/leaks.log";

struct Images {
    std::string kernel = TestBytes(200000, 50);
    std::string program = TestBytes(300001, 51);
};

// A stand-in's lines that record how it was run, and whether it was handed
// the run lock (which only the package's updater may be).
std::string Recorder(const std::string &log)
{
    return "#!/bin/sh\necho \"$*\" >>" + log +
           "\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -q update.lock && echo \"$0\" >>" + kLeakLog +
           "\n";
}

// Board 9 as in the field, with this build as the package's updater, and
// recording stand-ins in /srv/rec: cp, a tftp that takes its time, and a
// nandwrite that does (so that a stage can be caught while it writes).
void SetUpBoard(Device *dev, const Images &im, unsigned fetchSeconds, unsigned writeSeconds)
{
    kit::SetUpSignedBoard(dev);
    // The records counted are this test's own.
    std::remove((dev->Dir() + "/runtime/" + kRecord).c_str());
    kit::PackageSpec spec;
    spec.kernel = im.kernel;
    spec.program = im.program;
    spec.updaterPath = scenario::Updater();
    dev->File("/srv/pkg/Program.bin", kit::Build(spec));
    dev->File("/srv/pkg/uImage", im.kernel);
    dev->File("/srv/rec/cp", Recorder(kCpLog) + "exec /bin/cp \"$@\"\n", 0755);
    dev->File("/srv/rec/tftp",
              Recorder(kTftpLog) + "sleep " + std::to_string(fetchSeconds) + "\nexec /usr/bin/tftp \"$@\"\n", 0755);
    dev->File("/srv/slow/nandwrite",
              Recorder(kNandwriteLog) + "sleep " + std::to_string(writeSeconds) +
                  "\nexec /srv/real/nandwrite \"$@\"\n",
              0755);
}

// Servers up, the slow nandwrite in place of the board's (same name, so that
// it records as itself), the recording tools first in PATH.
const std::string kPrelude = "/.sim/bin/servers tftp /srv/pkg && mkdir -p /srv/real && "
                             "mv /usr/sbin/nandwrite /srv/real/nandwrite && cp /srv/slow/nandwrite /usr/sbin/; "
                             "export PATH=/srv/rec:$PATH; ";

scenario::RunOptions Keeping(std::vector<std::string> paths)
{
    scenario::RunOptions opt = kit::Recording(180);
    opt.keep.insert(opt.keep.end(), {kCpLog, kTftpLog, kNandwriteLog, kLeakLog});
    opt.keep.insert(opt.keep.end(), paths.begin(), paths.end());
    return opt;
}

const std::string kWhole = "-tftp 127.0.0.1 all -w";

// A start whose output and exit status end up in file.
std::string Into(const std::string &args, const std::string &file)
{
    return scenario::Updater() + " " + args + " >" + file + " 2>&1; echo \"rc=$?\" >>" + file + "; ";
}

// A whole update in the background (output in /tmp/a.out, process $a), and
// a wait until the condition holds.
std::string WholeUpdateUntil(const std::string &condition, const std::string &what)
{
    return kPrelude + scenario::Updater() + " " + kWhole + " >/tmp/a.out 2>&1 & a=$!; " +
           ShWaitFor(condition, what, 60);
}

const std::string kLogStarted = "grep -q 'Start update process' /var/log/update.log 2>/dev/null";

std::string LinesEndingIn(const RunResult &r, const std::string &path, const std::string &end)
{
    std::istringstream in(r.Kept(path));
    std::string out;
    for (std::string line; std::getline(in, line);) {
        if (line.ends_with(end)) {
            out += line + "\n";
        }
    }
    return out;
}

// No block erased twice and no page written twice: what a second writer on
// the same partitions leaves.
std::string Rewritten(const RunResult &r)
{
    std::map<std::tuple<int, std::string, uint64_t>, int> seen;
    std::string twice;
    for (const scenario::FlashOp &f : r.flash) {
        if ((f.op == "erase" || f.op == "write") && ++seen[{f.mtd, f.op, f.offset}] == 2) {
            twice += "mtd" + std::to_string(f.mtd) + " " + f.op + " " + std::to_string(f.offset) + "\n";
        }
    }
    return twice;
}

bool Touched(const RunResult &r, int mtd)
{
    return !r.FlashOf(mtd, "erase").empty() || !r.FlashOf(mtd, "write").empty();
}

// ---- a second start beside a running update ---------------------------------------

// A start form and what it does alone on this board.
struct Form {
    const char *name;
    const char *args;     // after the updater's path
    const char *success;  // in its log when it succeeds
    std::vector<int> progress;
    unsigned starts;      // "Start update process" lines of its log
    bool kernel;          // partitions written
    bool program;
    bool record;          // an update record written
};

const std::vector<int> kWriting = {60, 65, 70, 80, 85, 99, 100};
const Form kForms[] = {
    {"First", "-tftp 127.0.0.1 all -w", "update all success!\n", {20, 60, 65, 70, 80, 85, 99, 100, 99, 100}, 2, true,
     true, true},
    {"Loop", "-tftp 127.0.0.1 all -w -loop", "update all success!\n", kWriting, 1, true, true, true},
    {"VAll", "-tftp 127.0.0.1 -v all -w", "update all success!\n", kWriting, 1, true, true, true},
    {"Debug", "-tftp 127.0.0.1 uImage -d -w", "Write flash over.\n", {5, 10, 40}, 1, true, false, false},
    {"Check", "-tftp 127.0.0.1 all -check", "Count sha256 over!", {}, 1, false, false, false},
};

struct Gap {
    const char *name;
    const char *seconds;
};

void PrintTo(const Form &f, std::ostream *os)
{
    *os << f.name;
}

void PrintTo(const Gap &g, std::ostream *os)
{
    *os << g.name;
}

const Gap kGaps[] = {{"At0s", "0"}, {"At300ms", "0.3"}, {"At2s", "2"}, {"At6s", "6"}};

using Row = std::tuple<Form, Form, Gap>;

class OneAtATime : public testing::TestWithParam<Row> {};

// The second start is refused before it changes anything of the running
// update (its copy in /tmp/memupdate, its package, its progress, its log, its
// record, its flash), and the running one ends as it would alone. Started at
// the same moment, either one may be the one that runs.
TEST_P(OneAtATime, TheSecondStartIsRefusedAndTheFirstEndsAsAlone)
{
    const auto &[first, second, gap] = GetParam();
    const Images im;
    Device dev;
    // The fetch alone outlasts the last start.
    SetUpBoard(&dev, im, 7, 0);
    const std::string updater = scenario::Updater() + " ";
    RunResult r = dev.Sh(kPrelude + updater + first.args + " >/tmp/a.out 2>&1 & a=$!; sleep " + gap.seconds + "; " +
                             updater + second.args + " >/tmp/b.out 2>&1 & b=$!; wait $a; echo \"rc=$?\" >>/tmp/a.out; "
                             "wait $b; echo \"rc=$?\" >>/tmp/b.out",
                         Keeping({"/tmp/a.out", "/tmp/b.out"}));
    const std::string a = r.Kept("/tmp/a.out");
    const std::string b = r.Kept("/tmp/b.out");
    const bool bRefused = b == kRefusal + "rc=255\n";
    if (std::string(gap.seconds) != "0") {
        ASSERT_TRUE(bRefused) << "second:\n" << b << "\nfirst:\n" << a << r.err;
    }
    const Form &ran = bRefused ? first : second;
    EXPECT_EQ(bRefused ? b : a, kRefusal + "rc=255\n") << "first:\n" << a << "\nsecond:\n" << b;
    const std::string &out = bRefused ? a : b;
    EXPECT_TRUE(out.ends_with("rc=0\n")) << out;

    EXPECT_EQ(Count(LinesEndingIn(r, kCpLog, " /tmp/memupdate"), "\n"), 1u) << r.Kept(kCpLog);
    EXPECT_EQ(Count(r.Kept(kTftpLog), "\n"), 1u) << r.Kept(kTftpLog);
    EXPECT_EQ(kit::Progress(r), ran.progress);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Has(log, ran.success)) << log;
    EXPECT_EQ(Count(log, "Start update process: "), ran.starts) << log;
    EXPECT_EQ(Count(dev.Runtime(kRecord), "Previous Verion: "), ran.record ? 1u : 0u) << dev.Runtime(kRecord);
    EXPECT_EQ(Rewritten(r), "");
    EXPECT_EQ(Touched(r, 4), ran.kernel);
    EXPECT_EQ(Touched(r, 5), ran.program);
    if (ran.kernel) {
        EXPECT_TRUE(kit::Holds(dev, 4, im.kernel));
    }
    if (ran.program) {
        EXPECT_TRUE(kit::Holds(dev, 5, im.program));
    }
    EXPECT_EQ(r.Kept(kLeakLog), "");
    EXPECT_EQ(r.down, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Run, OneAtATime, testing::Combine(testing::ValuesIn(kForms), testing::ValuesIn(kForms),
                                                           testing::ValuesIn(kGaps)),
                         [](const testing::TestParamInfo<Row> &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name + "_" +
                                    std::get<2>(i.param).name;
                         });

// ---- a second stage whose first stage is gone ---------------------------------

// The package's updater holds the update with its first stage and after it:
// killed while the program is written, the first leaves its second stage
// writing alone until it ends, and only then may the next update start.
TEST(Orphan, HoldsTheUpdateUntilItEnds)
{
    const Images im;
    Device dev;
    SetUpBoard(&dev, im, 0, 3);
    RunResult r = dev.Sh(WholeUpdateUntil("grep -q /dev/mtd5 " + kNandwriteLog + " 2>/dev/null", "the program write") +
                             "kill -9 $a; wait $a; " + Into(kWhole, "/tmp/b.out") +
                             ShWaitFor("! pidof busybox >/dev/null", "the second stage", 60) +
                             Into(kWhole, "/tmp/c.out"),
                         Keeping({"/tmp/a.out", "/tmp/b.out", "/tmp/c.out"}));
    const std::string a = r.Kept("/tmp/a.out");
    EXPECT_EQ(r.Kept("/tmp/b.out"), kRefusal + "rc=255\n") << a;
    EXPECT_EQ(Count(a, "update all success!\n"), 1u) << a;
    EXPECT_FALSE(Has(a, "timed out")) << a;
    const std::string c = r.Kept("/tmp/c.out");
    EXPECT_TRUE(Has(c, "update all success!\n") && c.ends_with("rc=0\n")) << c;
    // The refused start copied and fetched nothing.
    EXPECT_EQ(Count(LinesEndingIn(r, kCpLog, " /tmp/memupdate"), "\n"), 2u) << r.Kept(kCpLog);
    EXPECT_EQ(Count(r.Kept(kTftpLog), "\n"), 2u) << r.Kept(kTftpLog);
    EXPECT_EQ(Count(dev.Runtime(kRecord), "Previous Verion: "), 2u) << dev.Runtime(kRecord);
    EXPECT_TRUE(kit::Holds(dev, 4, im.kernel) && kit::Holds(dev, 5, im.program));
    EXPECT_EQ(r.Kept(kLeakLog), "");
}

// A killed update leaves no hold behind, also while a command it started
// (its fetch) still runs: only the package's updater is handed the lock.
// (The next start waits for the killed one to be gone: a process killed
// is not dead at once, and holds the lock until it is.)
TEST(Crash, ADeadUpdateNeverBlocksTheNext)
{
    const Images im;
    Device dev;
    SetUpBoard(&dev, im, 3, 0);
    RunResult r = dev.Sh(WholeUpdateUntil("[ -s " + kTftpLog + " ]", "the fetch") + "kill -9 $a; wait $a; " +
                             Into(kWhole, "/tmp/b.out"),
                         Keeping({"/tmp/a.out", "/tmp/b.out"}));
    const std::string b = r.Kept("/tmp/b.out");
    EXPECT_TRUE(Has(b, "update all success!\n") && b.ends_with("rc=0\n")) << b << r.Kept("/tmp/a.out");
    EXPECT_TRUE(kit::Holds(dev, 4, im.kernel) && kit::Holds(dev, 5, im.program));
    EXPECT_EQ(r.Kept(kLeakLog), "");
}

// ---- the web page's hand-on ---------------------------------------------------

struct WebCase {
    const char *name;
    const char *args;    // after -local /srv/pkg
    const char *handed;  // the launch line's words after the directory
    bool writes;
    int status;
};

void PrintTo(const WebCase &c, std::ostream *os)
{
    *os << c.name;
}

const WebCase kWebCases[] = {
    {"CheckOnly", "program -check -web", "'program' '-check' '-web' -loop", false, 0},
    {"Update", "program -web -w", "'program' '-w' '-web' -loop", true, 0},
    // Board 9's "all" is none of the single target words: nothing to do is
    // no success.
    {"AllOnBoard9", "all -web -w", "'-w' '-web' -loop", false, 255},
};

class WebHandOn : public testing::TestWithParam<WebCase> {};

// An argument this updater does not know hands the request to the package's
// updater (this build), which does the work itself with what it knows.
TEST_P(WebHandOn, ThePackagesUpdaterDoesTheWork)
{
    const WebCase &c = GetParam();
    const Images im;
    Device dev;
    SetUpBoard(&dev, im, 0, 0);
    RunResult r = dev.Sh(kPrelude + scenario::Updater() + " -local /srv/pkg " + c.args + "; echo rc=$?", Keeping({}));
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Has(r.out, "Launch update cmd (chmod +x /tmp/busybox && /tmp/busybox update -local '/srv/pkg/' " +
                               std::string(c.handed) + ")\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with("rc=" + std::to_string(c.status) + "\n")) << r.out << r.err;
    EXPECT_EQ(Has(r.out, ") failed\n"), c.status != 0) << r.out;
    EXPECT_FALSE(Has(r.out, kRefusal)) << r.out;
    EXPECT_EQ(Has(log, "unrecognized arguments ignored: -web \n"), c.status == 0) << log;
    EXPECT_FALSE(Touched(r, 4));
    EXPECT_EQ(Touched(r, 5), c.writes);
    EXPECT_EQ(kit::Holds(dev, 5, im.program), c.writes);
    EXPECT_EQ(r.Kept(kLeakLog), "");
    EXPECT_EQ(r.down, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Run, WebHandOn, testing::ValuesIn(kWebCases),
                         [](const testing::TestParamInfo<WebCase> &i) { return std::string(i.param.name); });

// ---- starts that only read ----------------------------------------------------

struct ReadCase {
    const char *args;
    int status;
    const char *text;
};

// Started while an update runs, each does what it does alone.
const ReadCase kReadOnly[] = {
    {"-v", 0, "Current version: B1203\n"},
    {"-tftp 127.0.0.1 all -i", 0, "Inerversion: KTBQV300R003B03\n"},
    {"-h", 0, "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"},
    {"-tftp 127.0.0.1", 255, "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"},
    {"-tftp 127.0.0.1 all -u", 255, "Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n"},
    {"-tftp 192.168.1 all -web", 255, "ip address  error(i)\n"},
};

TEST(ReadOnlyStart, IsNeverRefused)
{
    const Images im;
    Device dev;
    SetUpBoard(&dev, im, 3, 0);
    std::string script = WholeUpdateUntil(kLogStarted, "the update");
    for (size_t i = 0; i < std::size(kReadOnly); ++i) {
        script += Into(kReadOnly[i].args, "/tmp/r" + std::to_string(i));
    }
    scenario::RunOptions opt = Keeping({"/tmp/a.out"});
    for (size_t i = 0; i < std::size(kReadOnly); ++i) {
        opt.keep.push_back("/tmp/r" + std::to_string(i));
    }
    RunResult r = dev.Sh(script + "wait", opt);
    for (size_t i = 0; i < std::size(kReadOnly); ++i) {
        const ReadCase &c = kReadOnly[i];
        const std::string out = r.Kept("/tmp/r" + std::to_string(i));
        EXPECT_TRUE(Has(out, c.text) && out.ends_with("rc=" + std::to_string(c.status) + "\n")) << c.args << ":\n"
                                                                                                   << out;
        EXPECT_FALSE(Has(out, kRefusal)) << c.args;
    }
    EXPECT_TRUE(Has(r.Kept("/tmp/a.out"), "update all success!\n")) << r.Kept("/tmp/a.out");
    EXPECT_EQ(Count(LinesEndingIn(r, kCpLog, " /tmp/memupdate"), "\n"), 1u) << r.Kept(kCpLog);
    EXPECT_EQ(Count(r.Kept(kTftpLog), "\n"), 1u) << r.Kept(kTftpLog);
}

// ---- where the lock cannot be had ---------------------------------------------

struct ForeignCase {
    const char *name;
    const char *plant;  // what someone left at /tmp/update.lock
};

void PrintTo(const ForeignCase &c, std::ostream *os)
{
    *os << c.name;
}

const ForeignCase kForeign[] = {
    {"Link", "ln -s /tmp/target /tmp/update.lock"},
    {"Fifo", "mkfifo /tmp/update.lock"},
};

class ForeignLockFile : public testing::TestWithParam<ForeignCase> {};

// The lock file is never followed or waited on; the count of running
// updaters still refuses a second start.
TEST_P(ForeignLockFile, LeavesTheCountToRefuse)
{
    const ForeignCase &c = GetParam();
    const Images im;
    Device dev;
    SetUpBoard(&dev, im, 3, 0);
    RunResult r = dev.Sh(std::string(c.plant) + "; " + WholeUpdateUntil(kLogStarted, "the update") +
                             Into(kWhole + " -loop", "/tmp/b.out") + "wait; ls /tmp/target 2>&1",
                         Keeping({"/tmp/a.out", "/tmp/b.out"}));
    EXPECT_EQ(r.Kept("/tmp/b.out"), kRefusal + "rc=255\n");
    EXPECT_TRUE(Has(r.Kept("/tmp/a.out"), "update all success!\n")) << r.Kept("/tmp/a.out");
    EXPECT_TRUE(Has(r.out, "No such file or directory")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Run, ForeignLockFile, testing::ValuesIn(kForeign),
                         [](const testing::TestParamInfo<ForeignCase> &i) { return std::string(i.param.name); });

}  // namespace
