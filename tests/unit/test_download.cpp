// Progress reporter, download record and the fetch commands.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acquire/update_download.h"
#include "run_state.h"
#include "test_devroot.h"
#include "test_util.h"
#include "update/update.h"
#include "base/update_log.h"

namespace {

constexpr const char *kHttpUrl = "http://127.0.0.1/Program.bin";

bool Exists(const char *pszPath)
{
    return access(pszPath, F_OK) == 0;
}

// One call of UPDATE_SetRate: the state before it (download or not, record, value passed in) and
// the rate file, status and package expected after it.
struct RateCase {
    const char *pszName;
    bool bHttp;
    const char *pszRecord; // nullptr: no statistics file
    // 101 is the failure value: it is stored as it is, with ErrCode -1 and UpdateRate 0, and takes
    // no part in the mean.
    unsigned int uiIn;
    const char *pszRateFile;
    int iErrCode;
    int iUpdateRate;
    // True where the download record is what fails. A failed value passed in by the caller leaves
    // the package in place.
    bool bPackageRemoved;
};

// Values after a complete download come from the mean rule: (60 + 100) / 2.
constexpr RateCase kRateCases[] = {
    {"no_download_keeps_value", false, nullptr, 60, "60", 0, 60, false},
    {"complete_download_averages", true, "Stat:0,DownladRate:100", 60, "80", 0, 80, false},
    {"started_download_averages_down", true, "Stat:1,DownladRate:0", 85, "42", 0, 42, false},
    {"unreadable_fields_count_as_zero", true, "garbage", 30, "15", 0, 15, false},
    {"missing_record_fails", true, nullptr, 60, "101", -1, 0, true},
    {"too_small_record_fails", true, "Stat:2,DownladRate:100", 60, "101", -1, 0, true},
    {"failed_record_fails", true, "Stat:4,DownladRate:0", 99, "101", -1, 0, true},
    {"failed_value_without_download", false, nullptr, 101, "101", -1, 0, false},
    {"failed_value_is_not_averaged", true, "Stat:0,DownladRate:100", 101, "101", -1, 0, false},
};

// The mean is rounded down: 85 with a record of 0 gives 42. A record that is missing or reports a
// failure turns a good value into 101.
TEST(SetRate, MergesDownloadRecordIntoProgress)
{
    for (const RateCase &c : kRateCases) {
        SCOPED_TRACE(c.pszName);
        // The row without a record follows one that wrote a record, so the old statistics file has
        // to be gone by the time UPDATE_SetRate runs.
        ResetRunState(c.bHttp ? kHttpUrl : nullptr);
        WriteFile(UPDATE_TMP_BIN_FILE, "package");
        if (c.pszRecord != nullptr) {
            WriteFile(DOWNLOAD_STAT_FILE, c.pszRecord);
        }
        std::string out = CaptureStdout([&] { UPDATE_SetRate(c.uiIn); });
        EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), c.pszRateFile);
        EXPECT_EQ(g_stUpdateStatus.ErrCode, c.iErrCode);
        EXPECT_EQ(g_stUpdateStatus.UpdateRate, c.iUpdateRate);
        EXPECT_EQ(!Exists(UPDATE_TMP_BIN_FILE), c.bPackageRemoved);
        if (c.bPackageRemoved) {
            EXPECT_FALSE(Exists(DOWNLOAD_STAT_FILE));
            EXPECT_NE(out.find("Download failed err is["), std::string::npos) << out;
        }
    }
}

TEST(SetRate, RateFileIsTruncatedAndReadableByAll)
{
    ResetRunState();
    UPDATE_SetRate(100);
    // The second value is shorter on purpose: written over "100" without truncation, "5" would
    // read back as "500".
    UPDATE_SetRate(5);
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "5");
    struct stat st {};
    ASSERT_EQ(stat(UPDATE_RATE_FILE, &st), 0);
    EXPECT_EQ(st.st_mode & 0444, 0444u);
    // Group and others may read the file but not write it.
    EXPECT_EQ(st.st_mode & 0022, 0u);
}

TEST(DownloadStat, OneRecordReplacesTheFile)
{
    ResetRunState(kHttpUrl);
    g_stDownloadStat.ulStat = 0;
    g_stDownloadStat.ulDownladRate = 100;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadFile(DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:100");
    // The record also goes into the progress: (0 + 100) / 2.
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "50");

    // A shorter record again: left untruncated, the file would end in "700", and an append would
    // leave two records.
    g_stDownloadStat.ulDownladRate = 7;
    ASSERT_EQ(UPDATE_WriteDownloadStat(), 0);
    EXPECT_EQ(ReadFile(DOWNLOAD_STAT_FILE), "Stat:0,DownladRate:7");
}

// A total of 0 has to give rate 0 instead of a division by zero, even when 500 bytes have arrived.
// Fractions are cut off, so 1 of 3 is 33.
TEST(DownloadStat, ProgressCallbackComputesRate)
{
    struct {
        double dTotal;
        double dNow;
        const char *pszRecord;
    } const cases[] = {
        {0, 0, "Stat:0,DownladRate:0"},
        {0, 500, "Stat:0,DownladRate:0"},
        {3, 1, "Stat:0,DownladRate:33"},
        {20971520, 5242880, "Stat:0,DownladRate:25"},
        {1000, 1000, "Stat:0,DownladRate:100"},
    };
    for (const auto &c : cases) {
        ResetRunState(kHttpUrl);
        // Starts from the started state, while the records expected all read Stat:0, so the
        // callback has to set the state itself before it writes the record.
        g_stDownloadStat.ulStat = DOWNLOAD_STAT_STARTED;
        // The return value matters to libcurl: anything but 0 from a progress callback aborts the
        // transfer.
        EXPECT_EQ(UPDATE_CurlProgress(nullptr, c.dTotal, c.dNow, 0, 0), 0);
        EXPECT_EQ(ReadFile(DOWNLOAD_STAT_FILE), c.pszRecord) << c.dTotal << " " << c.dNow;
        EXPECT_EQ(g_stDownloadStat.dTotal, c.dTotal);
        EXPECT_EQ(g_stDownloadStat.dNow, c.dNow);
    }
}

TEST(DownloadStat, WriteCallbackWritesAllItems)
{
    FILE *fp = fopen("/tmp/cb.bin", "w+b");
    ASSERT_NE(fp, nullptr);
    // Fewer bytes than a usual stdio buffer of 4096, so without a flush they would still be in
    // memory when the file is read back.
    char data[3000];
    memset(data, 'x', sizeof(data));
    // libcurl takes a count that differs from the one it passed in as a write error and ends the
    // transfer.
    EXPECT_EQ(UPDATE_CurlWrite(data, 1, sizeof(data), fp), sizeof(data));
    // Flushed at once: visible through another handle before the close.
    EXPECT_EQ(ReadFile("/tmp/cb.bin").size(), sizeof(data));
    fclose(fp);
}

TEST(FetchCmd, ValuesAreSingleShellWordsAndPasswordIsMasked)
{
    char szCmd[512];
    char szShow[512];
    // The fields are kind, host, user, password, source, destination, and shell text put unquoted
    // before and after the command. Kind 0 is tftp, which uses neither user nor password, so the
    // text to show equals the command.
    const UPDATE_FETCH_S stTftp = {0, "127.0.0.1", "admin", "pw", "dir one/Program.bin", "/tmp/Program.bin",
                                   "mkdir -p /tmp;", " 2>>/var/log/update.log"};
    ASSERT_EQ(UPDATE_BuildFetchCmd(&stTftp, szCmd, szShow, sizeof(szCmd)), 0);
    EXPECT_STREQ(szCmd, "mkdir -p /tmp;tftp -g -r 'dir one/Program.bin' -l '/tmp/Program.bin' '127.0.0.1' -b 8192 "
                        "2>>/var/log/update.log");
    EXPECT_STREQ(szShow, szCmd);

    // A quote inside a value closes the quoted word, adds an escaped quote and opens the word
    // again: us'er becomes 'us'\''er'. The mask is six stars for this password of eight
    // characters, so it does not give the length away.
    const UPDATE_FETCH_S stFtp = {1, "10.0.0.2", "us'er", "s3cr$t;x", "Program.bin", "/tmp/uImage", "", ""};
    ASSERT_EQ(UPDATE_BuildFetchCmd(&stFtp, szCmd, szShow, sizeof(szCmd)), 0);
    EXPECT_STREQ(szCmd, "ftpget -u 'us'\\''er' -p 's3cr$t;x' '10.0.0.2' '/tmp/uImage' 'Program.bin'");
    EXPECT_STREQ(szShow, "ftpget -u 'us'\\''er' -p ****** '10.0.0.2' '/tmp/uImage' 'Program.bin'");
}

TEST(FetchCmd, CommandThatDoesNotFitIsRefused)
{
    char szCmd[512];
    char szShow[512];
    // With its quotes the source takes 482 characters; "tftp -g -r " before it and " -l
    // '/tmp/Program.bin'" after it bring the command to 515, past the 512 of the buffer.
    std::string src(480, 'a');
    const UPDATE_FETCH_S stFetch = {0, "127.0.0.1", "admin", "pw", src.c_str(), "/tmp/Program.bin", "", ""};
    EXPECT_EQ(UPDATE_BuildFetchCmd(&stFetch, szCmd, szShow, sizeof(szCmd)), -1);
    // The buffer is left empty, so no cut-off command could be run by mistake.
    EXPECT_STREQ(szCmd, "");
    EXPECT_EQ(UPDATE_GetRemoteBin(0, "127.0.0.1", "admin", "pw", src.c_str(), ""), -1);
}

TEST(GetRemoteBin, KindsWithoutFetchAndPresentPackage)
{
    ResetRunState();
    // These kinds report success without fetching anything, even though no package is present.
    for (uint16_t kind : {2, 3, 6}) {
        EXPECT_EQ(UPDATE_GetRemoteBin(kind, "", "", "", "/x/Program.bin", ""), 0) << kind;
    }
    WriteFile(UPDATE_TMP_BIN_FILE, "already here");
    // No server listens on this port: a transfer would fail.
    EXPECT_EQ(UPDATE_GetRemoteBin(5, "", "", "", UPDATE_TMP_BIN_FILE, "http://127.0.0.1:9/Program.bin"), 0);
    EXPECT_EQ(ReadFile(UPDATE_TMP_BIN_FILE), "already here");
    // No record either: a package that is already there ends the call before a download is
    // started.
    EXPECT_FALSE(Exists(DOWNLOAD_STAT_FILE));
}

// Ends like the failed_record_fails row above: package and record are removed and the rate file
// holds 101. The code 4 is both returned and printed, while the 7 in the text is libcurl's own
// code for a failed connect.
TEST(GetRemoteBin, RefusedHttpConnectionFailsWithCode4)
{
    ResetRunState();
    std::string out = CaptureStdout([] {
        EXPECT_EQ(UPDATE_GetRemoteBin(5, "", "", "", UPDATE_TMP_BIN_FILE, "http://127.0.0.1:9/Program.bin"), 4);
    });
    EXPECT_FALSE(Exists(UPDATE_TMP_BIN_FILE));
    EXPECT_FALSE(Exists(DOWNLOAD_STAT_FILE));
    EXPECT_EQ(ReadFile(UPDATE_RATE_FILE), "101");
    EXPECT_EQ(g_stUpdateStatus.ErrCode, -1);
    EXPECT_NE(out.find("Download failed err is[4]\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Fail to call curl_easy_perform, err:7download version failed.\nGet remote bin file failed.\n"),
              std::string::npos)
        << out;
}

// Stand-in for the board's fetch tool: records its arguments and stderr
// text, and fails the given number of runs before it succeeds.
std::string FetchToolScript(int iFailures)
{
    // The call is logged before the lines are counted, so n includes the current run. With two
    // failures asked for, runs 1 and 2 exit with 1, and run 3 has 3 > 2 and writes the package.
    return "#!/bin/sh\n"
           "echo \"$*\" >> /tmp/tool.calls\n"
           "echo tool-stderr >&2\n"
           "n=$(wc -l < /tmp/tool.calls)\n"
           "[ \"$n\" -gt " + std::to_string(iFailures) + " ] || exit 1\n"
           "echo package > /tmp/Program.bin\n";
}

// What one fetch left behind, as text: return value, captured stdout, the tool's argument lines
// and the update log. If setup failed, ret holds the reason and the rest stays empty.
struct FetchSeen {
    std::string ret, out, calls, log;
};

// Runs the fetch in a device root (fresh /tmp and /var) with the stand-in tool.
FetchSeen RunShellFetch(uint16_t usKind, int iFailures)
{
    const std::string tool = usKind == 1 ? "/tmp/bin/ftpget" : "/tmp/bin/tftp";
    // The function runs in a forked child, so changes to variables here do not reach the test;
    // everything to be checked has to travel back in the one returned string.
    const std::string got = WithDeviceRoot({{tool, FetchToolScript(iFailures)}}, [&]() -> std::string {
        // The shell can start the tool only if it is executable, which writing its content does
        // not ensure.
        chmod(tool.c_str(), 0755);
        // The fresh /var has no log directory, and both the update log and the command's stderr
        // redirection need it.
        mkdir("/var/log", 0755);
        setenv("PATH", "/tmp/bin:/usr/bin:/bin", 1);
        UPDATE_OpenLog();
        int ret = 99;
        std::string out = CaptureStdout([&] {
            ret = UPDATE_GetRemoteBin(usKind, "127.0.0.1", "admin", "pw x$y", "dir/Program.bin", "");
        });
        UPDATE_CloseLog();
        const char sep = '\x1e';
        return std::to_string(ret) + sep + out + sep + ReadFile("/tmp/tool.calls") + sep + ReadFile(UPDATE_LOG_FILE);
    });
    FetchSeen seen;
    // Same order as the texts were joined in the child. The last one takes the whole rest of the
    // string.
    std::string *apPart[] = {&seen.ret, &seen.out, &seen.calls, &seen.log};
    size_t start = 0;
    for (size_t i = 0; i < 4; ++i) {
        size_t end = i < 3 ? got.find('\x1e', start) : got.size();
        if (end == std::string::npos) {
            seen.ret = got; // setup failed: say why
            break;
        }
        *apPart[i] = got.substr(start, end - start);
        start = end + 1;
    }
    return seen;
}

// Three runs are the limit: two failures still end in success, while three or five failures give
// -1. The call count is 3 in all cases.
TEST(GetRemoteBin, ShellFetchTriesThreeTimes)
{
    struct {
        uint16_t usKind;
        int iFailures;
        const char *pszRet;
        const char *pszOutTail;
    } const cases[] = {
        {0, 2, "0", "done!\n"},
        {4, 3, "-1", "load bin file failed! please try again!\n"},
        {1, 5, "-1", "load bin file failed! please try again!\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.usKind);
        const FetchSeen seen = RunShellFetch(c.usKind, c.iFailures);
        ASSERT_EQ(seen.ret, c.pszRet);
        // rfind with position 0 matches at the start alone, so this tests for a prefix.
        EXPECT_EQ(seen.out.rfind("loading Program.bin....\n", 0), 0u) << seen.out;
        EXPECT_EQ(seen.out.substr(seen.out.size() - strlen(c.pszOutTail)), c.pszOutTail) << seen.out;
        EXPECT_EQ(std::count(seen.calls.begin(), seen.calls.end(), '\n'), 3) << seen.calls;
        // The tool's stderr is appended to the update log.
        EXPECT_NE(seen.log.find("tool-stderr\n"), std::string::npos) << seen.log;
        const std::string first = seen.calls.substr(0, seen.calls.find('\n'));
        if (c.usKind != 1) {
            // The quotes are gone: the shell has removed them before the tool sees its arguments.
            EXPECT_EQ(first, "-g -r dir/Program.bin -l /tmp/Program.bin 127.0.0.1 -b 8192");
            continue;
        }
        // $y arrives unexpanded, which shows that the single quotes protected the password from
        // the shell.
        EXPECT_EQ(first, "-u admin -p pw x$y 127.0.0.1 /tmp/Program.bin dir/Program.bin");
        EXPECT_NE(seen.log.find("loading cmd: mkdir -p /tmp;ftpget -u 'admin' -p ****** '127.0.0.1' "
                                "'/tmp/Program.bin' 'dir/Program.bin' 2>>/var/log/update.log\n"),
                  std::string::npos)
            << seen.log;
        // The search text stops before $y, so it would also find a password whose $y had been
        // expanded to nothing.
        EXPECT_EQ(seen.log.find("pw x"), std::string::npos) << seen.log;
        EXPECT_EQ(seen.out.find("pw x"), std::string::npos) << seen.out;
    }
}

} // namespace
