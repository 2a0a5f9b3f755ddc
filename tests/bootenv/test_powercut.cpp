// Power cuts over a whole two-stage update of all and the boot loader on the
// simulated board 9, confirmed on a terminal: a cut before and midway through
// the first erase and the first and last write of every partition the update
// touches, each in a boot of its own. After the cut the state of every
// partition and of both environment copies; then the same update again on
// the same board, which must leave every partition new.
//
// Each case prints its row of the recovery table ("| cut | ... |").
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "env_copies.h"
#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

namespace {

using scenario::Device;
using scenario::RunResult;

constexpr uint32_t kBlock = 0x20000;

// What the update writes, where, and what the board holds before it.
struct Part {
    const char *name;
    int mtd;
    size_t size; // of the image; 0 for an environment copy
};

// Each image longer than two blocks, so that its first and last writes
// differ and a cut midway through an erase leaves some of it.
constexpr Part kKernel = {"kernel", 4, 300000};
constexpr Part kProgram = {"program", 5, 350001};
constexpr Part kUboot = {"uboot", 1, 270000};
constexpr Part kEnvPart = {"env", 2, 0};
constexpr Part kBakPart = {"backenv", 7, 0};
constexpr Part kParts[] = {kEnvPart, kBakPart, kKernel, kProgram, kUboot};

std::string NewImage(const Part &p)
{
    return TestBytes(p.size, static_cast<uint32_t>(100 + p.mtd));
}

std::string OldImage(const Part &p)
{
    return TestBytes(p.size, static_cast<uint32_t>(200 + p.mtd));
}

// The installed boot loader reads the small span; the package asks for the large one.
const std::string kOldEnv = FactoryCopy(1, kSmall);
const std::string kOldBak = FactoryCopy(2, kSmall);
const std::string kErasedCopy(kPart, '\xff');

enum Cut { FIRST_ERASE, FIRST_WRITE, LAST_WRITE };

struct Case {
    Part part;
    Cut cut;
    bool midway;
    // State after the cut: env, backenv, kernel, program, uboot.
    std::vector<std::string> after;
    // Both copies erased before the update: a board whose environment was
    // never saved. The rewrite leaves them so, and the update goes on.
    bool neverSaved = false;
};

std::string CaseName(const Case &c);

void PrintTo(const Case &c, std::ostream *os)
{
    *os << CaseName(c);
}

// The number of the write call the cut stops: nandwrite writes one erase
// block per call, the environment copies are one write each.
unsigned WriteNumber(const Part &p, Cut cut)
{
    if (cut != LAST_WRITE || p.size == 0) {
        return 1;
    }
    return static_cast<unsigned>((p.size + kBlock - 1) / kBlock);
}

std::string ConfLine(const Case &c)
{
    const unsigned n = c.cut == FIRST_ERASE ? 1 : WriteNumber(c.part, c.cut);
    return "powercut " + std::to_string(c.part.mtd) + (c.cut == FIRST_ERASE ? " erase " : " write ") +
           std::to_string(n) + (c.midway ? " midway" : "");
}

std::string ImageState(const Device &dev, const Part &p)
{
    const std::string got = dev.ReadFlash(p.mtd, 0, p.size);
    if (got == OldImage(p)) {
        return "old";
    }
    if (got == NewImage(p)) {
        return "new";
    }
    return got == std::string(p.size, '\xff') ? "erased" : "partial";
}

// old: as installed (the old boot loader reads it); new: the large span's
// CRC over a copy's data (the new one reads it); torn: no span's CRC holds,
// neither boot loader reads it; anything else a boot loader would read as
// valid with other data, which must never happen; erased: as installed on
// a board that never saved its environment.
std::string EnvState(const std::string &copy, const std::string &installed)
{
    if (copy == installed) {
        return installed == kErasedCopy ? "erased" : "old";
    }
    if (copy == WithCrc(kOldEnv, kLarge) || copy == WithCrc(kOldBak, kLarge)) {
        return "new";
    }
    for (uint32_t span : {kSmall, kLarge}) {
        if (StoredCrc(copy) == Crc(copy, 4, span - 4)) {
            return "valid with other data";
        }
    }
    return "torn";
}

std::vector<std::string> States(const Device &dev, bool neverSaved)
{
    return {EnvState(dev.ReadPartition(kEnvPart.mtd), neverSaved ? kErasedCopy : kOldEnv),
            EnvState(dev.ReadPartition(kBakPart.mtd), neverSaved ? kErasedCopy : kOldBak),
            ImageState(dev, kKernel), ImageState(dev, kProgram), ImageState(dev, kUboot)};
}

std::string Joined(const std::vector<std::string> &v, const char *sep)
{
    std::string s;
    for (const std::string &x : v) {
        s += (s.empty() ? "" : sep) + x;
    }
    return s;
}

RunResult Update(Device *dev)
{
    scenario::RunOptions opt;
    opt.timeout = 150;
    return dev->Run({ANSWER_TTY_BIN, "y\r", scenario::Updater(), "-local", "/srv/pkg", "all", "u-boot", "-w"}, opt);
}

class PowerCut : public testing::TestWithParam<Case> {};

TEST_P(PowerCut, LeavesAValidEnvironmentAndTheNextUpdateRecovers)
{
    const Case &c = GetParam();
    Device dev;
    kit::SetUpSignedBoard(&dev);
    for (const Part &p : {kKernel, kProgram, kUboot}) {
        dev.WriteFlash(p.mtd, 0, OldImage(p));
    }
    dev.WriteFlash(kEnvPart.mtd, 0, c.neverSaved ? kErasedCopy : kOldEnv);
    dev.WriteFlash(kBakPart.mtd, 0, c.neverSaved ? kErasedCopy : kOldBak);
    kit::PackageSpec spec;
    spec.kernel = NewImage(kKernel);
    spec.program = NewImage(kProgram);
    spec.uboot = NewImage(kUboot);
    spec.updaterPath = scenario::Updater();
    dev.File("/srv/pkg/Program.bin", kit::Build(spec));
    const std::string conf = ConfLine(c);
    dev.Conf(conf);

    RunResult cut = Update(&dev);
    ASSERT_EQ(cut.down, "power cut") << conf << ": status " << cut.status << "\n" << cut.out;
    const std::vector<std::string> after = States(dev, c.neverSaved);
    EXPECT_TRUE(c.neverSaved || after[0] == "old" || after[0] == "new" || after[1] == "old" || after[1] == "new")
        << conf << ": no environment copy a boot loader reads";
    EXPECT_EQ(Joined(after, ", "), Joined(c.after, ", ")) << conf;

    // The counts of the cut run carried on: the same line cuts nothing now.
    RunResult again = Update(&dev);
    const std::vector<std::string> end = States(dev, c.neverSaved);
    EXPECT_EQ(again.status, 0) << conf << "\n" << again.out;
    EXPECT_EQ(again.down, "exit 0") << conf;
    const std::string allNew = c.neverSaved ? "erased, erased, new, new, new" : "new, new, new, new, new";
    EXPECT_EQ(Joined(end, ", "), allNew) << conf << "\n" << again.out;
    if (c.cut == LAST_WRITE) {
        // The cut was the partition's last write indeed.
        EXPECT_EQ(again.FlashOf(c.part.mtd, "write").size(), WriteNumber(c.part, c.cut)) << conf;
    }
    std::cout << "| " << CaseName(c) << " | `" << conf << "` | " << Joined(after, " | ") << " | "
              << (again.status == 0 && Joined(end, ", ") == allNew
                      ? (c.neverSaved ? "succeeds, images new, copies erased" : "succeeds, all new")
                      : "FAILS")
              << " |\n";
}

// The order of the flash operations: kernel and program in the second stage
// of the first pass, then, in the second stage of the boot-loader pass after
// its confirmation, the environment, its backup and the boot loader.
const std::vector<std::string> O = {"old", "old", "old", "old", "old"};

std::vector<std::string> With(std::vector<std::string> v, size_t i, const std::string &s)
{
    v[i] = s;
    return v;
}

const std::vector<std::string> kImagesNew = With(With(O, 2, "new"), 3, "new");
const std::vector<std::string> kEnvNew = With(With(kImagesNew, 0, "new"), 1, "new");

// Cuts of one image partition, given the states of the others at that time.
std::vector<Case> ImageCuts(const Part &p, const std::vector<std::string> &before, size_t i)
{
    auto at = [&](const char *s) { return With(before, i, s); };
    return {
        {p, FIRST_ERASE, false, at("old")},   {p, FIRST_ERASE, true, at("partial")},
        {p, FIRST_WRITE, false, at("erased")}, {p, FIRST_WRITE, true, at("partial")},
        {p, LAST_WRITE, false, at("partial")}, {p, LAST_WRITE, true, at("partial")},
    };
}

std::vector<Case> EnvCuts(const Part &p, const std::vector<std::string> &before, size_t i)
{
    auto at = [&](const char *s) { return With(before, i, s); };
    return {
        {p, FIRST_ERASE, false, at("old")},
        {p, FIRST_ERASE, true, at("torn")},
        {p, FIRST_WRITE, false, at("torn")},
        {p, FIRST_WRITE, true, at("torn")},
    };
}

std::vector<Case> AllCases()
{
    std::vector<Case> all;
    for (const std::vector<Case> &part :
         {ImageCuts(kKernel, O, 2), ImageCuts(kProgram, With(O, 2, "new"), 3),
          EnvCuts(kEnvPart, kImagesNew, 0), EnvCuts(kBakPart, With(kImagesNew, 0, "new"), 1),
          ImageCuts(kUboot, kEnvNew, 4)}) {
        all.insert(all.end(), part.begin(), part.end());
    }
    // Never saved: the rewrite, after kernel and program, touches neither
    // copy, and the boot loader's write follows.
    all.push_back({kUboot, FIRST_ERASE, false, {"erased", "erased", "new", "new", "old"}, true});
    return all;
}

std::string CaseName(const Case &c)
{
    static const char *const kCut[] = {"FirstErase", "FirstWrite", "LastWrite"};
    std::string part = c.part.name;
    part[0] = static_cast<char>(part[0] - 'a' + 'A');
    return (c.neverSaved ? "NeverSaved" : "") + part + kCut[c.cut] + (c.midway ? "Midway" : "");
}

std::string ParamName(const testing::TestParamInfo<Case> &i)
{
    return CaseName(i.param);
}

INSTANTIATE_TEST_SUITE_P(Cut, PowerCut, testing::ValuesIn(AllCases()), ParamName);

} // namespace
