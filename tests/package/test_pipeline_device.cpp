// Package passes on the simulated board 9 (NAND, squashfs root): packages
// from the package builder, passes run by pipeline_drive inside the device,
// then the flash, the flash operations and the update log looked at.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "scenario.h"
#include "test_bytes.h"
#include "test_text.h"

namespace {

const std::string kDrive = PIPELINE_DRIVE_BIN;
const std::string kMk = MKPACKAGE_BIN;
const std::string kWork = PIPELINE_WORK_DIR;
const std::string kPkg = "/pkg/Program.bin";

// Table positions of board 9.
constexpr int kPosConfig = 2;
constexpr int kPosKernel = 3;
constexpr int kPosProgram = 4;
constexpr int kPosUpdater = 8;
constexpr int kPosCustom = 10;

// Runs cmd in the host's shell and returns its output. A failed popen counts as status -1, so it
// fails the test just as a non-zero exit does; the failure is non-fatal and the caller carries on.
std::string Sh(const std::string &cmd)
{
    std::string out;
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[4096];
    size_t n;
    while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) {
        out.append(buf, n);
    }
    int st = p == nullptr ? -1 : pclose(p);
    EXPECT_EQ(st, 0) << cmd << "\n" << out;
    return out;
}

// Distinct bytes per image, so that a write from the wrong entry shows.
std::string Bytes(size_t n, unsigned seed)
{
    return TestBytes(n, seed);
}

// Goes through memcpy because the field may lie at an unaligned address; the value is taken in the
// host's byte order. There is no bounds check: at + 4 must not exceed pkg.size().
uint32_t Get32(const std::string &pkg, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, pkg.data() + at, 4);
    return v;
}

void Put32(std::string *pkg, size_t at, uint32_t v)
{
    std::memcpy(pkg->data() + at, &v, 4);
}

// Byte offset of a table entry: position 3 gives UPDATE_FILE_STRUCT_OFFSET plus three entry sizes.
// The tests add 128 to reach the entry's length and 132 to reach its offset.
size_t EntryAt(int pos)
{
    return UPDATE_FILE_STRUCT_OFFSET + static_cast<size_t>(pos) * sizeof(UPDATE_FILE_STRUCT_S);
}

// Signs the package again after its head was changed, as the builder does.
std::string Resign(std::string pkg, const std::string &dir)
{
    // The digest is taken over a copy whose signature field is zero, so the old signature has no
    // part in it.
    pkg.replace(UPDATE_SIGN_OFFSET, UPDATE_SIGN_SIZE, std::string(UPDATE_SIGN_SIZE, '\0'));
    const std::string tmp = dir + "/resign.bin";
    scenario::WriteFile(tmp, pkg);
    int fd = open(tmp.c_str(), O_RDONLY);
    unsigned char dig[32] = {};
    EXPECT_EQ(UPDATE_CountSha256(fd, dig), 0);
    close(fd);
    unsigned char sign[UPDATE_SIGN_SIZE] = {};
    uint32_t len = 0;
    EXPECT_EQ(UPDATE_RsaEncryptWithKey((dir + "/pri_key").c_str(), dig, sign, &len), 0);
    // As many bytes are taken out as put in, so the package keeps its size; if the signature is
    // shorter than the field, the rest stays zero.
    pkg.replace(UPDATE_SIGN_OFFSET, len, reinterpret_cast<char *>(sign), len);
    return pkg;
}

// Which of the files a pass may leave or take away are in /tmp.
const std::string kHave = "for f in busybox Program.bin update_rate.log lnAll.bin; do test -e /tmp/$f && echo "
                          "have:$f; done; true";

scenario::RunOptions Timeout(unsigned seconds)
{
    scenario::RunOptions opt;
    opt.timeout = seconds;
    return opt;
}

// The updater a package carries, as a stand-in that shows how it was
// launched and then removes the package as a second stage does.
const std::string kStandInUpdater =
    "#!/bin/sh\n"
    "printf 'launched:'; printf '[%s]' \"$@\"; echo\n"
    "[ /tmp/lnAll.bin -ef /tmp/Program.bin ] && echo 'link:same'\n"
    "rm -f /tmp/Program.bin\n"
    "exit $(cat /tmp/launch_rc 2>/dev/null || echo 0)\n";

// Fixture for one board and one key pair. A test calls Build, places the bytes on dev, adds the
// key with PubKey if the signature is to be checked, and then calls Drive, which fills r and log.
// Untouched reads r and therefore needs a finished run; Holds reads the flash of dev itself.
class Pipeline : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each test its own directory and keys: the tests run in parallel.
        dir = kWork + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        // Clears what an earlier run left. The pri_key made here signs in Build and Resign, and
        // the .pub_key beside it is what PubKey puts on the device, so both come from one pair.
        Sh("rm -rf '" + dir + "' && mkdir -p '" + dir + "' && " + kMk + " keygen -b 1024 -o '" + dir + "'");
        img["uboot"] = Bytes(0x30000 + 11, 1);
        img["config"] = Bytes(5000, 2);
        img["kernel"] = Bytes(300000, 3);
        img["program"] = Bytes(700001, 4);
        img["updater"] = kStandInUpdater;
        img["custom"] = Bytes(4000, 6);
    }
    // A signed package of the named images (and head settings).
    std::string Build(const std::vector<std::string> &roles, const std::string &more = "")
    {
        std::string cmd = kMk + " build -o '" + dir + "/Program.bin' -k '" + dir +
                          "/pri_key' --inner KTBQV300R003B05 --public V2.01.04.B01 --board NVR-B9 " + more;
        for (const std::string &role : roles) {
            // A role must be a key of img: operator[] would create an empty image for an unknown
            // name. The role also serves as file name and option name.
            scenario::WriteFile(dir + "/" + role + ".img", img[role]);
            cmd += " --" + role + " '" + dir + "/" + role + ".img'";
            // The board's own handling of an archive it cannot unzip is under test.
            cmd += role == "custom" ? " --allow-bad-custom" : "";
        }
        Sh(cmd);
        return scenario::ReadFile(dir + "/Program.bin");
    }
    // Decides whether damage to the content is noticed under --force: PackageCheckRules expects
    // -12 with this key in place and 0 without it.
    void PubKey() { dev.File("/.pub_key", scenario::ReadFile(dir + "/.pub_key")); }
    // Runs the driver on the package at path, with /tmp/busybox the updater
    // of this build unless bBusybox is false.
    scenario::RunResult Drive(const std::string &args, bool bBusybox = true, const std::string &before = "")
    {
        // The text in before is pasted in front unchanged, so it must bring its own separator, as
        // "echo 5 > /tmp/launch_rc; " does.
        std::string script = before;
        if (bBusybox) {
            script += "cp " + scenario::Updater() + " /tmp/busybox && ";
        }
        // r and log describe the latest run; a second call replaces both.
        r = dev.Sh(script + kDrive + " " + args, Timeout(120));
        log = r.Kept("/var/log/update.log");
        return r;
    }
    // Looks at the erase and write records of the last run. Comparing contents would miss an erase
    // followed by a write of the same bytes.
    bool Untouched(int mtd) const { return r.FlashOf(mtd, "erase").empty() && r.FlashOf(mtd, "write").empty(); }
    // Compares from offset 0 over the length of what; flash behind the image is not looked at.
    bool Holds(int mtd, const std::string &what) const { return dev.ReadFlash(mtd, 0, what.size()) == what; }

    scenario::Device dev;
    std::string dir;
    std::map<std::string, std::string> img;
    scenario::RunResult r;
    std::string log;
};

// ---- Writing passes ----

TEST_F(Pipeline, FirstStageWithoutUpdaterWritesTheAllPassItself)
{
    const std::string pkg = Build({"uboot", "config", "kernel", "program"});
    dev.File(kPkg, pkg);
    PubKey();
    // 0x83 has the bits 0x1 and 0x2 that the tests below pass with uImage.bin and Program.bin, but
    // not 0x4 or 0x8, used with Uboot.bin and Config.bin. Mtd 4 and 5 must therefore change while
    // 1 and 3 must not, although the package carries all four images.
    Drive("--first " + kPkg + " 0x83:All.bin");
    ASSERT_EQ(r.status, 0) << r.out << log;
    EXPECT_NE(r.out.find("pass All.bin rc=0 linked=0"), std::string::npos) << r.out;

    EXPECT_TRUE(Holds(4, img["kernel"]));
    EXPECT_TRUE(Holds(5, img["program"]));
    EXPECT_TRUE(Untouched(1) && Untouched(3)) << "boot loader and configuration are not in the set";
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "85");
    EXPECT_NE(log.find("]Head DigSig is equal to DigSigResult!\n"), std::string::npos) << log;
    // Collectors stopped before the first write, kernel before program.
    size_t kill = log.find("]kill cmd killall -9 jffs2_gcd_mtd0\n");
    size_t kernel = log.find("]update uImage......\n");
    ASSERT_NE(kill, std::string::npos) << log;
    // A missing kernel line gives npos, the largest size_t: it passes this comparison and fails
    // the next one.
    EXPECT_LT(kill, kernel);
    EXPECT_LT(kernel, log.find("]update program......\n"));
    const std::string offset = std::to_string(Get32(pkg, EntryAt(kPosKernel) + 132));
    EXPECT_NE(log.find("]read FileName:kernel.img, FileLength:300000, FileOffset: " + offset + ", FlashOffset:0\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("remount"), std::string::npos);
    EXPECT_EQ(log.find("Launch update cmd"), std::string::npos);
}

TEST_F(Pipeline, ConfigOnlyPassStopsCollectorsAndEndsWithTheConfigWrite)
{
    dev.File(kPkg, Build({"config", "kernel", "program"}));
    Drive(kPkg + " 0x8:Config.bin");
    ASSERT_EQ(r.status, 0) << r.out << log;
    EXPECT_NE(log.find("]kill cmd killall -9 jffs2_gcd_mtd0\n"), std::string::npos) << log;
    EXPECT_TRUE(Untouched(4) && Untouched(5) && Untouched(1));
    EXPECT_EQ(log.find("update uImage"), std::string::npos);
    EXPECT_EQ(log.find("update program"), std::string::npos);
    // squashfs root, no UBI runtime: the jffs2 remount, then the erase.
    size_t remount = log.find("]remount config mtd as read-only\n");
    size_t loading = log.find("]loading config....\n");
    ASSERT_NE(remount, std::string::npos) << log;
    EXPECT_LT(remount, loading);
    EXPECT_EQ(log.find("remount nothing"), std::string::npos);
    // One erase record is expected per 0x20000-byte block, so the whole partition is covered and
    // not just the 5000 bytes of the image.
    EXPECT_EQ(r.FlashOf(3, "erase").size(), dev.PartSize(3) / 0x20000);
    // After this pass the partition is expected to read as erased from end to end, without the
    // content of config.img.
    EXPECT_EQ(dev.ReadPartition(3).find_first_not_of('\xff'), std::string::npos);
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "85");
}

TEST_F(Pipeline, FailedOemInstallationFailsThePassAfterItsWrites)
{
    dev.File(kPkg, Build({"uboot", "kernel", "program", "custom"}));
    // A boot-loader pass leaves the archive alone; the program pass unpacks
    // it, its installation fails (not a zip: unzip's status 9), and the
    // program is written all the same.
    Drive(kPkg + " 0x4:Uboot.bin 0x2:Program.bin", true, "");
    EXPECT_NE(r.out.find("pass Uboot.bin rc=0"), std::string::npos) << r.out << log;
    EXPECT_NE(r.out.find("pass Program.bin rc=9"), std::string::npos) << r.out << log;
    EXPECT_NE(log.find("]tar file /tmp/custom.zip failed.\n"), std::string::npos) << log;
    EXPECT_TRUE(r.CommandsOf("loadtools").empty() && r.CommandsOf("flash_tool").empty());
    EXPECT_TRUE(Holds(1, img["uboot"]));
    EXPECT_TRUE(Holds(5, img["program"]));
    // Both passes log the archive's length, hence 2, but only the program pass starts to install
    // it, hence 1.
    EXPECT_EQ(Count(log, "]customization length: 4000.\n"), 2U) << log;
    EXPECT_EQ(Count(log, "]update custom file.\n"), 1U) << log;
    EXPECT_LT(log.find("]load custom failed.\n"), log.find("]update program......\n"));
}

TEST_F(Pipeline, ForcedBootLoaderRule)
{
    struct Case {
        const char *what;
        std::string inner, pub, rev;
        bool written;
    } const cases[] = {
        {"example", "PWMZV300R006B01", "V5.39.41", "1.10.0.9", true},
        {"A above, any B", "PWMZV300R006B01", "V5.40.00", "1.10.0.9", true},
        {"B below", "PWMZV300R006B01", "V5.39.40", "1.10.0.9", false},
        {"revision not below", "PWMZV300R006B01", "V5.39.41", "1.11.0.9", false},
        {"revision unknown", "PWMZV300R006B01", "V5.39.41", "Unknown", false},
        {"rule 4, A only", "KTBQV300R001B16", "V1.03", "1.06", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario::Device board;
        board.File("/program/.version", "PUB: V5.00.00\nNEW: V5.00.00\nINN: " + c.inner + "\n");
        board.Proc("uboot_rev", c.rev + "\n");
        board.File(kPkg, Build({"uboot", "kernel"}, "--public " + c.pub));
        auto res = board.Sh("cp " + scenario::Updater() + " /tmp/busybox && " + kDrive + " " + kPkg +
                                " 0x1:uImage.bin",
                            Timeout(120));
        std::string blog = res.Kept("/var/log/update.log");
        ASSERT_EQ(res.status, 0) << res.out << blog;
        // The pass is 0x1, the kernel alone, and must write it in all six rows; the boot loader
        // joins in only where the rule applies.
        EXPECT_EQ(board.ReadFlash(4, 0, img["kernel"].size()), img["kernel"]);
        EXPECT_EQ(board.ReadFlash(1, 0, img["uboot"].size()) == img["uboot"], c.written);
        EXPECT_EQ(res.FlashOf(1, "erase").empty(), !c.written);
        size_t force = blog.find("]Local need to force update uboot version: " + c.rev + "\n");
        EXPECT_EQ(force != std::string::npos, c.written) << blog;
        if (c.written) {
            EXPECT_LT(blog.find("]update uImage......\n"), force);
            EXPECT_LT(force, blog.find("]loading u-boot.bin....\n"));
        }
    }
}

// ---- Package check ----

TEST_F(Pipeline, PackageCheckRules)
{
    std::string good = Build({"kernel", "program", "updater"});
    std::string flipped = good;
    // Flips one bit 100 bytes into the program image. Head and table stay intact, so the package
    // still parses and just the checks over its content can notice.
    flipped[Get32(good, EntryAt(kPosProgram) + 132) + 100] ^= 0x01;
    struct Case {
        const char *what;
        const std::string &pkg;
        bool pubKey;
        std::string args;
        std::string result;
        bool extracted;
        std::string rate; // "" when the progress file was taken away
    } const cases[] = {
        {"CRC refuses a first stage before extracting", flipped, false, "--first", "result=-9", false, ""},
        {"force skips the CRC only", flipped, true, "--first --force", "result=-12", false, "101"},
        {"force without a key hands off", flipped, false, "--first --force", "result=0", true, "20"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        scenario::Device board;
        if (c.pubKey) {
            board.File("/.pub_key", scenario::ReadFile(dir + "/.pub_key"));
        }
        board.File(kPkg, c.pkg);
        // The progress file starts with 7 and the package lies in /tmp, so the removal of either
        // can be seen. The semicolon before kHave lists the files even when the driver fails.
        auto res = board.Sh("cp " + kPkg + " /tmp/Program.bin && echo 7 > /tmp/update_rate.log && " + kDrive +
                                " " + c.args + " /tmp/Program.bin 0x83:All.bin; " + kHave,
                            Timeout(120));
        std::string blog = res.Kept("/var/log/update.log");
        // The newline ends the number; without it a search for "result=-1" would also match
        // "result=-12".
        EXPECT_NE(res.out.find(c.result + "\n"), std::string::npos) << res.out << blog;
        EXPECT_EQ(res.out.find("have:busybox") != std::string::npos, c.extracted) << res.out;
        // With --force the head CRC is not read at all: the flipped bit then gets as far as the
        // signature check and gives -12 or, with no key on the board, goes unnoticed to the
        // hand-off.
        EXPECT_EQ(blog.find("Read head crc:") != std::string::npos, c.args.find("--force") == std::string::npos);
        // A refused package is taken away with the progress file; a refused
        // signature then records the failure in a new one.
        EXPECT_EQ(res.out.find("have:Program.bin") != std::string::npos, c.extracted) << res.out;
        EXPECT_EQ(res.Kept("/tmp/update_rate.log"), c.rate);
    }
}

TEST_F(Pipeline, TwoSinglePassesVerifyOnce)
{
    dev.File(kPkg, Build({"kernel", "program"}));
    PubKey();
    Drive(kPkg + " 0x1:uImage.bin 0x2:Program.bin");
    ASSERT_EQ(r.status, 0) << r.out << log;
    EXPECT_EQ(Count(log, "]Read head crc:"), 1U) << log;
    EXPECT_EQ(Count(log, "]Head DigSig is equal to DigSigResult!\n"), 1U) << log;
    EXPECT_TRUE(Holds(4, img["kernel"]));
    EXPECT_TRUE(Holds(5, img["program"]));
}

// ---- First-stage hand-off ----

TEST_F(Pipeline, HandOffRelocatesAPackageOffMemoryAndLaunchesItsUpdater)
{
    // The work directory lies on the build's disk, visible in the device.
    std::string pkg = Build({"kernel", "program", "updater"});
    const std::string path = dir + "/Program.bin";
    PubKey();
    Drive("--first " + path + " 0x83:All.bin", false, "echo 5 > /tmp/launch_rc; ");
    EXPECT_NE(r.out.find("launched:[update][-local][/tmp][all][-w][-loop]\n"), std::string::npos) << r.out << log;
    // The -ef test compares device and inode, so this proves a hard link and not a second copy.
    EXPECT_NE(r.out.find("link:same\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pass All.bin rc=5 linked=1"), std::string::npos) << r.out;
    EXPECT_NE(log.find("]update file " + path + " in fs 0xef53 (neither 0x1021994 nor 0x858458f6).\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("]update path check bin: " + path + ", need: /tmp/Program.bin, Relocale: 1 \n"),
              std::string::npos);
    EXPECT_NE(log.find("]update relocate " + path + " -> /tmp/Program.bin\n"), std::string::npos);
    EXPECT_NE(log.find("]create hard link /tmp/lnAll.bin success\n"), std::string::npos) << log;
    const std::string cmd = "chmod +x /tmp/busybox && /tmp/busybox update -local '/tmp' 'all' '-w' -loop";
    EXPECT_NE(log.find("]Launch update cmd (" + cmd + ") failed\n"), std::string::npos) << log;
    // Verified on the copy, once, before the updater was taken from it.
    EXPECT_EQ(Count(log, "]Head DigSig is equal to DigSigResult!\n"), 1U);
    // The copy comes first, then the checks, then the extraction, so the updater is taken from the
    // same bytes that were verified.
    EXPECT_LT(log.find("]update relocate"), log.find("Read head crc:"));
    EXPECT_LT(log.find("]Count sha256 over!"), log.find("]replace update ......"));
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "20");
    EXPECT_TRUE(r.flash.empty()) << "the first stage writes nothing itself";
}

TEST_F(Pipeline, HandOffFromTmpKeepsThePackageAndRenamesTheLinkBack)
{
    dev.File(kPkg, Build({"kernel", "program", "updater"}));
    r = dev.Sh("cp " + kPkg + " /tmp/Program.bin && " + kDrive + " --first --force /tmp/Program.bin 0x83:All.bin && " +
                   "cmp /tmp/Program.bin " + kPkg + " && echo 'package back'; " + kHave,
               Timeout(120));
    log = r.Kept("/var/log/update.log");
    // The flag words follow the target word; the link brings the package
    // back after the stand-in removed it.
    EXPECT_NE(r.out.find("launched:[update][-local][/tmp/][all][-f][-w][-loop]\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pass All.bin rc=0 linked=1"), std::string::npos) << r.out << log;
    EXPECT_NE(log.find("]update path check bin: /tmp/Program.bin, need: /tmp/Program.bin, Relocale: 0 \n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("update relocate"), std::string::npos);
    EXPECT_EQ(log.find(" in fs 0x"), std::string::npos) << "no file system check for /tmp/Program.bin";
    EXPECT_NE(log.find("]create hard link /tmp/lnAll.bin success\n"), std::string::npos) << log;
    EXPECT_NE(r.out.find("package back\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("have:lnAll.bin"), std::string::npos) << r.out;
}

// The applet refuses every job: the pass stops before any erase.
TEST_F(Pipeline, EncryptedPackageWhoseDecryptionFailsWritesNothing)
{
    std::string pkg = Build({"uboot", "kernel", "program"});
    // The mark goes into the last head field, behind the empty suffix.
    size_t end = pkg.find('\0');
    // The head text ends at the first NUL. The replacement below relies on it closing with empty
    // fields, so a different layout stops the test here.
    ASSERT_EQ(pkg.substr(end - 3, 3), "$$$");
    // Four bytes replace four, the last $ and the three bytes behind it, so "$$$" becomes "$$ECI$"
    // and no offset in the package moves.
    pkg.replace(end - 1, 4, "ECI$");
    // Without a new signature the pass would stop at the signature check and not reach the
    // decryption.
    dev.File(kPkg, Resign(pkg, dir));
    PubKey();
    // Wraps the real updater: aes_decrypt exits 1 and other commands are passed on. Drive gets
    // false below because its cp would overwrite this script.
    dev.File("/tmp/busybox",
             "#!/bin/sh\n[ \"$1\" = aes_decrypt ] && exit 1\nexec " + scenario::Updater() + " \"$@\"\n", 0755);
    Drive(kPkg + " 0x83:All.bin", false);
    EXPECT_NE(r.out.find("result=-1\n"), std::string::npos) << r.out << log;
    EXPECT_NE(log.find("]Count sha256 over!"), std::string::npos) << log;
    EXPECT_NE(log.find("]Bin decrypte failed.\n"), std::string::npos) << log;
    EXPECT_EQ(r.Kept("/tmp/update_rate.log"), "101");
    EXPECT_TRUE(r.flash.empty()) << r.flash.size() << " flash operations";
}

// ---- Bad input ----

TEST_F(Pipeline, EntriesOutsideThePackageChangeNothing)
{
    const std::string good = Build({"config", "kernel", "program", "updater", "custom"});
    const uint32_t size = static_cast<uint32_t>(good.size());
    // Five rows end at size + 1, one byte too far: 4096 + (size - 4095), for example. The wrapping
    // row adds 0xFFFFFF00 and 0x1000, which is 0xF00 in 32 bits and would look like a place inside
    // the package. A pos of -1 marks the last two rows, where offset holds the entry count.
    struct Case {
        const char *what;
        int pos;
        uint32_t offset, length;
        std::string pass;
        std::string message; // "" for a table the reader refuses
    } const cases[] = {
        {"kernel past the end", kPosKernel, size, 1, "0x83:All.bin", "sub image 3 (kernel.img) out of range: "},
        {"program one byte long", kPosProgram, 4096, size - 4095, "0x83:All.bin", "sub image 4 (program.img)"},
        {"program wraps", kPosProgram, 0xFFFFFF00U, 0x1000, "0x2:Program.bin", "sub image 4 (program.img)"},
        {"archive outside", kPosCustom, size - 10, 11, "0x2:Program.bin", "sub image 10 (custom.img)"},
        {"config outside", kPosConfig, 0, size + 1, "0x8:Config.bin", "sub image 2 (config.img)"},
        {"updater outside", kPosUpdater, size - 3, 4, "--first 0x83:All.bin", "sub image 8 (updater.img)"},
        {"count 15", -1, 15, 0, "0x83:All.bin", ""},
        {"count 0x01000000", -1, 0x01000000U, 0, "0x83:All.bin", ""},
    };
    PubKey();
    std::string script;
    for (size_t i = 0; i < std::size(cases); i++) {
        const Case &c = cases[i];
        std::string pkg = good;
        if (c.pos < 0) {
            Put32(&pkg, UPDATE_FILE_NUM_OFFSET, c.offset);
        } else {
            Put32(&pkg, EntryAt(c.pos) + 128, c.length);
            Put32(&pkg, EntryAt(c.pos) + 132, c.offset);
        }
        const std::string name = "/pkg/" + std::to_string(i) + "/Program.bin";
        // Signed again so that the refusal comes from the table and not from a stale signature.
        dev.File(name, Resign(pkg, dir));
        std::string pass = c.pass;
        // rfind from position 0 tests for a prefix. flags has eight characters with its blank, so
        // the substr below leaves "0x83:All.bin" from "--first 0x83:All.bin".
        std::string flags = pass.rfind("--first", 0) == 0 ? "--first " : "";
        pass = pass.substr(flags.size());
        // The updater is removed before each row, so none is inherited from the row before. Rows
        // without --first get a copy; the --first row could get one only from the package, and
        // kHave shows that it did not.
        script += "echo 'case " + std::to_string(i) + "'; rm -f /tmp/busybox; " +
                  (flags.empty() ? "cp " + scenario::Updater() + " /tmp/busybox; " : "") + kDrive + " " + flags +
                  name + " " + pass + "; " + (flags.empty() ? "" : kHave + "; ");
    }
    r = dev.Sh(script, Timeout(240));
    log = r.Kept("/var/log/update.log");
    EXPECT_EQ(Count(r.out, "result=-1\n"), std::size(cases)) << r.out << log;
    EXPECT_EQ(Count(r.out, "no table\n"), 2U) << r.out;
    for (const Case &c : cases) {
        if (!c.message.empty()) {
            EXPECT_NE(log.find("]" + c.message), std::string::npos) << c.what << "\n" << log;
        }
    }
    // Eight rows less the two with a bad count, which are turned away before the signature is
    // checked.
    EXPECT_EQ(Count(log, "]Head DigSig is equal to DigSigResult!\n"), 6U) << "re-signed packages verify";
    EXPECT_EQ(r.out.find("have:busybox"), std::string::npos) << r.out;
    EXPECT_TRUE(r.flash.empty()) << r.flash.size() << " flash operations";
    EXPECT_EQ(log.find("Begin write flash"), std::string::npos);
}

} // namespace
