// The decryption hand-off on the simulated board 9. /tmp/busybox is a shell
// stand-in that records each job (its words, the key file's mode, start and
// end times) and then runs our applet, so that the jobs can be seen running
// side by side and one of them can be made to fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "scenario.h"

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
        data += scenario::Pattern(im.length);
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
    scenario::RunResult Run(const std::string &pkgPath, const std::vector<Image> &images, const std::string &before = "")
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
    std::sort(seen.begin(), seen.end(), [](const std::string &a, const std::string &b) { return std::stoi(a) < std::stoi(b); });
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
