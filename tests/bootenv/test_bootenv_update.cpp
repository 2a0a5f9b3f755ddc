// Boot-loader updates through the real executable, confirmed on a terminal
// of the device: the environment is rewritten before the boot loader when
// the package's public version or the installed revision asks for it, and a
// failed rewrite leaves the boot loader as it was.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "env_copies.h"
#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

namespace {

using kit::Has;
using scenario::Device;
using scenario::RunResult;

const std::string kAnswerTty = ANSWER_TTY_BIN;

struct Case {
    const char *name;
    const char *pub;  // the package's public version
    const char *rev;  // the installed boot loader's revision
    const char *conf; // board.conf line, or ""
    std::string lines; // the decision's line, the rewrite's, the worker's
    uint32_t size;    // the span the copies must carry afterwards, 0: untouched
    bool ubootWritten;
};

const Case kCases[] = {
    {"ImageVersionAsks", "B1221P01", "1.60.0.9", "",
     "Image need to update env\n\nsuccess to update envcrc bakenvcrc. \n", kLarge, true},
    {"InstalledRevisionAsks", "B1222P15", "1.57.0.9", "",
     "Local need to update env\n\nsuccess to update envcrc bakenvcrc. \n", kSmall, true},
    {"NeitherAsks", "B1222P15", "1.58.0.9", "", "\nno need to update envcrc bakenvcrc. \n", 0, true},
    {"FailedRewriteKeepsTheBootLoader", "B1221P01", "1.60.0.9", "fault 2 0x0 erase nth 1",
     "Image need to update env\nEnv Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\n"
     "\nfailed to update back env iRet -1.\n",
     0, false},
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class BootEnvUpdate : public testing::TestWithParam<Case> {};

// A boot-loader update of the second stage, confirmed on the terminal.
RunResult UbootUpdate(Device *dev, const kit::PackageSpec &spec)
{
    dev->File("/srv/pkg/Program.bin", kit::Build(spec));
    scenario::RunOptions opt;
    opt.timeout = 120;
    RunResult r =
        dev->Run({kAnswerTty, "y\r", scenario::Updater(), "-local", "/srv/pkg", "u-boot", "-loop", "-w"}, opt);
    std::erase(r.out, '\r'); // the terminal ends its lines with a carriage return too
    return r;
}

kit::PackageSpec UbootSpec(const char *pub)
{
    kit::PackageSpec spec;
    spec.pub = pub;
    spec.kernel = TestBytes(200000, 1);
    spec.program = TestBytes(300000, 2);
    spec.uboot = TestBytes(70000, 3);
    return spec;
}

TEST_P(BootEnvUpdate, UbootUpdateRewritesTheEnvironmentFirst)
{
    const Case &c = GetParam();
    Device dev;
    dev.File("/program/.version", kit::Version());
    dev.Proc("uboot_rev", std::string(c.rev) + "\n");
    // Installed with the other span, so that a rewrite changes every CRC.
    const std::string env = FactoryCopy(1, c.size == kLarge ? kSmall : kLarge);
    const std::string bak = FactoryCopy(2, c.size == kLarge ? kSmall : kLarge);
    dev.WriteFlash(2, 0, env);
    dev.WriteFlash(7, 0, bak);
    dev.Conf(c.conf);
    const kit::PackageSpec spec = UbootSpec(c.pub);
    RunResult r = UbootUpdate(&dev, spec);
    const std::string &out = r.out;
    const std::string log = r.Kept("/var/log/update.log");

    // The watch announces itself from the other thread, which may land
    // between the prompt and the answer's echo.
    std::string dialog = out;
    if (size_t at = dialog.find("Begin to start watch!\n"); at != std::string::npos) {
        dialog.erase(at, strlen("Begin to start watch!\n"));
    }
    EXPECT_TRUE(Has(dialog, "please confirm (y/n):y")) << c.name << ": " << out;
    EXPECT_TRUE(Has(out, c.lines)) << c.name << ": " << out;
    EXPECT_EQ(Has(out, " need to update env\n"), Has(c.lines, " need to update env\n")) << c.name;
    EXPECT_EQ(dev.ReadFlash(1, 0, spec.uboot.size()) == spec.uboot, c.ubootWritten) << c.name;
    EXPECT_EQ(r.FlashOf(1, "erase").empty() && r.FlashOf(1, "write").empty(), !c.ubootWritten) << c.name;
    if (c.ubootWritten) {
        EXPECT_LT(log.find("update envcrc bakenvcrc."), log.find("loading u-boot.bin....")) << c.name << log;
    }
    for (auto [mtd, factory] : {std::pair {2, &env}, std::pair {7, &bak}}) {
        std::string got = dev.ReadPartition(mtd);
        EXPECT_EQ(got, c.size == 0 ? *factory : WithCrc(*factory, c.size)) << c.name << " mtd" << mtd;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, BootEnvUpdate, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Copies no span's CRC holds: a board whose environment was never saved
// (both erased; its boot loader runs on built-in defaults) or both copies
// torn. Neither is touched and the boot loader is written. A torn copy
// beside a good one takes the good one's data.
struct CopiesCase {
    const char *name;
    int torn; // 2: both copies, 1: the environment, 0: neither but erased
};

const CopiesCase kCopiesCases[] = {{"NeverSaved", 0}, {"BothTorn", 2}, {"OneTorn", 1}};

void PrintTo(const CopiesCase &c, std::ostream *os)
{
    *os << c.name;
}

// Cut midway through its write: the first half erased, the rest as written.
std::string Torn(uint32_t seed)
{
    return FactoryCopy(seed, kSmall).replace(0, kPart / 2, kPart / 2, '\xff');
}

class BootEnvCopies : public testing::TestWithParam<CopiesCase> {};

TEST_P(BootEnvCopies, BootLoaderIsWrittenAndTheCopiesFollowTheGoodOne)
{
    const CopiesCase &c = GetParam();
    Device dev;
    dev.File("/program/.version", kit::Version());
    const std::string erased(kPart, '\xff');
    const std::string env = c.torn == 0 ? erased : Torn(1);
    const std::string bak = c.torn == 0 ? erased : c.torn == 2 ? Torn(2) : FactoryCopy(2, kSmall);
    dev.WriteFlash(2, 0, env);
    dev.WriteFlash(7, 0, bak);
    const kit::PackageSpec spec = UbootSpec("B1221P01"); // asks for the rewrite
    RunResult r = UbootUpdate(&dev, spec);
    const std::string log = r.Kept("/var/log/update.log");

    EXPECT_TRUE(Has(r.out, "Image need to update env\n\nsuccess to update envcrc bakenvcrc. \n")) << r.out;
    EXPECT_FALSE(Has(r.out, "failed")) << r.out;
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(kit::Holds(dev, 1, spec.uboot)) << c.name << ": boot loader not written";
    EXPECT_EQ(kit::Count(log, "Env and BakEnv both fail their CRC, both left as they are\n"), c.torn == 1 ? 0u : 1u)
        << log;
    const std::string want = c.torn == 1 ? WithCrc(bak, kLarge) : std::string();
    EXPECT_TRUE(dev.ReadPartition(2) == (c.torn == 1 ? want : env)) << c.name << ": environment";
    EXPECT_TRUE(dev.ReadPartition(7) == (c.torn == 1 ? want : bak)) << c.name << ": backup";
}

INSTANTIATE_TEST_SUITE_P(Run, BootEnvCopies, testing::ValuesIn(kCopiesCases),
                         [](const testing::TestParamInfo<CopiesCase> &i) { return std::string(i.param.name); });

} // namespace

namespace {

struct StageCase {
    const char *name;
    const char *answer; // typed at the prompt; "" for none
    bool updater;       // the package carries one: the second stage writes and asks
    bool rewritten;     // both copies carry the new span afterwards, else they are as installed
};

const StageCase kStageCases[] = {
    {"DeclinedInTheSecondStage", "n\r", true, false},
    {"ConfirmedInTheSecondStage", "y\r", true, true},
    {"FirstStageWritesItself", "", false, true},
};

void PrintTo(const StageCase &c, std::ostream *os)
{
    *os << c.name;
}

class BootEnvStages : public testing::TestWithParam<StageCase> {};

// Only the process that writes the boot loader rewrites the environment, and
// only once the boot loader is confirmed: the old boot loader keeps an
// environment it reads until the new one is written.
TEST_P(BootEnvStages, EnvironmentFollowsTheBootLoaderWrite)
{
    const StageCase &c = GetParam();
    Device dev;
    dev.File("/program/.version", kit::Version());
    // Installed for the small span; the package asks for the large one.
    const std::string env = FactoryCopy(1, kSmall);
    const std::string bak = FactoryCopy(2, kSmall);
    dev.WriteFlash(2, 0, env);
    dev.WriteFlash(7, 0, bak);
    kit::PackageSpec spec;
    spec.pub = "B1221P01";
    spec.kernel = TestBytes(20000, 1);
    spec.program = TestBytes(30000, 2);
    spec.uboot = TestBytes(7000, 3);
    if (c.updater) {
        spec.updaterPath = scenario::Updater();
    }
    dev.File("/srv/pkg/Program.bin", kit::Build(spec));
    scenario::RunOptions opt;
    opt.timeout = 120;
    std::vector<std::string> argv = {scenario::Updater(), "-local", "/srv/pkg", "u-boot", "-w"};
    if (*c.answer != '\0') {
        argv.insert(argv.begin(), {kAnswerTty, c.answer});
    }
    RunResult r = dev.Run(argv, opt);
    std::string out = r.out;
    std::erase(out, '\r');

    EXPECT_EQ(Has(out, "\nuser quit updating u-boot.bin!\n"), !c.rewritten) << c.name << ": " << out;
    EXPECT_EQ(dev.ReadFlash(1, 0, spec.uboot.size()) == spec.uboot, c.rewritten) << c.name;
    EXPECT_EQ(r.FlashOf(2, "erase").size(), c.rewritten ? 1u : 0u) << c.name << ": rewritten more than once";
    for (auto [mtd, factory] : {std::pair {2, &env}, std::pair {7, &bak}}) {
        EXPECT_EQ(dev.ReadPartition(mtd), c.rewritten ? WithCrc(*factory, kLarge) : *factory) << c.name << " mtd" << mtd;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, BootEnvStages, testing::ValuesIn(kStageCases),
                         [](const testing::TestParamInfo<StageCase> &i) { return std::string(i.param.name); });

} // namespace
