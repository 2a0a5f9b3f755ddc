// Package updates through the real executable on the simulated board 9:
// check-only runs and the boot-loader prompt on a terminal of the device.
#include <csignal>
#include <fcntl.h>
#include <ostream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "package_kit.h"
#include "prompt_answer.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

// The three images take consecutive seeds, so seed 11 gives 11, 12 and 13. The other fields keep
// the spec's defaults, and a test may change them before it calls kit::Build.
kit::PackageSpec SmallSpec(uint32_t seed)
{
    kit::PackageSpec spec;
    spec.kernel = TestBytes(200000, seed);
    spec.program = TestBytes(300000, seed + 1);
    spec.uboot = TestBytes(70000, seed + 2);
    return spec;
}

std::string SmallPackage(uint32_t seed)
{
    return kit::Build(SmallSpec(seed));
}

// Board 9 with the versions the test packages are measured against.
void SetUpBoard(Device *dev)
{
    kit::PutEnvironment(dev);
    dev->File("/program/.version", kit::Version());
}

// Looks at the flash as a whole, whatever the partition. Other operations don't count, and an
// empty record gives true.
bool NothingWritten(const RunResult &r)
{
    for (const scenario::FlashOp &f : r.flash) {
        if (f.op == "erase" || f.op == "write") {
            return false;
        }
    }
    return true;
}

// ---- check-only runs --------------------------------------------------------

struct CheckCase {
    const char *name;
    size_t flipAt;  // 0: package unchanged
    // When false, /.pub_key is left off the device. The flip at 3000 that ends in -12 with the key
    // then passes.
    bool pubKey;
    const char *pub;         // the package's public version
    const char *board;       // the package's one compatible board
    const char *inner;       // the package's inner version
    const char *localInner;  // the device's
    // The exit status as the shell's $? shows it: a negative result is cut to eight bits, so -9
    // arrives as 247 and -12 as 244.
    int status;
    const char *message;
};

// 4096 and above is under the CRC; 3000 lies in the head, under the digest only.
const CheckCase kCheckCases[] = {
    {"Good", 0, true, kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, 0, "Begin to start watch!\n"},
    {"BadCrc", 5000, true, kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, 256 - 9,
     "update check crc failed.\n"},
    {"BadSignature", 3000, true, kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, 256 - 12,
     "update check digital signature failed.\n"},
    {"NoKeyNoSignatureCheck", 3000, false, kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, 0,
     "Begin to start watch!\n"},
    {"Older", 0, true, kit::kOlder, kit::kBoard, kit::kInner, kit::kLocalInner, 256 - 7,
     "Local version bigger than or equal as update version, not need update!\n"},
    {"SameVersion", 0, true, kit::kLocalPub, kit::kBoard, kit::kInner, kit::kLocalInner, 256 - 7,
     "check update valid failed.\n"},
    {"WrongBoard", 0, true, kit::kNewer, "NVR-B7", kit::kInner, kit::kLocalInner, 256 - 8,
     "Board type is not compatible.\n"},
    {"SpecialPair", 0, true, kit::kNewer, kit::kBoard, "KTBQV300R006B13", "KTBQV300R006B70", 256 - 13,
     "Local version is KTBQV300R006B70, but New version is KTBQV300R006B13\n"},
};

void PrintTo(const CheckCase &c, std::ostream *os)
{
    *os << c.name;
}

class CheckOnly : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckOnly, EndsWithItsCodeAndNeverReboots)
{
    const CheckCase &c = GetParam();
    kit::PackageSpec spec = SmallSpec(11);
    spec.pub = c.pub;
    spec.boards = {c.board};
    spec.inner = c.inner;
    std::string package = kit::Build(spec);
    ASSERT_FALSE(package.empty());
    // Position 0 means no damage. XOR with a mask that isn't zero changes the byte whatever it
    // held.
    if (c.flipAt != 0) {
        package[c.flipAt] = static_cast<char>(package[c.flipAt] ^ 0x5a);
    }
    Device dev;
    dev.File("/program/.version", kit::Version(c.localInner));
    dev.File("/srv/pkg/Program.bin", package);
    if (c.pubKey) {
        dev.File("/.pub_key", kit::PubKey());
    }
    // From /tmp, so that the clean-up of a failed check shows.
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ && echo x >/tmp/psResult && " + scenario::Updater() +
                         " -local /tmp all -check; echo \"rc=$?\"; ls /tmp");
    // The updater's status is read from this printed line. The closing line feed makes the whole
    // number match, not just its first digits.
    EXPECT_TRUE(Has(r.out, "rc=" + std::to_string(c.status) + "\n")) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    EXPECT_TRUE(NothingWritten(r));
    EXPECT_TRUE(r.signals.empty());
    // The shell's last command is ls, so this says nothing about the check's result. It shows that
    // no reboot cut the command line short.
    EXPECT_EQ(r.down, "exit 0");
    EXPECT_FALSE(Has(r.out, "System reboot"));
    const bool failed = c.status != 0;
    EXPECT_EQ(Has(r.out, "load or update failed!err:"), failed) << r.out;
    // The name comes from ls /tmp and is matched as a whole line; the rc line supplies the line
    // feed before the first name. A failed check takes the package out of /tmp, a passed one
    // leaves it.
    EXPECT_EQ(Has(r.out, "\nProgram.bin\n"), !failed) << r.out;
    if (failed) {
        EXPECT_FALSE(Has(r.out, "\npsResult\n") || Has(r.out, "\nupdate_rate.log\n")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, CheckOnly, testing::ValuesIn(kCheckCases),
                         [](const testing::TestParamInfo<CheckCase> &i) { return std::string(i.param.name); });

// A package on a read-only medium (a write-protected stick): the signature
// check reads it only, so the signed package passes and a damaged one fails.
TEST(CheckOnlyReadOnly, SignatureIsCheckedOnAReadOnlyMedium)
{
    const std::string package = kit::Build(SmallSpec(12));
    ASSERT_FALSE(package.empty());
    std::string damaged = package;
    damaged[3000] = static_cast<char>(damaged[3000] ^ 0x5a); // under the digest only
    kit::HostDir host;
    for (const char *name : {"good", "damaged"}) {
        mkdir((host.Path() + "/" + name).c_str(), 0755);
    }
    scenario::WriteFile(host.Path() + "/good/Program.bin", package);
    scenario::WriteFile(host.Path() + "/damaged/Program.bin", damaged);
    Device dev;
    dev.File("/program/.version", kit::Version());
    dev.File("/.pub_key", kit::PubKey());
    dev.Bind(host.Path(), "/media/usb", true);
    const std::string run = scenario::Updater() + " -local /media/usb/";
    // The text read-only is printed only if touch fails, which proves that the mount refuses
    // writes. The semicolons start the second run whatever the first returned. The statuses to
    // come are 0 and 244.
    RunResult r = dev.Sh("touch /media/usb/good/x 2>/dev/null || echo read-only; " + run + "good all -check; echo "
                         "\"rc=$?\"; " + run + "damaged all -check; echo \"rc=$?\"", kit::Recording(120));
    EXPECT_TRUE(Has(r.out, "read-only\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "rc=0\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "update check digital signature failed.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "rc=" + std::to_string(256 - 12) + "\n")) << r.out;
    EXPECT_TRUE(NothingWritten(r));
    EXPECT_TRUE(r.signals.empty());
}

// ---- the boot-loader prompt on a terminal -------------------------------------

struct PtyResult {
    // Stays -1 when the pipes can't be made. Otherwise it is the launcher's exit code, or 128 plus
    // the signal number, such as 137 after SIGKILL.
    int status = -1;
    std::string out;
};

// Boots the device with argv on its terminal and types the answer once the
// prompt is there: typing earlier would be flushed with the terminal setting.
PtyResult RunOnPty(const Device &dev, const std::vector<std::string> &argv, const std::string &answer)
{
    std::vector<std::string> args = {scenario::Launcher(), "--board", dev.Dir(), "--timeout", "90", "--pty", "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return {};
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        // If it stayed open, the child's own copy of the writing end would keep its input from
        // reaching end of file.
        close(in[1]);
        close(out[0]);
        // execv wants writable pointers closed by a null. They point into args, so args must not
        // change before the call.
        std::vector<char *> v;
        for (std::string &a : args) {
            v.push_back(a.data());
        }
        v.push_back(nullptr);
        execv(v[0], v.data());
        // Reached only when execv fails. _exit skips the test program's exit handlers in the
        // child, and 125 turns up as the result's status.
        _exit(125);
    }
    close(in[0]);
    // The parent must give up its copy of the writing end, or reading out[0] would not end when
    // the launcher exits.
    close(out[1]);
    PtyResult res;
    const PromptAnswer a = AnswerPrompt(out[0], in[1], answer, [&](std::string_view piece) {
        res.out.append(piece);
        return true;
    }, 120);
    // The kill has to come before waitpid, which would otherwise block for as long as a hung
    // launcher lives.
    if (a.timedOut) {
        kill(pid, SIGKILL);
    }
    close(in[1]);
    close(out[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    res.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // Checked once the child has been reaped. It is an EXPECT because a fatal assertion returns
    // without a value, which is not possible here.
    EXPECT_TRUE(a.typed) << "no prompt: " << res.out;
    return res;
}

struct AnswerCase {
    const char *name;
    // A carriage return ends the answer, a line feed does not. In "\x1b[Ay" the hex escape stops
    // at the bracket, so a plain y follows the arrow sequence.
    std::string typed;
    // True when exactly y or yes is left after editing: x, backspace, y leaves y, while "yes "
    // keeps its blank and is refused.
    bool confirms;
    std::string shown;  // what the terminal shows after the prompt
};

const AnswerCase kAnswers[] = {
    {"Y", "y\r", true, "(y/n):y"},
    {"Yes", "yes\r", true, "(y/n):yes"},
    {"N", "n\r", false, "(y/n):n"},
    {"UpperY", "Y\r", false, "(y/n):Y"},
    {"YesBlank", "yes \r", false, "(y/n):yes "},
    {"UpArrowStoresNothing", "\x1b[Ay\r", true, "(y/n):y"},
    {"BracketAloneStoresNothing", "[y\r", true, "(y/n):y"},
    {"BackspaceAtStartIgnored", "\by\r", true, "(y/n):y"},
    {"BackspaceDropsOne", "x\by\r", true, "(y/n):x\b \by"},
    {"LineFeedDoesNotEnd", "n\ny\r", false, "(y/n):ny"},
    // The answer buffer keeps 511 characters; the rest is neither stored nor shown.
    {"LongAnswerStopsAt511", std::string(600, 'y') + "\r", false, "(y/n):" + std::string(511, 'y') + "\r"},
};

void PrintTo(const AnswerCase &c, std::ostream *os)
{
    *os << c.name;
}

class Prompt : public testing::TestWithParam<AnswerCase> {};

TEST_P(Prompt, ConfirmsOnlyYOrYes)
{
    const AnswerCase &c = GetParam();
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", SmallPackage(21));
    PtyResult r = RunOnPty(dev, {scenario::Updater(), "-local", "/srv/pkg", "u-boot", "-loop", "-w"}, c.typed);
    // The main thread starts its watch while the worker runs: its line may
    // land anywhere in the prompt's.
    for (const std::string watch : {"Begin to start watch!\r\n", "Begin to start watch!\n"}) {
        for (size_t at; (at = r.out.find(watch)) != std::string::npos;) {
            r.out.erase(at, watch.size());
        }
    }
    // The terminal turns each line feed into a carriage return and a line feed.
    std::string plain = r.out;
    std::erase(plain, '\r');
    EXPECT_TRUE(Has(plain, "warning: it will be a risk to update u-boot!\nplease make sure the device will not be "
                           "powered off or rebooted while updating!\nplease confirm (y/n):"))
        << r.out;
    // Compared with the carriage returns still in place: the long answer's text ends in one, which
    // shows that no 512th y was printed.
    EXPECT_TRUE(Has(r.out, c.shown)) << r.out;
    EXPECT_TRUE(Has(r.out, "Nothing to do.")) << r.out;
    EXPECT_FALSE(Has(r.out, "cp lib and tools."));
    std::string shownPlain = c.shown;
    std::erase(shownPlain, '\r');
    // The refusal must stand on the line right after the answer. back() needs a text that isn't
    // empty, and each table entry starts with "(y/n):".
    if (shownPlain.back() != '\n') {
        shownPlain += "\n";
    }
    EXPECT_EQ(Has(plain, shownPlain + "user quit updating u-boot.bin!\n"), !c.confirms) << r.out;
    EXPECT_EQ(Has(r.out, " to update envcrc bakenvcrc. "), c.confirms) << r.out;
    if (!c.confirms) {
        EXPECT_TRUE(Has(r.out, "err:-1!")) << r.out;
        // The reboot text must start right after the first ": " of the last boot line. If it is
        // missing, find gives npos, which equals no position plus 2, so the check fails.
        EXPECT_EQ(dev.Boots().back().find("reboot: signal 15"), dev.Boots().back().find(": ") + 2)
            << dev.Boots().back();
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Prompt, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

TEST(PromptInput, ClosedInputRefuses)
{
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", SmallPackage(31));
    // /dev/null gives end of file at once, so no answer can be read, and that has to count as a
    // refusal.
    RunResult r = dev.Sh(scenario::Updater() + " -local /srv/pkg u-boot -loop -w </dev/null");
    EXPECT_TRUE(Has(r.out, "\r\nuser quit updating u-boot.bin!\n")) << r.out;
    EXPECT_TRUE(Has(r.Kept("/var/log/update.log"), "Set Attributes First Failed!")) << "not a terminal";
    EXPECT_TRUE(NothingWritten(r));
    // rfind with start 0 is a prefix test. The refusal ends in a reboot although -w was given.
    EXPECT_EQ(r.down.rfind("reboot: signal 15", 0), 0u) << r.down;
}

}  // namespace
