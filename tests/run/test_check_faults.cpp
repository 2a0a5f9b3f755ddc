// The package checks refuse a faulty package through every transport, also
// where they take results computed before them: folded by the download
// (resumed or not) or by the pass thread during the tool copy's wait, and
// where the package changes after that.
#include <cstdio>
#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <unistd.h>

#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

enum Fault {
    FAULT_CRC,       // a byte under the CRC
    FAULT_SIGNATURE, // a byte of the head, under the digest only
    FAULT_TRUNCATED, // the last quarter missing
    FAULT_LATER,     // a good package, a byte under the CRC changed by the time of the check
    FAULT_NONE,      // a good package; the transport's own fault
};

struct FaultCase {
    const char *name;
    const char *setup; // shell text before the run
    const char *args;  // after the program
    Fault fault;
    const char *changed; // FAULT_LATER: the device file changed, once the shell text waitFor ends
    const char *waitFor;
    const char *script;  // fault-httpd's script; {half} is half the package's size
    bool root;
    const char *message;
    int code;
};

const char *const kCrc = "update check crc failed.\n";
const char *const kSig = "update check digital signature failed.\n";
const char *const kNginx = "/.sim/bin/servers http /srv/pkg && ";
const char *const kFaulty = "/.sim/bin/servers fault /srv/pkg /srv/script && ";
const char *const kHttp = "-skyload http://127.0.0.1/Program.bin all -check";
const char *const kHttpFault = "-skyload http://127.0.0.1:8080/Program.bin all -check";
const char *const kTftp = "/.sim/bin/servers tftp /srv/pkg && ";
const char *const kLocal = "cp /srv/pkg/Program.bin /tmp/ && ";
// The tool copy has copied busybox: its one-second sleep follows.
const char *const kToolCopy = "until [ -e /var/cmdtmp/busybox ]; do sleep 0.02; done; sleep 0.4";
const char *const kDownloaded = "until grep -q DownladRate:100 /tmp/download_stat.log 2>/dev/null; do sleep 0.05; done";
// The pattern does not match this shell's own command line.
const char *const kSecondStage = "until pgrep -f -- ' -loo[p]' >/dev/null; do sleep 0.05; done; sleep 1";

const FaultCase kCases[] = {
    {"LocalCrc", kLocal, "-local /tmp all -check", FAULT_CRC, "", "", "", false, kCrc, -9},
    {"LocalSignature", kLocal, "-local /tmp all -check", FAULT_SIGNATURE, "", "", "", false, kSig, -12},
    {"LocalTruncated", kLocal, "-local /tmp all -check", FAULT_TRUNCATED, "", "", "", false, kCrc, -9},
    // Inside the tool copy's second, after the pass thread has read the package.
    {"LocalChangedDuringTheWait", kLocal, "-local /tmp all -check", FAULT_LATER, "/tmp/Program.bin", kToolCopy, "",
     false, kCrc, -9},
    {"TftpCrc", kTftp, "-tftp 127.0.0.1 all -check", FAULT_CRC, "", "", "", false, kCrc, -9},
    {"TftpSignature", kTftp, "-tftp 127.0.0.1 all -check", FAULT_SIGNATURE, "", "", "", false, kSig, -12},
    {"TftpTruncated", kTftp, "-tftp 127.0.0.1 all -check", FAULT_TRUNCATED, "", "", "", false, kCrc, -9},
    {"FtpCrc", "/.sim/bin/servers ftp /srv/pkg tester secret && ", "-ftp 127.0.0.1 all -u tester -p secret -check",
     FAULT_CRC, "", "", "", true, kCrc, -9},
    {"HttpCrc", kNginx, kHttp, FAULT_CRC, "", "", "", false, kCrc, -9},
    {"HttpSignature", kNginx, kHttp, FAULT_SIGNATURE, "", "", "", false, kSig, -12},
    {"HttpTruncated", kNginx, kHttp, FAULT_TRUNCATED, "", "", "", false, kCrc, -9},
    // Once the download is complete: the check follows the services' stop,
    // four seconds later.
    {"HttpChangedAfterTheFold", kNginx, "-skyload http://127.0.0.1/Program.bin all", FAULT_LATER,
     "/tmp/Program.bin", kDownloaded, "", false, kCrc, -9},
    // A package that carries the updater: the first stage has checked and
    // handed on, the second stage's passes have read the package during its
    // tool copy (its check follows the services' stop).
    {"SecondStageChangedAfterItsPasses", kLocal, "-local /tmp all", FAULT_LATER, "/tmp/Program.bin", kSecondStage, "",
     false, kCrc, -9},
    // Longer than the 30 s low-speed limit: the rest comes by a Range.
    {"HttpResumedCrc", kFaulty, kHttpFault, FAULT_CRC, "", "", "stall {half} 40\n", false, kCrc, -9},
    {"HttpResumedSignature", kFaulty, kHttpFault, FAULT_SIGNATURE, "", "", "stall {half} 40\n", false, kSig, -12},
    {"HttpRangeAnsweredFromZero", kFaulty, kHttpFault, FAULT_NONE, "", "", "stall {half} 40\nnorange\n", false,
     "Fail to call curl_easy_perform, err:33", 4},
};

void PrintTo(const FaultCase &c, std::ostream *os)
{
    *os << c.name;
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

class CheckFault : public testing::TestWithParam<FaultCase> {};

TEST_P(CheckFault, IsRefused)
{
    const FaultCase &c = GetParam();
    if (c.root && geteuid() != 0) {
        GTEST_SKIP() << "the device's FTP server needs a root launch";
    }
    kit::PackageSpec spec;
    spec.kernel = TestBytes(300000, 61);
    spec.program = TestBytes(700001, 62);
    if (c.waitFor == kSecondStage) {
        spec.updaterPath = scenario::Updater();
    }
    std::string package = kit::Build(spec);
    ASSERT_FALSE(package.empty());
    constexpr size_t kUnderCrc = 5000;
    constexpr size_t kHeadOnly = 3000; // past the table, before the CRC's start
    if (c.fault == FAULT_CRC) {
        package[kUnderCrc] = static_cast<char>(package[kUnderCrc] ^ 0x5a);
    } else if (c.fault == FAULT_SIGNATURE) {
        package[kHeadOnly] = static_cast<char>(package[kHeadOnly] ^ 0x5a);
    } else if (c.fault == FAULT_TRUNCATED) {
        package.resize(package.size() * 3 / 4);
    }
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", package);
    std::string script = c.script;
    if (size_t at = script.find("{half}"); at != std::string::npos) {
        script.replace(at, 6, std::to_string(package.size() / 2));
    }
    dev.File("/srv/script", script);
    std::string change;
    if (c.fault == FAULT_LATER) {
        char octal[8];
        std::snprintf(octal, sizeof(octal), "\\%03o", static_cast<unsigned char>(package[kUnderCrc] ^ 0x5a));
        change = "(" + std::string(c.waitFor) + "; printf '" + octal + "' | dd of=" + c.changed + " bs=1 seek=" +
                 std::to_string(kUnderCrc) + " conv=notrunc 2>/dev/null) & ";
    }
    RunResult r = dev.Sh(std::string(c.setup) + change + scenario::Updater() + " " + c.args + "; echo \"rc=$?\"",
                         kit::Recording(150));
    EXPECT_TRUE(Has(r.out, c.message)) << r.out << r.err;
    EXPECT_TRUE(Has(r.out, "err:" + std::to_string(c.code) + "!\n")) << r.out;
    EXPECT_TRUE(NothingWritten(r));
    if (Has(c.args, "-check")) {
        EXPECT_TRUE(Has(r.out, "rc=" + std::to_string((256 + c.code) % 256) + "\n")) << r.out;
        EXPECT_EQ(r.down, "exit 0");
    } else {
        EXPECT_EQ(r.down.rfind("reboot: signal 15 from pid", 0), 0u) << r.down;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, CheckFault, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

} // namespace
