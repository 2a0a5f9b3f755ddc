// One update at a time, through the real executable on the simulated board 9:
// a second start in every form beside a running update in every form, a
// second stage left alone by its first, the web page's hand-on to the
// package's updater (this build), and the starts that only read.
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <sys/stat.h>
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
// Every cp and tftp the updater's commands run, one line of arguments each.
const std::string kCpLog = "/tmp/cp.log";
const std::string kTftpLog = "/tmp/tftp.log";

struct Images {
    std::string kernel = TestBytes(200000, 50);
    std::string program = TestBytes(300001, 51);
};

// Board 9 as in the field, with this build as the package's updater, and
// recording stand-ins in /srv/rec: cp, a tftp that takes its time, and a
// nandwrite that does (so that a second start meets the writing too).
void SetUpBoard(Device *dev, const Images &im, unsigned fetchSeconds, unsigned writeSeconds)
{
    kit::SetUpSignedBoard(dev);
    kit::PackageSpec spec;
    spec.kernel = im.kernel;
    spec.program = im.program;
    spec.updaterPath = scenario::Updater();
    dev->File("/srv/pkg/Program.bin", kit::Build(spec));
    dev->File("/srv/pkg/uImage", im.kernel);
    dev->File("/srv/rec/cp", "#!/bin/sh\necho \"$*\" >>" + kCpLog + "\nexec /bin/cp \"$@\"\n", 0755);
    dev->File("/srv/rec/tftp",
              "#!/bin/sh\necho \"$*\" >>" + kTftpLog + "\nsleep " + std::to_string(fetchSeconds) +
                  "\nexec /usr/bin/tftp \"$@\"\n",
              0755);
    dev->File("/srv/slow/nandwrite",
              "#!/bin/sh\nsleep " + std::to_string(writeSeconds) + "\nexec /srv/real/nandwrite \"$@\"\n", 0755);
}

// Servers up, the slow nandwrite in place of the board's (same name, so that
// it records as itself), the recording tools first in PATH.
const std::string kPrelude = "/.sim/bin/servers tftp /srv/pkg && mkdir -p /srv/real && "
                             "mv /usr/sbin/nandwrite /srv/real/nandwrite && cp /srv/slow/nandwrite /usr/sbin/ && "
                             "export PATH=/srv/rec:$PATH; ";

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
    bool writes;          // kernel (and program, unless debug) written
    bool program;
    bool record;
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
    SetUpBoard(&dev, im, 5, 2);
    const std::string updater = scenario::Updater() + " ";
    scenario::RunOptions opt = kit::Recording(180);
    opt.keep.insert(opt.keep.end(), {"/tmp/a.out", "/tmp/b.out", kCpLog, kTftpLog});
    RunResult r = dev.Sh(kPrelude + updater + first.args + " >/tmp/a.out 2>&1 & a=$!; sleep " + gap.seconds + "; " +
                             updater + second.args + " >/tmp/b.out 2>&1 & b=$!; wait $a; echo \"rc=$?\" >>/tmp/a.out; "
                             "wait $b; echo \"rc=$?\" >>/tmp/b.out",
                         opt);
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
    EXPECT_EQ(Touched(r, 4), ran.writes);
    EXPECT_EQ(Touched(r, 5), ran.program);
    if (ran.writes) {
        EXPECT_TRUE(kit::Holds(dev, 4, im.kernel));
    }
    if (ran.program) {
        EXPECT_TRUE(kit::Holds(dev, 5, im.program));
    }
    EXPECT_EQ(r.down, "exit 0");
}

INSTANTIATE_TEST_SUITE_P(Run, OneAtATime, testing::Combine(testing::ValuesIn(kForms), testing::ValuesIn(kForms),
                                                           testing::ValuesIn(kGaps)),
                         [](const testing::TestParamInfo<Row> &i) {
                             return std::string(std::get<0>(i.param).name) + "_" + std::get<1>(i.param).name + "_" +
                                    std::get<2>(i.param).name;
                         });

}  // namespace
