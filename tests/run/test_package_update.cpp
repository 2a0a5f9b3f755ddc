// Whole package updates through the real executable on the simulated board 9:
// every transport with both stages, the second stage's own checks, target
// dispatch, the update record, and the pipeline's rules as a whole run sees
// them (version record from the decision, first-stage check, refused tables).
#include <algorithm>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Count;
using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

const std::string kServers = "/.sim/bin/servers";
// Relative to the device's /runtime. dev.Runtime reads it, and a test that needs old records
// writes the file there before the run.
const std::string kRecord = "log/update_record.log";
// Progress values of the stage that writes the flash. A one-stage update of all prints exactly
// these; with two stages 20 comes before them and 99, 100 after.
const std::vector<int> kSecondStage = {60, 65, 70, 80, 85, 99, 100};

struct Images {
    std::string kernel;
    std::string program;
    std::string uboot;
    std::string config;
};

// Takes four consecutive seeds, one for each image, in the field order of Images. The default
// program size is odd, so that image can't end on the edge of an even-sized block.
Images MakeImages(uint32_t seed, size_t kernel = 300000, size_t program = 700001)
{
    return {TestBytes(kernel, seed), TestBytes(program, seed + 1), TestBytes(70000, seed + 2),
            TestBytes(5000, seed + 3)};
}

// With twoStage the updater itself travels in the package, for the first stage to extract and
// launch. Packages without it go to the one-stage runs through RunLoop.
kit::PackageSpec Spec(const Images &im, bool twoStage)
{
    kit::PackageSpec spec;
    spec.kernel = im.kernel;
    spec.program = im.program;
    spec.uboot = im.uboot;
    spec.config = im.config;
    if (twoStage) {
        spec.updaterPath = scenario::Updater();
    }
    return spec;
}

void SetUpBoard(Device *dev)
{
    kit::PutEnvironment(dev);
    dev->File("/program/.version", kit::Version());
    // With this key on the device the signature check is active, so a test that patches the signed
    // part of a package must sign it again to get past that check.
    dev->File("/.pub_key", kit::PubKey());
    mkdir((dev->Dir() + "/runtime").c_str(), 0755);
    // mkdir makes one level at a time, so /runtime has to come first.
    mkdir((dev->Dir() + "/runtime/log").c_str(), 0755);
}

// Compares from offset 0 over the image's length. What lies behind the image in the partition
// isn't looked at.
bool Holds(const Device &dev, int mtd, const std::string &image)
{
    return dev.ReadFlash(mtd, 0, image.size()) == image;
}

// Judges by the recorded operations, not by content: writing the same bytes back would still count
// as touching the partition.
bool Untouched(const RunResult &r, int mtd)
{
    return r.FlashOf(mtd, "erase").empty() && r.FlashOf(mtd, "write").empty();
}

bool NothingWritten(const RunResult &r)
{
    for (const scenario::FlashOp &f : r.flash) {
        if (f.op == "erase" || f.op == "write") {
            return false;
        }
    }
    return true;
}

// Looks for part as one unbroken run. Adding on the left instead of subtracting keeps the unsigned
// sizes from wrapping: with 7 values sought among 3, 0 + 7 <= 3 is false at once and the result is
// false.
bool Contains(const std::vector<int> &all, const std::vector<int> &part)
{
    for (size_t i = 0; i + part.size() <= all.size(); ++i) {
        if (std::equal(part.begin(), part.end(), all.begin() + static_cast<long>(i))) {
            return true;
        }
    }
    return false;
}

std::string Str(const std::vector<int> &v)
{
    std::string s;
    for (int n : v) {
        s += std::to_string(n) + " ";
    }
    return s;
}

bool Rebooted(const RunResult &r)
{
    return r.down.rfind("reboot: signal 15 from pid", 0) == 0;
}

// ---- every transport, both stages ---------------------------------------------

struct TransportCase {
    const char *name;
    const char *setup;  // shell text before the run; {pkg} is the package directory
    const char *args;   // the update command line after the program
    bool wait;          // "-w": no reboot
    bool http;          // the download mixes its rate into the progress
    bool root;          // needs a root launch (vsftpd)
    bool hostDir;       // the package lies in a host directory, not on tmpfs
    unsigned timeout;
};

// A setup that starts a server ends in &&, so the updater runs only if the start succeeded. The
// FTP password holds a blank, a semicolon and $(id); the single quotes make the shell hand it to
// the updater unchanged.
const TransportCase kTransports[] = {
    {"LocalTmpfs", "", "-local /srv/pkg all -w", true, false, false, false, 180},
    {"LocalHostDir", "", "-local {pkg} all", false, false, false, true, 180},
    {"Tftp", "/.sim/bin/servers tftp /srv/pkg && ", "-tftp 127.0.0.1 all", false, false, false, false, 180},
    {"Ftp", "/.sim/bin/servers ftp /srv/pkg tester 'pa ss;$(id)x' && ",
     "-ftp 127.0.0.1 all -u tester -p 'pa ss;$(id)x' -w", true, false, true, false, 180},
    {"SkyloadNginx", "/.sim/bin/servers http /srv/pkg && ", "-skyload http://127.0.0.1/Program.bin all -w", true,
     true, false, false, 180},
    {"SkyloadStallResume", "/.sim/bin/servers fault /srv/pkg /srv/script && ",
     "-skyload http://127.0.0.1:8080/Program.bin all", false, true, false, false, 300},
};

void PrintTo(const TransportCase &c, std::ostream *os)
{
    *os << c.name;
}

class Transport : public testing::TestWithParam<TransportCase> {};

TEST_P(Transport, TwoStageUpdateWritesRecordsAndEnds)
{
    const TransportCase &c = GetParam();
    if (c.root && geteuid() != 0) {
        GTEST_SKIP() << "the device's FTP server needs a root launch";
    }
    const Images im = MakeImages(100);
    const std::string package = kit::Build(Spec(im, true));
    ASSERT_FALSE(package.empty());
    Device dev;
    SetUpBoard(&dev);
    kit::HostDir host;
    std::string pkgDir = "/srv/pkg";
    if (c.hostDir) {
        scenario::WriteFile(host.Path() + "/Program.bin", package);
        pkgDir = host.Path();
    } else {
        dev.File("/srv/pkg/Program.bin", package);
    }
    // In the middle of the package, longer than the 30 s low-speed limit.
    dev.File("/srv/script", "stall " + std::to_string(package.size() / 2) + " 40\n");
    std::string args = c.args;
    // The placeholder is five characters long. It can't be filled in the table, because the host
    // directory gets its path only at run time.
    if (size_t at = args.find("{pkg}"); at != std::string::npos) {
        args.replace(at, 5, pkgDir);
    }
    RunResult r = dev.Sh(std::string(c.setup) + scenario::Updater() + " " + args, kit::Recording(c.timeout));
    const std::string log = r.Kept("/var/log/update.log");

    EXPECT_TRUE(Holds(dev, 4, im.kernel)) << r.out << r.err;
    EXPECT_TRUE(Holds(dev, 5, im.program));
    EXPECT_TRUE(Untouched(r, 1) && Untouched(r, 3)) << "boot loader or configuration written";
    // Both stages print to the same output, so a count of one shows that only one of them reports
    // the success.
    EXPECT_EQ(Count(r.out, "update all success!\n"), 1u) << r.out;
    EXPECT_EQ(Count(dev.Runtime(kRecord), "Previous Verion: "), 1u) << dev.Runtime(kRecord);
    EXPECT_TRUE(Has(dev.Runtime(kRecord), "Upgraded Verion: " + std::string(kit::kInner) + "\n"));
    const std::vector<int> rates = kit::Progress(r);
    // An HTTP download puts its own rates in between, so there the seven values are sought as a
    // run and the last rate must be 100. For the other transports the complete list is fixed and
    // is compared as a whole.
    if (c.http) {
        EXPECT_TRUE(Contains(rates, kSecondStage) && rates.back() == 100) << Str(rates);
    } else {
        EXPECT_EQ(rates, std::vector<int>({20, 60, 65, 70, 80, 85, 99, 100, 99, 100})) << Str(rates);
    }
    // The check works both ways: a package in a host directory must be copied to /tmp first, and
    // one from elsewhere must not be.
    EXPECT_EQ(Has(log, "update relocate " + pkgDir + "/Program.bin -> /tmp/Program.bin"), c.hostDir) << log;
    if (c.wait) {
        EXPECT_EQ(r.down, "exit 0") << r.out;
        EXPECT_TRUE(r.signals.empty());
    } else {
        EXPECT_TRUE(Rebooted(r)) << r.down << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, "Update success. System reboot now...")) << r.out;
    }
    if (c.root) {
        // Searching for the part before the semicolon also finds a password that was cut off
        // there.
        for (const std::string &shown : {log, r.out, r.err}) {
            EXPECT_FALSE(Has(shown, "pa ss")) << shown;
        }
        // Only the peer gets it, as one argument.
        ASSERT_EQ(r.CommandsOf("ftpget").size(), 1u);
        const std::vector<std::string> argv = r.CommandsOf("ftpget")[0].argv;
        EXPECT_EQ(argv, std::vector<std::string>({"ftpget", "-u", "tester", "-p", "pa ss;$(id)x", "127.0.0.1",
                                                  "/tmp/Program.bin", "Program.bin"}));
    }
    // The update could also succeed without a stall, so this message is the proof that the
    // download was interrupted.
    if (std::string(c.name) == "SkyloadStallResume") {
        EXPECT_TRUE(Has(r.out, "Http breakpoint transmission fails. err is 0/206")) << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Transport, testing::ValuesIn(kTransports),
                         [](const testing::TestParamInfo<TransportCase> &i) { return std::string(i.param.name); });

// ---- the two stages ----------------------------------------------------------

TEST(TwoStage, FirstStageHandsOverAndRestoresThePackage)
{
    const Images im = MakeImages(200);
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(Spec(im, true)));
    scenario::RunOptions opt = kit::Recording(180);
    // Names the link as a file to keep after the run. Without this entry, the later check that it
    // is absent would prove nothing.
    opt.keep.push_back("/tmp/lnAll.bin");
    RunResult r = dev.Sh(kServers + " tftp /srv/pkg && " + scenario::Updater() + " -tftp 127.0.0.1 all", opt);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Has(log, "create hard link /tmp/lnAll.bin success")) << log;
    EXPECT_TRUE(Has(log, "Launch update cmd (")) << log;
    const size_t launch = log.find("Launch update cmd (");
    // Cuts out the one log line, so that the words below are sought in the launch command and not
    // in the rest of the log.
    const std::string line = log.substr(launch, log.find('\n', launch) - launch);
    for (const char *word : {"/tmp/busybox", "update", "-local", "/tmp/", "all", "-w", "-loop"}) {
        EXPECT_TRUE(Has(line, word)) << line;
    }
    // Both stages verify; the second one also compares versions.
    EXPECT_EQ(Count(log, "Count sha256 over!"), 2u) << log;
    EXPECT_TRUE(Has(log, "Image PubVersion: " + std::string(kit::kNewer))) << log;
    EXPECT_FALSE(r.HasKept("/tmp/lnAll.bin")) << "the link was not renamed back";
    EXPECT_TRUE(Holds(dev, 4, im.kernel) && Holds(dev, 5, im.program));
    EXPECT_EQ(Count(dev.Runtime(kRecord), "Previous Verion: "), 1u);
    EXPECT_EQ(Count(r.out, "update all success!\n"), 1u) << "the second stage reports, the first does not";
    EXPECT_TRUE(Rebooted(r)) << r.down;
    EXPECT_TRUE(Has(dev.Runtime("log/update.log"), "Launch update cmd (")) << "log not copied before the reboot";
}

TEST(TwoStage, AllAndUbootRelaunchTwice)
{
    const Images im = MakeImages(300);
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(Spec(im, true)));
    scenario::RunOptions opt = kit::Recording(240);
    // The second stage of the boot-loader pass asks; it reads this.
    opt.stdinText = "y\r";
    // The package is copied to /tmp first, the directory in which both links are made.
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ && " + scenario::Updater() + " -local /tmp all u-boot -w",
                         opt);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Has(log, "create hard link /tmp/lnAll.bin success")) << log;
    EXPECT_TRUE(Has(log, "create hard link /tmp/lnUboot.bin success")) << log;
    // find gives the first mention of each link, so this compares the order of the passes: all
    // comes before u-boot. The two checks above make sure that both positions exist.
    EXPECT_LT(log.find("/tmp/lnAll.bin"), log.find("/tmp/lnUboot.bin"));
    EXPECT_EQ(Count(log, "Launch update cmd ("), 2u) << log;
    EXPECT_TRUE(Holds(dev, 4, im.kernel) && Holds(dev, 5, im.program) && Holds(dev, 1, im.uboot)) << r.out;
    EXPECT_EQ(r.down, "exit 0") << r.out;
}

TEST(TwoStage, SecondStageRefusesAnOlderPackage)
{
    const Images im = MakeImages(400);
    kit::PackageSpec spec = Spec(im, true);
    // Only the public version differs from a good package. The extraction and launch therefore
    // succeed, and the comparison in the second stage is what stops the run.
    spec.pub = kit::kOlder;
    Device dev;
    SetUpBoard(&dev);
    dev.File("/srv/pkg/Program.bin", kit::Build(spec));
    RunResult r = dev.Run({scenario::Updater(), "-local", "/srv/pkg", "all", "-w"}, kit::Recording(180));
    EXPECT_TRUE(Has(r.out, "Local version bigger than or equal as update version, not need update!")) << r.out;
    EXPECT_TRUE(Has(r.out, "Launch update cmd (")) << "the first stage accepts without comparing";
    EXPECT_TRUE(NothingWritten(r));
    EXPECT_TRUE(Has(r.out, "Update failed. System reboot soon...")) << r.out;
    // -w holds back the reboot after a success, but not after a failure.
    EXPECT_TRUE(Rebooted(r)) << r.down;
}

// ---- one stage: dispatch and record ----------------------------------------------

// Runs the package's work in this process ("-loop": no first-stage bit).
RunResult RunLoop(Device *dev, const std::string &package, const std::string &targets,
                  const std::string &extra = "", const std::string &typed = "")
{
    dev->File("/srv/pkg/Program.bin", package);
    scenario::RunOptions opt = kit::Recording(180);
    // Serves as the answer to the boot-loader prompt when the targets lead to one.
    opt.stdinText = typed;
    // extra stands directly before the program's path, so it must bring its own separator, such as
    // a closing && and a blank.
    return dev->Sh(extra + scenario::Updater() + " -local /srv/pkg " + targets + " -loop -w", opt);
}

TEST(Dispatch, ConfigAndUbootAreTwoStepsInBitOrder)
{
    const Images im = MakeImages(600);
    Device dev;
    SetUpBoard(&dev);
    RunResult r = RunLoop(&dev, kit::Build(Spec(im, false)), "config u-boot", "", "y\r");
    const std::string log = r.Kept("/var/log/update.log");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The command line names config first, yet the boot loader is loaded first: the order comes
    // from the target bits, not from the arguments.
    EXPECT_LT(log.find("loading u-boot.bin...."), log.find("loading config....")) << log;
    EXPECT_TRUE(Has(r.out, "update uboot success!\nupdate config success!\n")) << r.out;
    EXPECT_TRUE(Holds(dev, 1, im.uboot));
    // NAND configuration is the runtime file system: its update is the erase.
    EXPECT_FALSE(r.FlashOf(3, "erase").empty());
    EXPECT_TRUE(r.FlashOf(3, "write").empty());
    EXPECT_TRUE(Untouched(r, 4) && Untouched(r, 5));
    EXPECT_TRUE(Has(log, "remount config mtd as read-only")) << log;
    EXPECT_TRUE(dev.Runtime(kRecord).empty()) << "not a complete update";
}

TEST(Dispatch, AllOnBoard9IsOneStepWithKernelAndProgram)
{
    const Images im = MakeImages(700);
    Device dev;
    SetUpBoard(&dev);
    RunResult r = RunLoop(&dev, kit::Build(Spec(im, false)), "all");
    const std::string log = r.Kept("/var/log/update.log");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Count(log, "rm oem "), 1u) << "one pass: " << log;
    EXPECT_EQ(Count(log, "update uImage......"), 1u);
    EXPECT_EQ(Count(log, "update program......"), 1u);
    EXPECT_TRUE(Holds(dev, 4, im.kernel) && Holds(dev, 5, im.program));
    EXPECT_TRUE(Untouched(r, 1) && Untouched(r, 3));
    // With a single stage the list must match exactly, without the 20 before it or the second 99,
    // 100 after it.
    EXPECT_EQ(kit::Progress(r), kSecondStage) << Str(kit::Progress(r));
    EXPECT_TRUE(Has(r.out, "done!\n"));
}

TEST(Record, TenRecordsStayTenAndAnEmptyLogGetsItsFirst)
{
    // The records don't depend on the image sizes, so a small kernel and program do. One package
    // serves the three devices below.
    const std::string package = kit::Build(Spec(MakeImages(800, 4096, 4096), false));
    {
        Device dev;
        SetUpBoard(&dev);
        std::string ten;
        // The index stays a single digit, so it fits the last place of the seconds in the date
        // line.
        for (int i = 0; i < 10; ++i) {
            ten += "Previous Verion: OLD" + std::to_string(i) + "\nUpgraded Verion: NEW" + std::to_string(i) +
                   "\nMon Jan  1 00:00:0" + std::to_string(i) + " UTC 2024\n";
        }
        scenario::WriteFile(dev.Dir() + "/runtime/" + kRecord, ten);
        RunResult r = RunLoop(&dev, package, "all");
        ASSERT_EQ(r.status, 0) << r.out;
        const std::string rec = dev.Runtime(kRecord);
        EXPECT_EQ(Count(rec, "Previous Verion: "), 10u) << rec;
        // The new record is the eleventh and pushes out the oldest: OLD0 goes and OLD1 stays.
        EXPECT_FALSE(Has(rec, "OLD0")) << rec;
        EXPECT_TRUE(Has(rec, "Previous Verion: OLD1\n")) << rec;
        EXPECT_TRUE(Has(rec, "Previous Verion: " + std::string(kit::kLocalInner) + "\nUpgraded Verion: " +
                                 kit::kInner + "\n"))
            << rec;
        // Ten records of three lines make 30. A date line left behind by the dropped record would
        // make it 31.
        EXPECT_EQ(Count(rec, "\n"), 30u) << "the date line follows the record";
    }
    {
        Device dev;
        SetUpBoard(&dev);
        // Here the record file exists but is empty, so the new record's three lines must be its
        // whole content afterwards.
        scenario::WriteFile(dev.Dir() + "/runtime/" + kRecord, "");
        RunResult r = RunLoop(&dev, package, "all");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(Count(dev.Runtime(kRecord), "Previous Verion: "), 1u);
        EXPECT_EQ(Count(dev.Runtime(kRecord), "\n"), 3u) << dev.Runtime(kRecord);
    }
    {
        Device dev;
        SetUpBoard(&dev);
        RunResult r = RunLoop(&dev, package, "program");
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(Has(r.out, "update program success!\n")) << r.out;
        EXPECT_TRUE(dev.Runtime(kRecord).empty()) << "program alone is no complete update";
    }
}

// ---- the pipeline as a whole run sees it ----------------------------------------

TEST(WholeRun, ForcedBootLoaderRuleFromTheDecisionsVersions)
{
    const Images im = MakeImages(900);
    kit::PackageSpec spec = Spec(im, false);
    // Characters 4-5 "39" and 7-8 "41"; the revision's 3-4 "10".
    spec.pub = "B1239P41";
    const std::string package = kit::Build(spec);
    // Both rounds use the same package and local version. Only the revision in /proc differs, so a
    // different outcome for the boot loader comes from it alone.
    for (bool known : {true, false}) {
        Device dev;
        SetUpBoard(&dev);
        // SetUpBoard has already written this file, so the version that the rule needs has to be
        // set after that call.
        dev.File("/program/.version", kit::Version("PWMZV300R006B01"));
        if (known) {
            dev.Proc("uboot_rev", "1.10.0.9\n");
        } else {
            dev.RemoveProc("uboot_rev");
        }
        // The target names program alone, so a written boot loader can come only from the forced
        // rule.
        RunResult r = RunLoop(&dev, package, "program");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(Holds(dev, 5, im.program));
        EXPECT_EQ(Has(r.out, "Local need to force update uboot version: 1.10.0.9"), known) << r.out;
        EXPECT_EQ(Holds(dev, 1, im.uboot), known) << (known ? "rule holds" : "revision Unknown");
    }
}

TEST(WholeRun, CrcFailureInAFirstStageRefusesBeforeTheUpdaterIsExtracted)
{
    const Images im = MakeImages(500);
    std::string package = kit::Build(Spec(im, true));
    package[4096 + 10] = static_cast<char>(package[4096 + 10] ^ 1);
    Device dev;
    SetUpBoard(&dev);
    kit::HostDir host;
    // A package in a host directory is relocated to /tmp, which lets the test show that the CRC is
    // checked on that copy.
    scenario::WriteFile(host.Path() + "/Program.bin", package);
    scenario::RunOptions opt = kit::Recording(120);
    // The updater would be extracted to this path. Listing it makes its absence after the run a
    // real result.
    opt.keep.push_back("/tmp/busybox");
    RunResult r = dev.Run({scenario::Updater(), "-local", host.Path(), "all", "-w"}, opt);
    const std::string log = r.Kept("/var/log/update.log");
    EXPECT_TRUE(Has(log, "update relocate ")) << "checked on the copy";
    EXPECT_TRUE(Has(r.out, "update check crc failed.\n")) << r.out;
    EXPECT_TRUE(Has(r.out, "err:-9!\n")) << r.out;
    EXPECT_FALSE(r.HasKept("/tmp/busybox"));
    EXPECT_FALSE(Has(log, "Launch update cmd"));
    EXPECT_TRUE(NothingWritten(r));
    EXPECT_TRUE(Rebooted(r)) << r.down;
}

TEST(WholeRun, TablesOutOfRangeChangeNothing)
{
    const Images im = MakeImages(1300);
    const std::string good = kit::Build(Spec(im, false));
    struct {
        const char *what;
        // The count is at 2048 and the table follows at 2052 with entries of 144 bytes. Entry 4,
        // counted from zero, starts at 2052 + 576 = 2628, so its offset field, 132 bytes in, is at
        // 2760.
        size_t at;
        uint32_t value;
        const char *message;
    } const cases[] = {
        {"count 0x01000000", 2048, 0x01000000, "Read image file failed. BinFile:/srv/pkg/Program.bin\n"},
        {"program offset past the end", 2052 + 4 * 144 + 132, 0x7FF00000, "sub image 4 "},
    };
    for (const auto &c : cases) {
        // Each round patches a fresh copy, so the first case's damage isn't carried into the
        // second.
        std::string package = good;
        kit::PutLe32(&package, c.at, c.value);
        // Both patched places lie in the head, which the digest covers. Without a new signature
        // the run would end at the signature check and never reach the table checks.
        kit::Resign(&package);
        Device dev;
        SetUpBoard(&dev);
        RunResult r = RunLoop(&dev, package, "all");
        EXPECT_TRUE(Has(r.out, c.message)) << c.what << "\n" << r.out;
        EXPECT_TRUE(Has(r.out, "Update failed. System reboot soon...")) << c.what;
        EXPECT_TRUE(NothingWritten(r)) << c.what;
    }
}

}  // namespace
