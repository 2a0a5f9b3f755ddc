// mkpackage verify against the board itself: the same packages, once judged
// by verify on this machine and once by a check-only run of the real updater
// on the simulated board 9 with the same key, version file and board type.
// Both must end with the same code, and what verify quotes of the board must
// be what the board printed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

#include "package/update_package.h"
#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Has;
using nlohmann::json;
using scenario::Device;
using scenario::RunResult;

namespace {

enum Change { NONE, FLIP, PAST_END, UPDATER_PAST_END, UBOOT_PAST_END, MISSING };

constexpr int kSame = 1; // the first stage gives the code of the second

struct Case {
    const char *name;
    const char *pub;          // the package's public version
    const char *board;        // its one compatible board
    const char *inner;        // its inner version
    const char *localInner;   // the board's
    Change change;
    size_t flipAt;            // FLIP: 4096 and up under the CRC, below under the digest only
    bool key;                 // the board holds /.pub_key (and verify gets -k)
    bool force;
    int code;                 // what both say
    int firstStageCode = kSame;
    const char *rev = nullptr; // the board's boot-loader revision (verify's --uboot-rev)
};

// With that revision, the board's version makes a forced boot-loader rule
// hold for the public version B1239P41: its boot loader must be readable.
constexpr const char *kForcing = "PWMZV300R006B01";

const Case kCases[] = {
    {"Good", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, NONE, 0, true, false, 0},
    {"Older", kit::kOlder, kit::kBoard, kit::kInner, kit::kLocalInner, NONE, 0, true, false, -7},
    {"OlderForced", kit::kOlder, kit::kBoard, kit::kInner, kit::kLocalInner, NONE, 0, true, true, 0},
    {"OtherBoard", kit::kNewer, "NVR-B7", kit::kInner, kit::kLocalInner, NONE, 0, true, true, -8},
    {"SpecialPair", kit::kNewer, kit::kBoard, "KTBQV300R006B13", "KTBQV300R006B70", NONE, 0, true, false, -13},
    // The CRC is checked in a check-only run even when forced.
    {"BadCrc", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, FLIP, 5000, true, true, -9},
    {"BadSignature", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, FLIP, 3000, true, false, -12},
    {"SignatureBlockDoesNotOpen", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, FLIP, 1600, true, false,
     -1},
    {"BadSignatureWithoutKey", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, FLIP, 3000, false, false, 0},
    {"EntryPastTheEnd", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, PAST_END, 0, true, false, -1},
    {"UbootPastTheEndForcedRule", "B1239P41", kit::kBoard, kit::kInner, kForcing, UBOOT_PAST_END, 0, true, false,
     -1, kSame, "1.10.0.9"},
    {"UbootPastTheEndNoRule", "B1239P41", kit::kBoard, kit::kInner, kForcing, UBOOT_PAST_END, 0, true, false, 0},
    // Only a first stage extracts the package's updater.
    // No file at all: the board cannot open it; nothing blames the key.
    {"Missing", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, MISSING, 0, true, false, -3},
    {"UpdaterPastTheEnd", kit::kNewer, kit::kBoard, kit::kInner, kit::kLocalInner, UPDATER_PAST_END, 0, true, false,
     0, -1},
};

struct Param {
    Case c;
    bool firstStage;
};

void PrintTo(const Param &p, std::ostream *os)
{
    *os << p.c.name << (p.firstStage ? " (first stage)" : " (second stage)");
}

std::string Package(const Case &c)
{
    kit::PackageSpec spec;
    spec.pub = c.pub;
    spec.boards = {c.board};
    spec.inner = c.inner;
    spec.kernel = TestBytes(90000, 61);
    spec.program = TestBytes(120001, 62);
    spec.updaterPath = c.change == UPDATER_PAST_END ? scenario::Updater() : "";
    spec.uboot = c.change == UBOOT_PAST_END ? TestBytes(40000, 63) : "";
    std::string p = kit::Build(spec);
    if (p.empty()) {
        return p;
    }
    if (c.change == FLIP) {
        p[c.flipAt] = static_cast<char>(p[c.flipAt] ^ 0x5a);
    } else if (c.change != NONE && c.change != MISSING) {
        // The length of the kernel's entry (table position 3), the
        // updater's (program + 4) or the boot loader's (0), signed again.
        const size_t pos = c.change == PAST_END ? 3 : c.change == UPDATER_PAST_END ? 8 : 0;
        kit::PutLe32(&p, UPDATE_FILE_STRUCT_OFFSET + pos * sizeof(UPDATE_FILE_STRUCT_S) + 128,
                     static_cast<uint32_t>(p.size()));
        kit::Resign(&p);
    }
    return p;
}

class Work {
public:
    Work()
    {
        const char *t = getenv("TMPDIR");
        m_dir = std::string(t != nullptr && *t != '\0' ? t : "/tmp") + "/verify.XXXXXX";
        EXPECT_NE(mkdtemp(m_dir.data()), nullptr);
    }
    ~Work() { (void)system(("rm -rf " + kit::Quote(m_dir)).c_str()); }
    const std::string &Dir() const { return m_dir; }

private:
    std::string m_dir;
};

struct Verdict {
    int status = -1;
    json doc;
};

Verdict Verify(const Work &w, const Case &c, bool firstStage)
{
    std::string cmd = kit::Quote(MKPACKAGE_BIN) + " verify --json --version " + kit::Quote(w.Dir() + "/version") +
                      " --board " + kit::kBoard;
    cmd += c.key ? " -k " + kit::Quote(w.Dir() + "/.pub_key") : "";
    cmd += firstStage ? " --first-stage" : " --second-stage";
    cmd += c.force ? " --force" : "";
    cmd += c.rev != nullptr ? std::string(" --uboot-rev ") + c.rev : "";
    cmd += " " + kit::Quote(w.Dir() + "/Program.bin") + " >" + kit::Quote(w.Dir() + "/out.json") + " 2>" +
           kit::Quote(w.Dir() + "/err.txt");
    fflush(nullptr);
    int st = system(cmd.c_str());
    Verdict v;
    v.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    v.doc = json::parse(scenario::ReadFile(w.Dir() + "/out.json"), nullptr, false);
    return v;
}

class VerifyTable : public testing::TestWithParam<Param> {};

TEST_P(VerifyTable, SameCodeAsTheBoardsCheckOnlyRun)
{
    const Case &c = GetParam().c;
    const bool firstStage = GetParam().firstStage;
    const int code = firstStage && c.firstStageCode != kSame ? c.firstStageCode : c.code;
    const std::string package = Package(c);
    ASSERT_FALSE(package.empty());

    Work w;
    if (c.change != MISSING) {
        scenario::WriteFile(w.Dir() + "/Program.bin", package);
    }
    scenario::WriteFile(w.Dir() + "/version", kit::Version(c.localInner));
    scenario::WriteFile(w.Dir() + "/.pub_key", kit::PubKey());
    Verdict v = Verify(w, c, firstStage);
    ASSERT_FALSE(v.doc.is_discarded()) << scenario::ReadFile(w.Dir() + "/out.json");

    Device dev;
    dev.File("/program/.version", kit::Version(c.localInner));
    if (c.change != MISSING) {
        dev.File("/srv/pkg/Program.bin", package);
    }
    if (c.key) {
        dev.File("/.pub_key", kit::PubKey());
    }
    if (c.rev != nullptr) {
        dev.Proc("uboot_rev", std::string(c.rev) + "\n");
    }
    std::string flags = std::string(firstStage ? "" : " -loop") + (c.force ? " -force" : "");
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ 2>/dev/null; " + scenario::Updater() + " -local /tmp all -check" +
                         flags + "; echo \"rc=$?\"");
    const int board = code & 0xFF;
    ASSERT_TRUE(Has(r.out, "rc=" + std::to_string(board) + "\n")) << r.out << r.err;

    const json &verdict = v.doc["verdict"];
    EXPECT_EQ(verdict["code"], code) << v.doc.dump(2);
    EXPECT_EQ(verdict["exit_status"], board);
    EXPECT_EQ(verdict["result"], code == 0 ? "ACCEPTED" : "REFUSED");
    EXPECT_EQ(v.status, code == 0 ? 0 : 1) << scenario::ReadFile(w.Dir() + "/err.txt");
    // A head that is not read is no failure of the key's.
    for (const json &check : v.doc["checks"]) {
        if (check["check"] == "signature" && (code == -3 || code == -5)) {
            EXPECT_EQ(check["status"], "not checked") << check.dump();
        }
    }
    // Every line verify quotes of the board, up to where the board stops,
    // the board printed.
    for (const json &check : v.doc["checks"]) {
        if (!check["reached"].get<bool>()) {
            continue;
        }
        for (const json &m : check["messages"]) {
            EXPECT_TRUE(Has(r.out, m.get<std::string>() + "\n")) << m << "\n" << r.out;
        }
    }
}

std::vector<Param> Params()
{
    std::vector<Param> v;
    for (const Case &c : kCases) {
        // That updater is this machine's, which verify refuses to carry: a
        // board's first stage refuses the package before it would run.
        if (c.change != UPDATER_PAST_END) {
            v.push_back({c, false});
        }
        v.push_back({c, true});
    }
    return v;
}

INSTANTIATE_TEST_SUITE_P(Tools, VerifyTable, testing::ValuesIn(Params()),
                         [](const testing::TestParamInfo<Param> &i) {
                             return std::string(i.param.c.name) + (i.param.firstStage ? "FirstStage" : "SecondStage");
                         });

}  // namespace
