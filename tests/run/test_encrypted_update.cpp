// Encrypted packages ("ECI") from the package builder, updated through the
// real executable on the simulated board 9: the flash gets the plain images,
// the package is decrypted once per run and only after it was verified.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Count;
using kit::Has;
using kit::Holds;
using kit::NothingWritten;
using scenario::Device;
using scenario::RunResult;

namespace {

// Every image the encryption covers, and a plain configuration between them.
kit::PackageSpec EncryptedSpec(bool twoStage)
{
    kit::PackageSpec spec;
    spec.encrypt = true;
    spec.kernel = TestBytes(300007, 31);
    spec.program = TestBytes(700001, 32);
    spec.uboot = TestBytes(70001, 33);
    spec.config = TestBytes(5000, 34);
    spec.updaterPath = twoStage ? scenario::Updater() : "";
    return spec;
}

} // namespace

TEST(EncryptedUpdate, TwoStagesOverHttpWriteThePlainImages)
{
    const kit::PackageSpec im = EncryptedSpec(true);
    const std::string pkg = kit::Build(im);
    ASSERT_FALSE(pkg.empty());
    ASSERT_EQ(pkg.find(im.kernel.substr(0, 4000)), std::string::npos) << "kernel not encrypted";
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", pkg);
    scenario::RunOptions opt = kit::Recording(180);
    opt.keep.push_back("/var/tmp/update_keyfac");
    RunResult r = dev.Sh("/.sim/bin/servers http /srv/pkg && " + scenario::Updater() +
                             " -skyload http://127.0.0.1/Program.bin all -w",
                         opt);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Holds(dev, 4, im.kernel)) << r.out << r.err;
    EXPECT_TRUE(Holds(dev, 5, im.program));
    EXPECT_EQ(Count(r.out, "update all success!\n"), 1u) << r.out;
    // Boot loader, kernel and four program parts, once, in the second stage.
    EXPECT_EQ(Count(log, "To decrypt -f "), 6u) << log;
    EXPECT_EQ(Count(log, "To decrypt -f program.img "), 4u);
    EXPECT_FALSE(r.HasKept("/var/tmp/update_keyfac"));
    EXPECT_EQ(r.down, "exit 0") << r.out << r.err;
}

// Two passes in one process (kernel, then program): the first decrypts, the
// second writes what the first left, without decrypting or verifying again.
TEST(EncryptedUpdate, TwoPassesDecryptOnce)
{
    const kit::PackageSpec im = EncryptedSpec(false);
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(im));
    RunResult r = dev.Sh(scenario::Updater() + " -local /srv/pkg uImage program -loop -w", kit::Recording(180));
    const std::string log = r.Kept("/var/log/update.log");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Count(log, "To decrypt -f "), 6u) << log;
    EXPECT_EQ(Count(log, "Count sha256 over!"), 1u) << log;
    EXPECT_TRUE(Holds(dev, 4, im.kernel) && Holds(dev, 5, im.program));
}

// A first stage with two passes (kernel, then program) on a package in /tmp.
// An encrypted package goes to one second stage with both targets, which
// verifies and decrypts it once; a plain one keeps a second stage per pass.
struct TwoPassCase {
    const char *name;
    bool encrypt;
    size_t launches;
    size_t verified; // package checks over both stages
    std::vector<int> rates;
};

const TwoPassCase kTwoPassCases[] = {
    {"EncryptedOneSecondStage", true, 1, 2, {20, 60, 65, 70, 80, 85, 60, 65, 70, 80, 85, 99, 100, 99, 100}},
    {"PlainSecondStagePerPass", false, 2, 3,
     {20, 60, 65, 70, 80, 85, 99, 100, 20, 60, 65, 70, 80, 85, 99, 100, 99, 100}},
};

class TwoPassFirstStage : public testing::TestWithParam<TwoPassCase> {};

TEST_P(TwoPassFirstStage, WritesBothPartitionsAndSucceeds)
{
    const TwoPassCase &c = GetParam();
    kit::PackageSpec im = EncryptedSpec(true);
    im.encrypt = c.encrypt;
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(im));
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ && " + scenario::Updater() + " -local /tmp uImage program -w",
                         kit::Recording(240));
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Holds(dev, 4, im.kernel)) << r.out;
    EXPECT_TRUE(Holds(dev, 5, im.program)) << r.out;
    EXPECT_TRUE(Has(r.out, "update uImage success!\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "update program success!\n")) << r.out;
    EXPECT_FALSE(Has(r.out, "failed")) << r.out;
    EXPECT_EQ(r.down, "exit 0") << r.out;
    EXPECT_EQ(Count(log, "Launch update cmd ("), c.launches) << log;
    EXPECT_EQ(Count(log, "Count sha256 over!"), c.verified) << log;
    EXPECT_EQ(kit::Progress(r), c.rates);
    if (c.encrypt) {
        EXPECT_TRUE(Has(log, "szUpdatePara: uImage program  -w")) << log;
        EXPECT_EQ(Count(log, "To decrypt -f "), 6u) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, TwoPassFirstStage, testing::ValuesIn(kTwoPassCases),
                         [](const testing::TestParamInfo<TwoPassCase> &i) { return std::string(i.param.name); });

// "all" and "u-boot": the one second stage runs the "All.bin" step and then
// the boot loader's, and reports and records as a complete update.
TEST(EncryptedUpdate, AllAndUbootInOneSecondStage)
{
    const kit::PackageSpec im = EncryptedSpec(true);
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(im));
    scenario::RunOptions opt = kit::Recording(240);
    opt.stdinText = "y\r";
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ && " + scenario::Updater() + " -local /tmp all u-boot -w", opt);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Holds(dev, 4, im.kernel) && Holds(dev, 5, im.program) && Holds(dev, 1, im.uboot)) << r.out;
    EXPECT_EQ(Count(log, "Launch update cmd ("), 1u) << log;
    EXPECT_TRUE(Has(log, "szUpdatePara: all uboot  -w")) << log;
    EXPECT_LT(log.find("update uImage......"), log.find("loading u-boot.bin....")) << log;
    EXPECT_EQ(Count(log, "To decrypt -f "), 6u) << log;
    EXPECT_EQ(Count(r.out, "update all success!\n"), 1u) << r.out;
    EXPECT_EQ(Count(dev.Runtime("log/update_record.log"), "Previous Verion: "), 1u);
    EXPECT_EQ(r.down, "exit 0") << r.out;
}

// Flipped bytes in the encrypted program: the CRC refuses the package before
// a job starts, and the package stays as it came.
TEST(EncryptedUpdate, TamperedPackageIsRefusedBeforeDecryption)
{
    const kit::PackageSpec im = EncryptedSpec(false);
    std::string pkg = kit::Build(im);
    ASSERT_FALSE(pkg.empty());
    const size_t at = pkg.size() - 100000;
    pkg[at] = static_cast<char>(pkg[at] ^ 0x40);
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", pkg);
    scenario::RunOptions opt = kit::Recording(180);
    opt.keep.push_back("/srv/pkg/Program.bin");
    RunResult r = dev.Sh(scenario::Updater() + " -local /srv/pkg all -loop -w", opt);
    EXPECT_TRUE(Has(r.out, "update check crc failed.")) << r.out;
    EXPECT_FALSE(Has(r.out, "To decrypt -f"));
    EXPECT_TRUE(NothingWritten(r));
    EXPECT_TRUE(r.Kept("/srv/pkg/Program.bin") == pkg) << "the package was changed";
}

// One applet run fails (a stand-in /tmp/busybox refuses the job of key
// position 704): the run fails with the pipeline's message, nothing is
// written, and the key file is gone.
TEST(EncryptedUpdate, FailingJobFailsTheRunBeforeAnyWrite)
{
    const kit::PackageSpec im = EncryptedSpec(false);
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(im));
    dev.File("/tmp/busybox",
             "#!/bin/sh\n[ \"$1\" = aes_decrypt ] && [ \"${13}\" = 704 ] && exit 1\nexec " + scenario::Updater() +
                 " \"$@\"\n",
             0755);
    scenario::RunOptions opt = kit::Recording(180);
    opt.keep.push_back("/var/tmp/update_keyfac");
    RunResult r = dev.Sh(scenario::Updater() + " -local /srv/pkg all -loop -w", opt);
    EXPECT_TRUE(Has(r.out, "Bin decrypte failed.")) << r.out;
    EXPECT_TRUE(Has(r.out, "update decrypt program.img failed!")) << r.out;
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(NothingWritten(r));
    EXPECT_FALSE(r.HasKept("/var/tmp/update_keyfac"));
}
