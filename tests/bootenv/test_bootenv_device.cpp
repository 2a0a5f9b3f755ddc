// The boot environment rewrite on the simulated board 9: both copies read
// back and checked against zlib's CRC-32, the failure messages and codes, and
// a power cut at every erase and write of the rewrite.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "env_copies.h"
#include "scenario.h"
#include "test_text.h"

namespace {

using scenario::Device;
using scenario::RunResult;

const std::string kDrive = ENV_DRIVE_BIN;
constexpr int kEnv = 2;
constexpr int kBak = 7;
const char *const kLargePub = "A1221P01"; // A "21": the large environment
const char *const kSmallPub = "A1222P15"; // A "22", B "15": the small one

// Both copies as the installed boot loader left them: valid over its span
// (0: erased).
struct Board {
    Device dev;
    std::string env, bak;
    explicit Board(uint32_t installed = kLarge)
    {
        if (installed == 0) {
            env = bak = std::string(kPart, '\xff');
            return;
        }
        env = FactoryCopy(1, installed);
        bak = FactoryCopy(2, installed);
        dev.WriteFlash(kEnv, 0, env);
        dev.WriteFlash(kBak, 0, bak);
    }
};

// The log's messages without their date, time and source position.
std::string LogMessages(const std::string &log)
{
    static const std::regex prefix(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[[^ \]]+ \d+\])");
    return std::regex_replace(log, prefix, "$1");
}

std::string Ops(const RunResult &r)
{
    std::string s;
    for (const scenario::FlashOp &op : r.flash) {
        char line[96];
        snprintf(line, sizeof(line), "%s %s 0x%llx %s\n", op.device.c_str(), op.op.c_str(),
                 static_cast<unsigned long long>(op.length), op.result.c_str());
        s += line;
    }
    return s;
}

enum State { OLD, NEW, BROKEN, MIXED, ABSENT };

// What a boot loader would make of a copy after a rewrite to size: the
// factory copy, the rewritten one, one that no span's CRC accepts, or one
// that a CRC accepts with other data.
State Classify(const std::string &copy, const std::string &factory, uint32_t size)
{
    if (copy.empty()) {
        return ABSENT;
    }
    if (copy == factory) {
        return OLD;
    }
    if (copy == WithCrc(factory, size)) {
        return NEW;
    }
    for (uint32_t span : {kLarge, kSmall}) {
        if (StoredCrc(copy) == Crc(copy, 4, span - 4)) {
            return MIXED;
        }
    }
    return BROKEN;
}

const char *Name(State s)
{
    constexpr const char *kNames[] = {"old", "new", "broken", "valid with other data", "absent"};
    return kNames[s];
}

} // namespace

TEST(BootEnvRewrite, BothCopiesGetTheirOwnCrcOverTheSpan)
{
    struct {
        const char *pub;
        uint32_t size;
    } const cases[] = {{kLargePub, kLarge}, {kSmallPub, kSmall}};
    for (const auto &c : cases) {
        Board b(c.size == kLarge ? kSmall : kLarge); // so that every CRC changes
        RunResult r = b.dev.Run({kDrive, c.pub});
        EXPECT_EQ(r.out, "result=0\n") << c.pub << r.err;
        char size[16];
        snprintf(size, sizeof(size), "0x%x", c.size);
        // The backup is touched only once the environment is whole again.
        std::string s = size;
        EXPECT_EQ(Ops(r), "mtd2 erase " + s + " ok\nmtd2 write " + s + " ok\nmtd7 erase " + s + " ok\nmtd7 write " + s +
                              " ok\n")
            << c.pub;
        for (auto [mtd, factory] : {std::pair {kEnv, &b.env}, std::pair {kBak, &b.bak}}) {
            std::string got = b.dev.ReadPartition(mtd);
            ASSERT_EQ(got.size(), kPart);
            EXPECT_EQ(StoredCrc(got), Crc(got, 4, c.size - 4)) << c.pub << " mtd" << mtd;
            EXPECT_EQ(got.substr(4), factory->substr(4)) << c.pub << " mtd" << mtd << ": data changed";
        }
    }
}

// A copy that no span's CRC holds was torn by a cut: it takes the good
// copy's data, and the good copy is rewritten only after it. With no good
// copy (never saved, or both torn) nothing is touched and the rewrite
// succeeds: stamping a CRC on erased or torn bytes would hand the boot
// loader an environment without its variables.
TEST(BootEnvRewrite, TornCopyTakesTheGoodCopysDataAndNeitherGoodTouchesNothing)
{
    const std::string erased(kPart, '\xff');
    const std::string halfErased = [] {
        std::string s = FactoryCopy(3, kLarge);
        s.replace(0, kPart / 2, kPart / 2, '\xff');
        return s;
    }();
    const std::string garbage = FactoryCopy(4, kLarge).replace(0, 4, "\x01\x02\x03\x04");
    enum Want { FROM_ENV, FROM_BAK, UNTOUCHED };
    struct Case {
        const char *name;
        const std::string *env; // null: the board's valid copy
        const std::string *bak;
        std::string ops;
        Want want;
    } const cases[] = {
        {"environment erased", &erased, nullptr,
         "mtd2 erase 0x20000 ok\nmtd2 write 0x20000 ok\nmtd7 erase 0x20000 ok\nmtd7 write 0x20000 ok\n", FROM_BAK},
        {"backup half erased", nullptr, &halfErased,
         "mtd7 erase 0x20000 ok\nmtd7 write 0x20000 ok\nmtd2 erase 0x20000 ok\nmtd2 write 0x20000 ok\n", FROM_ENV},
        {"both erased", &erased, &erased, "", UNTOUCHED},
        {"erased and garbage", &garbage, &erased, "", UNTOUCHED},
    };
    for (const Case &c : cases) {
        Board b;
        const std::string env = c.env != nullptr ? *c.env : b.env;
        const std::string bak = c.bak != nullptr ? *c.bak : b.bak;
        b.dev.WriteFlash(kEnv, 0, env);
        b.dev.WriteFlash(kBak, 0, bak);
        RunResult r = b.dev.Run({kDrive, kSmallPub});
        EXPECT_EQ(Ops(r), c.ops) << c.name;
        const std::string gotEnv = b.dev.ReadPartition(kEnv);
        const std::string gotBak = b.dev.ReadPartition(kBak);
        EXPECT_EQ(r.out, "result=0\n") << c.name << r.err;
        EXPECT_EQ(Count(LogMessages(r.Kept("/var/log/update.log")),
                        "Env and BakEnv both fail their CRC, both left as they are\n"),
                  c.want == UNTOUCHED ? 1u : 0u)
            << c.name;
        if (c.want == UNTOUCHED) {
            EXPECT_TRUE(gotEnv == env && gotBak == bak) << c.name;
            continue;
        }
        const std::string &good = c.want == FROM_ENV ? env : bak;
        // Only the first 128 KiB are the environment now; the rest of the partition is left as it was.
        const std::string want = WithCrc(good, kSmall).substr(0, kSmall);
        EXPECT_EQ(gotEnv.substr(0, kSmall), want) << c.name << ": environment";
        EXPECT_EQ(gotBak.substr(0, kSmall), want) << c.name << ": backup";
    }
}

TEST(BootEnvRewrite, FailuresSayWhichStepAndLeaveAValidCopy)
{
    // Board 9's first partitions without the later ones.
    const std::string mtd01 = "mtd 0 0x0 0x2C0000 boot\nmtd 1 0x2C0000 0xC0000 uboot\n";
    const std::string mtd06 = mtd01 + "mtd 2 0x4C0000 0x80000 env\nmtd 3 0x6C0000 0x1000000 config\n"
                                      "mtd 4 0x16C0000 0x800000 kernel\nmtd 5 0x2180000 0x5E80000 program\n"
                                      "mtd 6 0x2080000 0xC0000 custom";
    struct Case {
        const char *name;
        std::string conf;
        const char *pub;
        std::string out;
        std::string ops;
        State env, bak;
    } const cases[] = {
        {"no environment partition", mtd01, kLargePub, "Failed to open /dev/mtd2\nresult=-1\n", "", ABSENT, ABSENT},
        {"no backup partition", mtd06, kLargePub, "BakEnv Failed to read flash\nresult=-1\n", "", OLD, ABSENT},
        {"environment erase fails", "fault 2 0x0 erase nth 1", kLargePub,
         "Env Failed to erase flash stFhEraseInfo (0x0, 0x80000), lRet=-1\nresult=-1\n", "mtd2 erase 0x80000 EIO\n",
         OLD, OLD},
        {"environment write fails", "fault 2 0x0 write nth 1", kSmallPub, "Failed to wirte bakenvresult=-1\n",
         "mtd2 erase 0x20000 ok\nmtd2 write 0x20000 EIO\n", BROKEN, OLD},
        {"backup erase fails", "fault 7 0x0 erase nth 1", kSmallPub,
         "BakEnv Failed to erase flash stFhEraseInfo (0x0, 0x20000), lRet=-1\nresult=-1\n",
         "mtd2 erase 0x20000 ok\nmtd2 write 0x20000 ok\nmtd7 erase 0x20000 EIO\n", NEW, OLD},
        {"backup write fails", "fault 7 0x0 write nth 1", kSmallPub, "Failed to wirte bakenvresult=-1\n",
         "mtd2 erase 0x20000 ok\nmtd2 write 0x20000 ok\nmtd7 erase 0x20000 ok\nmtd7 write 0x20000 EIO\n", NEW,
         BROKEN},
    };
    for (const Case &c : cases) {
        Board b;
        b.dev.Conf(c.conf);
        RunResult r = b.dev.Run({kDrive, c.pub});
        EXPECT_EQ(r.out, c.out) << c.name << r.err;
        EXPECT_EQ(LogMessages(r.Kept("/var/log/update.log")), c.out.substr(0, c.out.find("result="))) << c.name;
        EXPECT_EQ(Ops(r), c.ops) << c.name;
        uint32_t size = c.pub == kSmallPub ? kSmall : kLarge;
        EXPECT_STREQ(Name(Classify(b.dev.ReadPartition(kEnv), b.env, size)), Name(c.env)) << c.name;
        EXPECT_STREQ(Name(Classify(b.dev.ReadPartition(kBak), b.bak, size)), Name(c.bak)) << c.name;
    }
}

// Each cut is its own boot; the next boot reads both copies from its own
// /dev/mtd2 and /dev/mtd7.
TEST(BootEnvRewrite, PowerCutAtEveryStepLeavesOneValidCopy)
{
    struct Case {
        const char *cut;
        State env, bak;
    } const cases[] = {
        {"powercut 2 erase 1", OLD, OLD},          {"powercut 2 erase 1 midway", BROKEN, OLD},
        {"powercut 2 write 1", BROKEN, OLD},       {"powercut 2 write 1 midway", BROKEN, OLD},
        {"powercut 7 erase 1", NEW, OLD},          {"powercut 7 erase 1 midway", NEW, BROKEN},
        {"powercut 7 write 1", NEW, BROKEN},       {"powercut 7 write 1 midway", NEW, BROKEN},
        {"powercut any write 2 midway", NEW, BROKEN},
    };
    for (const Case &c : cases) {
        Board b;
        b.dev.Conf(c.cut);
        RunResult cut = b.dev.Run({kDrive, kSmallPub});
        EXPECT_EQ(cut.status, 126) << c.cut << cut.out;
        EXPECT_EQ(cut.down, "power cut") << c.cut;
        EXPECT_EQ(cut.out.find("result="), std::string::npos) << c.cut;

        RunResult next = b.dev.Sh("cat /dev/mtd2 /dev/mtd7");
        ASSERT_EQ(next.out.size(), 2u * kPart) << c.cut << next.err;
        State env = Classify(next.out.substr(0, kPart), b.env, kSmall);
        State bak = Classify(next.out.substr(kPart), b.bak, kSmall);
        EXPECT_TRUE(env == OLD || env == NEW || bak == OLD || bak == NEW) << c.cut << ": no valid copy";
        EXPECT_STREQ(Name(env), Name(c.env)) << c.cut;
        EXPECT_STREQ(Name(bak), Name(c.bak)) << c.cut;

        // The rewrite again, in the next boot: both copies whole, each with
        // the data of a copy the cut left valid.
        RunResult again = b.dev.Run({kDrive, kSmallPub});
        EXPECT_EQ(again.out, "result=0\n") << c.cut << again.err;
        for (int mtd : {kEnv, kBak}) {
            const std::string got = b.dev.ReadPartition(mtd).substr(0, kSmall);
            const bool fromEnv = env != BROKEN && got == WithCrc(b.env, kSmall).substr(0, kSmall);
            const bool fromBak = bak != BROKEN && got == WithCrc(b.bak, kSmall).substr(0, kSmall);
            EXPECT_TRUE(fromEnv || fromBak) << c.cut << ": mtd" << mtd << " not whole after the second rewrite";
        }
    }
}
