// HTTP package download against a scripted server on loopback: resume after
// a stall, error pages, and what observers see in the progress files.
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <unistd.h>

#include "../unit/test_util.h"
#include "acquire/update_download.h"
#include "fault_http.h"
#include "run_state.h"
#include "test_bytes.h"
#include "update/update.h"

namespace {

bool Exists(const char *pszPath)
{
    return access(pszPath, F_OK) == 0;
}

// Reads the statistics file while a download runs and keeps every content
// that is not exactly one record (a read between truncate and write sees
// an empty file, which holds no second record either).
class StatSampler {
public:
    StatSampler()
        : m_thread([this] {
              const std::regex record("Stat:[0-9]+,DownladRate:[0-9]+");
              while (!m_stop) {
                  std::string s = ReadFile(DOWNLOAD_STAT_FILE);
                  if (!s.empty() && !std::regex_match(s, record)) {
                      m_bad.push_back(s);
                  }
                  ++m_reads;
                  usleep(2000);
              }
          })
    {
    }
    ~StatSampler() { Stop(); }
    void Stop()
    {
        if (!m_stop.exchange(true)) {
            m_thread.join();
        }
    }
    std::vector<std::string> m_bad;
    std::atomic<int> m_reads{0};

private:
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

int Fetch(const FaultServer &server, std::string *pOut)
{
    int ret = 0;
    *pOut = CaptureStdout([&] { ret = UPDATE_GetRemoteBin(5, "", "", "", UPDATE_TMP_BIN_FILE, server.Url().c_str()); });
    return ret;
}

bool Has(const std::string &out, const std::string &what)
{
    return out.find(what) != std::string::npos;
}

// What a download that got no package leaves: stat 2, no package, 101.
void ExpectTooSmall(const std::string &out)
{
    EXPECT_EQ(g_stDownloadStat.ulStat, 2u);
    EXPECT_FALSE(Exists(UPDATE_TMP_BIN_FILE));
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(g_stUpdateStatus.ErrCode, -1);
    EXPECT_TRUE(Has(out, "Download failed err is[2]\nFile too small, maybe no file on website.download version "
                         "failed.\nGet remote bin file failed.\n"))
        << out;
}

TEST(HttpDownload, StallAfterFiveMegabytesResumesWithRange)
{
    ResetRunState();
    const std::string body = TestBytes(20 * 1024 * 1024);
    FaultServer server({body, 200, true, 5242880});
    StatSampler sampler;
    std::string out;
    ASSERT_EQ(Fetch(server, &out), 0) << out;
    sampler.Stop();

    EXPECT_TRUE(ReadFile(UPDATE_TMP_BIN_FILE) == body) << "package differs from what was served";
    EXPECT_EQ(server.Ranges(), (std::vector<std::string>{"", "bytes=5242880-"}));
    EXPECT_TRUE(Has(out, "Http breakpoint transmission fails. err is 28/200\n")) << out;
    EXPECT_TRUE(Has(out, "Http breakpoint transmission fails. err is 0/206\n")) << out;
    EXPECT_FALSE(Has(out, "download version failed.")) << out;
    // A successful download leaves its last progress record.
    EXPECT_EQ(ReadFile(DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:100");
    EXPECT_EQ(g_stDownloadStat.ulStat, 0u);
    EXPECT_EQ(g_stUpdateStatus.ErrCode, 0);
    EXPECT_GT(sampler.m_reads, 0);
    EXPECT_TRUE(sampler.m_bad.empty()) << sampler.m_bad.front();
    // Every later progress value is averaged with the complete download.
    UPDATE_SetRate(60);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "80");
}

TEST(HttpDownload, StallBeforeFirstByteFailsWithCode4)
{
    ResetRunState();
    FaultServer server({TestBytes(20480), 200, true, 0});
    std::string out;
    EXPECT_EQ(Fetch(server, &out), 4);
    EXPECT_EQ(server.Ranges().size(), 1u);
    EXPECT_FALSE(Exists(UPDATE_TMP_BIN_FILE));
    EXPECT_FALSE(Exists(DOWNLOAD_STAT_FILE));
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(g_stUpdateStatus.ErrCode, -1);
    // The run status shows the failure before the download's own messages.
    EXPECT_TRUE(Has(out, "Download failed err is[4]\nFail to call curl_easy_perform, err:28download version "
                         "failed.\nGet remote bin file failed.\n"))
        << out;
}

TEST(HttpDownload, ShortAnswersAreNoPackage)
{
    struct {
        const char *pszName;
        FaultScript script;
        int iCode;
    } const cases[] = {
        {"300_byte_error_page", {TestBytes(300), 200, true}, 2},
        {"no_content_length", {TestBytes(20480), 200, false}, 2},
        {"404_with_large_page", {TestBytes(10240), 404, true}, 0},
        {"just_below_limit", {TestBytes(10239), 200, true}, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pszName);
        ResetRunState();
        FaultServer server(c.script);
        std::string out;
        EXPECT_EQ(Fetch(server, &out), c.iCode) << out;
        if (c.iCode == 0) {
            EXPECT_EQ(ReadFile(UPDATE_TMP_BIN_FILE), c.script.body);
            EXPECT_EQ(g_stUpdateStatus.ErrCode, 0);
            continue;
        }
        ExpectTooSmall(out);
    }
}

TEST(HttpDownload, StallShortlyBeforeTheEndStillCountsTheWholePackage)
{
    // The resumed transfer announces only the last 5000 bytes: the size check
    // must see the package, not the rest of it.
    ResetRunState();
    const std::string body = TestBytes(30000);
    FaultServer server({body, 200, true, 25000});
    std::string out;
    EXPECT_EQ(Fetch(server, &out), 0) << out;
    EXPECT_TRUE(ReadFile(UPDATE_TMP_BIN_FILE) == body);
    EXPECT_EQ(server.Ranges(), (std::vector<std::string>{"", "bytes=25000-"}));
}

// A resumed request that is refused (416, with or without a page) leaves the file
// cut at the stall: that is no package, however long the part before it.
struct RefusedResume {
    const char *pszName;
    int iStatus;
    size_t ulPage;
};

class HttpRefusedResume : public ::testing::TestWithParam<RefusedResume> {};

TEST_P(HttpRefusedResume, FailsAsTooSmallAndRemovesThePackage)
{
    ResetRunState();
    FaultScript script{TestBytes(30000), 200, true, 25000};
    script.resumeStatus = GetParam().iStatus;
    script.resumePage = GetParam().ulPage;
    FaultServer server(script);
    std::string out;
    EXPECT_EQ(Fetch(server, &out), 2) << out;
    EXPECT_EQ(server.Ranges(), (std::vector<std::string>{"", "bytes=25000-"}));
    ExpectTooSmall(out);
}

INSTANTIATE_TEST_SUITE_P(Answers, HttpRefusedResume,
                         ::testing::Values(RefusedResume{"range_not_satisfiable", 416, 0},
                                           RefusedResume{"range_not_satisfiable_with_page", 416, 300}),
                         [](const auto &stCase) { return std::string(stCase.param.pszName); });

} // namespace
