// Packages without the sub-image a target needs, through the real executable
// on the simulated board 9: a normal run and a check-only run of the same
// request give the same refusal before anything is erased, and what needs no
// sub-image (the configuration, a forced boot-loader rule) goes on without it.
#include <gtest/gtest.h>
#include <ostream>
#include <set>
#include <string>

#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

enum : unsigned { KERNEL = 1, PROGRAM = 2, UBOOT = 4, UPDATER = 8 };

struct Case {
    const char *name;
    unsigned carries;     // the sub-images the package carries
    const char *targets;  // the request's target words
    bool twoStage;        // the normal run hands over to the package's updater
    const char *inner;    // the device's inner version
    const char *refusal;  // both runs' message, code -1; nullptr: accepted
    int writes;           // accepted: the one partition erased or written
    const char *logged;   // accepted: a line of the update log
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// With the boot-loader revision below, this device's version makes a forced
// boot-loader rule hold for the package's public version.
constexpr const char *kForcing = "PWMZV300R006B01";
constexpr const char *kRevision = "1.10.0.9";

const Case kCases[] = {
    // Length 0 inside the table.
    {"KernelForUImage", PROGRAM | UBOOT, "uImage", false, kit::kLocalInner,
     "sub image 3 (kernel) absent: nothing to write to /dev/mtd4.\n", 0, nullptr},
    // The table ends before the program's position.
    {"ProgramForAll", KERNEL | UBOOT, "all", false, kit::kLocalInner,
     "sub image 4 (program) absent: nothing to write to /dev/mtd5.\n", 0, nullptr},
    // The first stage hands over; the second stage refuses before it erases.
    {"ProgramForAllTwoStages", KERNEL | UBOOT | UPDATER, "all", true, kit::kLocalInner,
     "sub image 4 (program) absent: nothing to write to /dev/mtd5.\n", 0, nullptr},
    {"UbootForUboot", KERNEL | PROGRAM, "u-boot", false, kit::kLocalInner,
     "sub image 0 (uboot) absent: nothing to write to /dev/mtd1.\n", 0, nullptr},
    {"UbootForAForcedRule", KERNEL | PROGRAM, "program", false, kForcing, nullptr, 5,
     "sub image 0 (uboot) absent: forced update of uboot version 1.10.0.9 skipped.\n"},
    // NAND configuration is the runtime file system: only erased.
    {"ConfigForConfig", KERNEL | PROGRAM, "config", false, kit::kLocalInner, nullptr, 3, nullptr},
};

std::string Package(const Case &c)
{
    kit::PackageSpec spec;
    // Characters 4-5 "39" and 7-8 "41", for the forced rule.
    spec.pub = "B1239P41";
    spec.kernel = c.carries & KERNEL ? TestBytes(90000, 51) : "";
    spec.program = c.carries & PROGRAM ? TestBytes(120001, 52) : "";
    spec.uboot = c.carries & UBOOT ? TestBytes(40000, 53) : "";
    spec.updaterPath = c.carries & UPDATER ? scenario::Updater() : "";
    return kit::Build(spec);
}

// The result's kept files go with the device.
RunResult RunOn(Device &dev, const Case &c, const std::string &flags)
{
    kit::SetUpSignedBoard(&dev);
    dev.File("/program/.version", kit::Version(c.inner));
    dev.Proc("uboot_rev", std::string(kRevision) + "\n");
    dev.File("/srv/pkg/Program.bin", Package(c));
    scenario::RunOptions opt = kit::Recording(180);
    opt.keep.push_back("/tmp/Program.bin");
    // The boot-loader target asks first.
    opt.stdinText = "y\r";
    return dev.Sh("cp /srv/pkg/Program.bin /tmp/ && exec " + scenario::Updater() + " -local /tmp " + c.targets +
                      " " + flags + " 2>&1",
                  opt);
}

// No partition but these was erased or written.
bool OnlyTouches(const RunResult &r, std::set<int> mtds)
{
    for (const scenario::FlashOp &f : r.flash) {
        if ((f.op == "erase" || f.op == "write") && mtds.count(f.mtd) == 0) {
            return false;
        }
    }
    return true;
}

// A boot-loader request has the boot environment's CRCs rewritten before
// any pass, in both runs.
std::set<int> Allowed(const Case &c)
{
    return std::string(c.targets) == "u-boot" ? std::set<int>{2, 7} : std::set<int>{};
}

class AbsentEntry : public testing::TestWithParam<Case> {};

TEST_P(AbsentEntry, NormalRun)
{
    const Case &c = GetParam();
    Device dev;
    RunResult r = RunOn(dev, c, c.twoStage ? "" : "-loop -w");
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_EQ(Has(r.out, "Launch update cmd ("), c.twoStage) << r.out;
    if (c.refusal != nullptr) {
        EXPECT_TRUE(Has(r.out, c.refusal)) << r.out;
        EXPECT_TRUE(Has(r.out, "update failed! please try again!, ulRet=-1\n")) << r.out;
        EXPECT_TRUE(Has(r.out, "Update failed. System reboot soon...")) << r.out;
        EXPECT_TRUE(OnlyTouches(r, Allowed(c)));
        EXPECT_EQ(r.down.rfind("reboot: signal 15 from pid", 0), 0u) << r.down;
        return;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(OnlyTouches(r, {c.writes}) && !r.FlashOf(c.writes, "erase").empty()) << r.out;
    EXPECT_FALSE(Has(r.out, "loading u-boot.bin....")) << r.out;
    if (c.logged != nullptr) {
        EXPECT_TRUE(Has(log, c.logged)) << log;
    }
}

// Refused as the normal run refuses, the package removed with it.
TEST_P(AbsentEntry, CheckOnlyRun)
{
    const Case &c = GetParam();
    Device dev;
    RunResult r = RunOn(dev, c, "-check");
    EXPECT_TRUE(OnlyTouches(r, Allowed(c)));
    EXPECT_TRUE(r.signals.empty() && r.down.rfind("exit ", 0) == 0) << r.down;
    if (c.refusal != nullptr) {
        EXPECT_TRUE(Has(r.out, c.refusal)) << r.out;
        EXPECT_TRUE(Has(r.out, "load or update failed!err:-1\n")) << r.out;
        EXPECT_EQ(r.status, 255) << r.out;
        EXPECT_FALSE(r.HasKept("/tmp/Program.bin"));
    } else {
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(r.HasKept("/tmp/Program.bin"));
    }
}

INSTANTIATE_TEST_SUITE_P(Run, AbsentEntry, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

}  // namespace
