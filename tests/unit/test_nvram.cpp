// Whether a boot-loader update rewrites the boot environment: the product
// line, the board type and the public version against the revision.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/update_log.h"
#include "flash/update_nvram.h"
#include "test_util.h"
#include "version/update_version.h"

namespace {

const std::string kImage = "Image need to update env\n";
const std::string kLocal = "Local need to update env\n";

struct Case {
    const char *name;
    const char *inner;
    const char *board; // nullptr: no /proc/board_type ("Unknown")
    const char *imagePub;
    const char *rev;   // nullptr: no /proc/uboot_rev ("Unknown")
    int expect;
    const std::string &out;
};

const std::string kNone;

// rc, then what was printed, then the log's messages, as one text.
std::string Decide(const Case &c)
{
    std::vector<std::pair<std::string, std::string>> proc;
    if (c.board != nullptr) {
        proc.emplace_back("board_type", std::string(c.board) + "\n");
    }
    if (c.rev != nullptr) {
        proc.emplace_back("uboot_rev", std::string(c.rev) + "\n");
    }
    return WithFakeProc(proc, [&] {
        // Leftovers of longer texts behind the terminator must not count.
        memset(&g_stVersionInfo, '9', sizeof(g_stVersionInfo));
        strcpy(g_stVersionInfo.szLocalInnerVer, c.inner);
        strcpy(g_stVersionInfo.szImagePubVer, c.imagePub);
        const char *pszLog = "/tmp/nvram-decision.log";
        unlink(pszLog);
        UPDATE_OpenLogAt(pszLog);
        int rc = 99;
        std::string out = CaptureStdout([&] { rc = UPDATE_NeedUpdateEnv(); });
        UPDATE_CloseLog();
        std::string log = ReadFile(pszLog);
        // The log line ends with the message; its prefix is the log's business.
        size_t bracket = log.find(']');
        return std::to_string(rc) + "|" + out + "|" + (bracket == std::string::npos ? log : log.substr(bracket + 1));
    });
}

} // namespace

TEST(BootEnvDecision, Table)
{
    const char *const kLine = "KTBQV300R003B03";
    const Case cases[] = {
        {"old image, unknown board", kLine, nullptr, "A1221P01", "1.57.0", 1, kImage},
        {"22 below 15 is old", kLine, nullptr, "A1222P14", "1.99.0", 1, kImage},
        {"22/15 image on revision 57", kLine, nullptr, "A1222P15", "1.57.0", 1, kLocal},
        {"23 image on revision 57", kLine, "DVX-K310-T27@16-B", "A1223P00", "1.57.0", 1, kLocal},
        {"22/15 image on revision 58", kLine, nullptr, "A1222P15", "1.58.0", 0, kNone},
        {"unknown revision reads as above 58", kLine, nullptr, "A1222P15", nullptr, 0, kNone},
        {"the other product line", "PWMZV300R001B11", nullptr, "A1221P01", "1.57.0", 1, kImage},
        {"another inner version", "KTBQV300R003B04", nullptr, "A1221P01", "1.57.0", 0, kNone},
        {"inner version compared on 15 characters", "KTBQV300R003B03-x", nullptr, "A1221P01", "1.57.0", 1, kImage},
        {"64 MiB board has no such environment", kLine, "DVX-K310-T27@64-B", "A1221P01", "1.57.0", 0, kNone},
        {"32 MiB board has no such environment", kLine, "DVX-K310-T27@32-B", "A1221P01", "1.57.0", 0, kNone},
        {"board type matched as a whole", kLine, "DVX-K310-T27@64-B2", "A1221P01", "1.57.0", 1, kImage},
        {"image version that ends before B is old", kLine, nullptr, "A1222", "1.58.0", 1, kImage},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Decide(c), std::to_string(c.expect) + "|" + c.out + "|" + c.out) << c.name;
    }
    g_stVersionInfo = {};
}
