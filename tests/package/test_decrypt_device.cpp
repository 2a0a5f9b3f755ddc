// The decryption hand-off on the simulated board 9. /tmp/busybox is a shell
// stand-in that records each job (its words, the key file's mode, start and
// end times) and then runs our applet, so that the jobs can be seen running
// side by side and one of them can be made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"
#include "test_bytes.h"

namespace {

const std::string kDrive = DECRYPT_DRIVE_BIN;
const std::string kIdent = "KTBQV300R003B03V3.0.12build7";

struct Image {
    int pos;
    std::string name;
    uint32_t length;
};

// A package with the given images at their table positions, data after the
// head in table order, count = highest position + 1.
std::string Package(const std::vector<Image> &images, std::vector<uint32_t> *pOffsets)
{
    std::string head(4096, '\0');
    std::string data;
    int count = 0;
    for (const Image &im : images) {
        uint32_t off = 4096 + static_cast<uint32_t>(data.size());
        pOffsets->push_back(off);
        char entry[144] = {};
        std::strncpy(entry, im.name.c_str(), 127);
        std::memcpy(entry + 128, &im.length, 4);
        std::memcpy(entry + 132, &off, 4);
        head.replace(2052 + 144 * static_cast<size_t>(im.pos), 144, entry, 144);
        data += TestBytes(im.length);
        count = std::max(count, im.pos + 1);
    }
    std::memcpy(&head[2048], &count, 4);
    return head + data;
}

// Every job: "start NS MODE WORD|WORD|..." then, after a second, the applet,
// then "end NS STATUS -p POS". A job whose key position is in /tmp/failpos
// fails instead of running the applet.
const std::string kStandIn = "#!/bin/sh\n"
                             "mode=$(stat -c %a /var/tmp/update_keyfac)\n"
                             "echo \"start $(date +%s%N) $mode $(printf '%s|' \"$@\")\" >>/tmp/jobs.log\n"
                             "cp /var/tmp/update_keyfac /tmp/keyfac.copy 2>/dev/null\n"
                             "sleep 1\n"
                             "if [ \"$(cat /tmp/failpos 2>/dev/null)\" = \"${13}\" ]; then rc=7; else\n"
                             "  " + scenario::Updater() + " \"$@\"; rc=$?\n"
                             "fi\n"
                             "echo \"end $(date +%s%N) $rc -p ${13}\" >>/tmp/jobs.log\n"
                             "exit $rc\n";

struct Job {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string mode;
    std::vector<std::string> words;
    std::string status;
};

std::vector<std::string> Split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    std::string w;
    std::istringstream in(s);
    while (std::getline(in, w, sep)) {
        out.push_back(w);
    }
    return out;
}

// Jobs by key position.
std::vector<Job> Jobs(const std::string &log)
{
    std::vector<Job> jobs;
    for (const std::string &line : Split(log, '\n')) {
        std::vector<std::string> f = Split(line, ' ');
        if (f.size() >= 4 && f[0] == "start") {
            Job j;
            j.start = std::stoull(f[1]);
            j.mode = f[2];
            j.words = Split(line.substr(f[0].size() + f[1].size() + f[2].size() + 3), '|');
            jobs.push_back(j);
        }
    }
    for (const std::string &line : Split(log, '\n')) {
        std::vector<std::string> f = Split(line, ' ');
        if (f.size() == 5 && f[0] == "end") {
            for (Job &j : jobs) {
                if (j.words.size() == 13 && j.words[12] == f[4]) {
                    j.end = std::stoull(f[1]);
                    j.status = f[2];
                }
            }
        }
    }
    return jobs;
}

class DecryptHandOff : public ::testing::Test {
protected:
    scenario::RunResult Run(const std::string &pkgPath, const std::vector<Image> &images,
                            const std::string &before = "")
    {
        offsets.clear();
        pkg = Package(images, &offsets);
        dev.File(pkgPath, pkg);
        dev.File("/tmp/busybox", kStandIn, 0755);
        scenario::RunOptions opt;
        opt.timeout = 60;
        opt.keep = {"/tmp/jobs.log", "/tmp/keyfac.copy"};
        std::string q = "'";
        for (char c : pkgPath) {
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        q += "'";
        auto r = dev.Sh(before + kDrive + " " + q + " " + kIdent +
                            "; test -e /var/tmp/update_keyfac && echo key-file-left; true",
                        opt);
        jobs = Jobs(r.Kept("/tmp/jobs.log"));
        return r;
    }
    scenario::Device dev;
    std::string pkg;
    std::vector<uint32_t> offsets;
    std::vector<Job> jobs;
};

const std::vector<Image> kBoard9 = {
    {0, "u-boot.bin", 70000},
    {2, "config.img", 5000},
    {3, "uImage", 300000},
    {4, "program.img", 10 * 272 + 5},
};

} // namespace

TEST_F(DecryptHandOff, SixJobsRunTogetherOnTheirKeyRecords)
{
    auto r = Run("/pkg/Program.bin", kBoard9);
    EXPECT_NE(r.out.find("result=0\n"), std::string::npos) << r.out << r.err;
    EXPECT_EQ(r.out.find("key-file-left"), std::string::npos);
    ASSERT_EQ(jobs.size(), 6U) << r.Kept("/tmp/jobs.log");

    // Job order: boot loader, kernel, the four program parts.
    const uint32_t p = offsets[3];
    const std::vector<std::pair<uint32_t, uint32_t>> ranges = {
        {offsets[0], 70000}, {offsets[2], 300000}, {p, 816}, {p + 816, 816}, {p + 1632, 544}, {p + 2176, 544}};
    std::vector<std::string> seen;
    for (const Job &j : jobs) {
        seen.push_back(j.words.size() == 13 ? j.words[12] : "?");
    }
    std::sort(seen.begin(), seen.end(),
              [](const std::string &a, const std::string &b) { return std::stoi(a) < std::stoi(b); });
    EXPECT_EQ(seen, (std::vector<std::string>{"128", "320", "512", "704", "896", "1088"}));
    for (const Job &j : jobs) {
        ASSERT_EQ(j.words.size(), 13U);
        size_t i = (std::stoul(j.words[12]) - 128) / 192;
        const std::vector<std::string> want = {"aes_decrypt", "-f", "/pkg/Program.bin", "-s",
                                               std::to_string(ranges[i].first), "-L",
                                               std::to_string(ranges[i].second), "-S", "17", "-K",
                                               "/var/tmp/update_keyfac", "-p", j.words[12]};
        EXPECT_EQ(j.words, want);
        EXPECT_EQ(j.mode, "600");
        EXPECT_EQ(j.status, "0");
    }
    // Every job started before any ended.
    uint64_t lastStart = 0, firstEnd = UINT64_MAX;
    for (const Job &j : jobs) {
        lastStart = std::max(lastStart, j.start);
        firstEnd = std::min(firstEnd, j.end);
    }
    EXPECT_LT(lastStart, firstEnd);

    const std::string keys = r.Kept("/tmp/keyfac.copy");
    ASSERT_EQ(keys.size(), 1152U);
    EXPECT_EQ(keys.substr(0, 11), std::string("u-boot.bin\0", 11));
    EXPECT_EQ(keys.substr(192, 7), std::string("uImage\0", 7));
    for (int n = 0; n < 4; n++) {
        EXPECT_EQ(keys.substr(384 + 192 * static_cast<size_t>(n), 18),
                  std::string("program.img-part") + char('0' + n) + '\0')
            << n;
    }
    std::string base(64, '\xA5');
    base.replace(0, kIdent.size(), kIdent);
    EXPECT_EQ(keys.substr(128, 64), base);
    EXPECT_EQ(keys.substr(320, 64), base);
    EXPECT_EQ(keys.substr(512, 64), base);
    EXPECT_EQ(keys.substr(704 + 32, 32), std::string(32, '\0'));
    EXPECT_NE(r.out.find("To decrypt -f program.img \n"), std::string::npos);
}

TEST_F(DecryptHandOff, OneFailingJobFailsTheHandOffAfterTheOthersEnded)
{
    auto r = Run("/pkg/Program.bin", kBoard9, "echo 704 >/tmp/failpos; ");
    EXPECT_NE(r.out.find("result=-1\n"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("update decrypt program.img failed!\n"), std::string::npos);
    EXPECT_EQ(r.out.find("key-file-left"), std::string::npos);
    ASSERT_EQ(jobs.size(), 6U);
    for (const Job &j : jobs) {
        EXPECT_NE(j.end, 0U) << "a job was not waited for";
        EXPECT_EQ(j.status, j.words[12] == "704" ? "7" : "0");
    }
}

// Back to back, the boot loader's last sample is the kernel's first and the
// kernel's last the program's first (a group's last sample lies 264 bytes
// into it on this build): those three jobs run one after another, the last
// image first, which undoes encryption in table order; the other program
// parts run beside them.
TEST_F(DecryptHandOff, JobsSharingAByteRunLastImageFirst)
{
    auto r = Run("/pkg/Program.bin",
                 {{0, "u-boot.bin", 2 * 272 + 264}, {3, "uImage", 10 * 272 + 264}, {4, "program.img", 8 * 272 + 5}});
    EXPECT_NE(r.out.find("result=0\n"), std::string::npos) << r.out << r.err;
    ASSERT_EQ(jobs.size(), 6U) << r.Kept("/tmp/jobs.log");
    std::map<std::string, const Job *> byPos;
    for (const Job &j : jobs) {
        ASSERT_EQ(j.words.size(), 13U);
        byPos[j.words[12]] = &j;
    }
    const Job &uboot = *byPos["128"], &kernel = *byPos["320"], &part0 = *byPos["512"];
    EXPECT_LT(part0.end, kernel.start);
    EXPECT_LT(kernel.end, uboot.start);
    for (const char *pos : {"704", "896", "1088"}) {
        EXPECT_LT(byPos[pos]->start, part0.end) << pos << " waited for the chain";
    }
    // Reported in job order all the same.
    EXPECT_LT(r.out.find("To decrypt -f u-boot.bin"), r.out.find("To decrypt -f uImage"));
}

// A short program leaves parts without groups: no job for them (the applet
// would read length 0 as "to the end of the file"), and a path with blanks
// and quotes reaches the applet as one word.
TEST_F(DecryptHandOff, EmptyPartsAreNotStartedAndThePathIsOneWord)
{
    const std::string path = "/pkg/a dir/it's $(x)/Program.bin";
    auto r = Run(path, {{0, "u-boot.bin", 0}, {3, "uImage", 4000}, {4, "program.img", 2 * 272 + 7}});
    EXPECT_NE(r.out.find("result=0\n"), std::string::npos) << r.out << r.err;
    ASSERT_EQ(jobs.size(), 3U) << r.Kept("/tmp/jobs.log");
    for (const Job &j : jobs) {
        ASSERT_EQ(j.words.size(), 13U);
        EXPECT_EQ(j.words[2], path);
        EXPECT_NE(j.words[12], "128"); // the absent boot loader
        EXPECT_NE(j.words[6], "0");
    }
}

// A job's command may take 511 characters: one of exactly that length runs,
// one a character longer would be cut, and is not run. The applet keeps 254
// characters of the path: quotes, four characters each in the command, make
// up the length.
TEST_F(DecryptHandOff, CommandOf511CharactersRunsOneLongerDoesNot)
{
    // The command but the path's quoted characters: "/tmp/busybox aes_decrypt
    // -f '" PATH "' -s 4096 -L 1000 -S 17 -K '/var/tmp/update_keyfac' -p 128".
    const size_t fixed = std::string("/tmp/busybox aes_decrypt -f '' -s 4096 -L 1000 -S 17 "
                                     "-K '/var/tmp/update_keyfac' -p 128").size();
    for (const size_t length : {511U, 512U}) {
        SCOPED_TRACE(length);
        const std::string quotes(60, '\'');
        const size_t plain = length - fixed - 4 * quotes.size() - std::string("/pkg//d/Program.bin").size();
        const std::string path = "/pkg/" + quotes + "/d" + std::string(plain, 'd') + "/Program.bin";
        ASSERT_LE(path.size(), 254U);
        auto r = Run(path, {{0, "u-boot.bin", 1000}});
        const bool runs = length == 511;
        EXPECT_EQ(jobs.size(), runs ? 1U : 0U) << r.out << r.err;
        EXPECT_NE(r.out.find(runs ? "result=0\n" : "update decrypt u-boot.bin failed!\n"), std::string::npos)
            << r.out;
    }
}

namespace {

std::string Shell(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    return out;
}

uint32_t Le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

} // namespace

// What the builder encrypts, the hand-off on the device decrypts: the
// package then holds the plain sub-images, and nothing else has changed.
TEST(DecryptRoundTrip, BuilderEncryptsAndTheHandOffDecrypts)
{
    const std::string dir = "/tmp/decrypt_roundtrip";
    Shell("rm -rf " + dir + " && mkdir -p " + dir);
    struct Img {
        const char *role;
        int pos;
        size_t len;
    };
    const Img imgs[] = {
        {"uboot", 0, 70001}, {"config", 2, 5000}, {"kernel", 3, 300007}, {"program", 4, 1000 * 272 + 99}};
    std::string args;
    std::vector<std::string> plain;
    for (const Img &im : imgs) {
        plain.push_back(TestBytes(im.len, static_cast<uint32_t>(im.pos) + 1));
        scenario::WriteFile(dir + "/" + im.role, plain.back());
        args += std::string(" --") + im.role + " " + dir + "/" + im.role;
    }
    const std::string build = Shell(std::string(MKPACKAGE_BIN) + " build --no-sign --encrypt -o " + dir +
                                    "/Program.bin --inner KTBQV300R003B03 --public V3.0.12 --suffix build7 "
                                    "--board DVX-K310-T27@32-B" + args + " 2>&1; echo rc=$?");
    ASSERT_NE(build.find("rc=0"), std::string::npos) << build;
    EXPECT_NE(Shell(std::string(MKPACKAGE_BIN) + " info " + dir + "/Program.bin").find("encryption mark:  ECI\n"),
              std::string::npos);
    const std::string enc = scenario::ReadFile(dir + "/Program.bin");

    // The manifest setting builds the same package; a mark of its own is refused.
    std::string manifest = "inner KTBQV300R003B03\npublic V3.0.12\nsuffix build7\nboard DVX-K310-T27@32-B\nencrypt\n";
    for (const Img &im : imgs) {
        manifest += std::string(im.role) + " " + im.role + "\n";
    }
    scenario::WriteFile(dir + "/manifest", manifest);
    const std::string mk = std::string(MKPACKAGE_BIN) + " build --no-sign -m " + dir + "/manifest -o " + dir;
    EXPECT_NE(Shell(mk + "/m.bin 2>&1; echo rc=$?").find("rc=0"), std::string::npos);
    EXPECT_TRUE(scenario::ReadFile(dir + "/m.bin") == enc);
    EXPECT_NE(Shell(mk + "/x.bin --mark ECJ 2>&1; echo rc=$?").find("rc=2"), std::string::npos);

    scenario::Device dev;
    dev.File("/pkg/Program.bin", enc);
    scenario::RunOptions opt;
    opt.keep = {"/pkg/Program.bin"};
    auto r = dev.Sh("cp " + scenario::Updater() + " /tmp/busybox && " + kDrive + " /pkg/Program.bin " + kIdent, opt);
    ASSERT_NE(r.out.find("result=0\n"), std::string::npos) << r.out << r.err;
    const std::string dec = r.Kept("/pkg/Program.bin");
    ASSERT_EQ(dec.size(), enc.size());
    EXPECT_TRUE(dec.substr(0, 4096) == enc.substr(0, 4096));
    size_t end = 4096;
    for (size_t i = 0; i < std::size(imgs); i++) {
        const size_t entry = 2052 + 144 * static_cast<size_t>(imgs[i].pos);
        const uint32_t len = Le32(enc, entry + 128), off = Le32(enc, entry + 132);
        ASSERT_EQ(len, imgs[i].len);
        EXPECT_TRUE(dec.substr(off, len) == plain[i]) << imgs[i].role;
        EXPECT_EQ(enc.substr(off, len) == plain[i], std::string(imgs[i].role) == "config") << imgs[i].role;
        EXPECT_GE(off, end) << imgs[i].role << " overlaps the gap of the image before";
        end = off + len;
    }
}

// Packages from other packaging sides may put an encrypted image directly
// after the one before. A boot loader whose last complete group ends
// overhang bytes short of its last sample hands that sample to the kernel's
// first bytes; the kernel's job, a megabyte long, runs at the same time and
// must leave it alone. Each hand-off is repeated (UPDATE_RACE_REPEATS, 3 by
// default), since the loss shows in about one run of three. A last sample
// that is the kernel's first sample as well (overhang 0) the builder
// refuses; packages of other packing sides with it: test_shared_samples.
TEST(DecryptRoundTrip, ImagesWithoutGapsComeBackPlainEveryTime)
{
    const char *pszRepeats = std::getenv("UPDATE_RACE_REPEATS");
    const int repeats = pszRepeats != nullptr ? std::max(1, std::atoi(pszRepeats)) : 3;
    const std::string dir = "/tmp/decrypt_nogap";
    Shell("rm -rf " + dir + " && mkdir -p " + dir);
    const std::string kernel = TestBytes(3856 * 272 + 40, 4), program = TestBytes(8 * 272 + 5, 5);
    scenario::WriteFile(dir + "/kernel", kernel);
    scenario::WriteFile(dir + "/program", program);
    const std::string build = std::string(MKPACKAGE_BIN) + " build --no-sign --inner KTBQV300R003B03 --public V3.0.12 "
                                                           "--suffix build7 --board DVX-K310-T27@32-B --kernel " +
                              dir + "/kernel --program " + dir + "/program";
    scenario::Device dev;
    std::string script;
    for (int overhang = 0; overhang <= 8; overhang++) {
        const std::string d = std::to_string(overhang);
        scenario::WriteFile(dir + "/uboot" + d, TestBytes(272 + 264 - static_cast<size_t>(overhang), 6));
        const std::string images = " --uboot " + dir + "/uboot" + d + " -o " + dir + "/";
        const std::string enc = Shell(build + " --encrypt --no-gap" + images + "enc" + d + " 2>&1; echo rc=$?");
        if (overhang == 0) {
            EXPECT_NE(enc.find("rc=1\n"), std::string::npos) << enc;
            EXPECT_NE(enc.find("the last sample of sub-image 0 is the first of sub-image 3"), std::string::npos) << enc;
            continue;
        }
        ASSERT_NE(enc.find("rc=0\n"), std::string::npos) << enc;
        ASSERT_NE(Shell(build + images + "plain" + d + " 2>&1; echo rc=$?").find("rc=0\n"), std::string::npos);
        const std::string encBytes = scenario::ReadFile(dir + "/enc" + d);
        const std::string plainBytes = scenario::ReadFile(dir + "/plain" + d);
        ASSERT_EQ(encBytes.size(), plainBytes.size()) << "a gap was left";
        // Boot loader and kernel back to back, as built without gaps.
        ASSERT_EQ(Le32(encBytes, 2052 + 3 * 144 + 132), 4096 + 272 + 264 - static_cast<uint32_t>(overhang));
        dev.File("/pkg/enc" + d, encBytes);
        dev.File("/pkg/plain" + d, plainBytes.substr(4096));
        script += "for i in $(seq " + std::to_string(repeats) + "); do cp /pkg/enc" + d +
                  " /tmp/p/Program.bin && " + kDrive + " /tmp/p/Program.bin " + kIdent +
                  " >/dev/null; tail -c +4097 /tmp/p/Program.bin | cmp -s - /pkg/plain" + d +
                  " && echo ok || echo bad " + d + "; done; ";
    }
    scenario::RunOptions opt;
    opt.timeout = 60 + static_cast<unsigned>(repeats) * 8;
    auto r = dev.Sh("mkdir -p /tmp/p && cp " + scenario::Updater() + " /tmp/busybox && " + script, opt);
    EXPECT_EQ(r.out.find("bad"), std::string::npos) << r.out << r.err;
    size_t ok = 0;
    for (size_t at = r.out.find("ok\n"); at != std::string::npos; at = r.out.find("ok\n", at + 1)) {
        ++ok;
    }
    EXPECT_EQ(ok, 8u * static_cast<size_t>(repeats)) << r.out << r.err;
}
