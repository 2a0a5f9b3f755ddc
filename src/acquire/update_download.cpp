#include "acquire/update_download.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"
#include "package/update_ahead.h"

// Starts zeroed: with szUrl empty, UPDATE_SetRate publishes rates unmerged until an HTTP download
// begins.
DOWNLOAD_STAT_S g_stDownloadStat = {};

namespace {

// Where a row of the transfer options takes its value from.
enum DOWNLOAD_OPT_KIND_E {
    DOWNLOAD_OPT_LONG,          // lValue
    DOWNLOAD_OPT_URL,           // szUrl of the download record
    DOWNLOAD_OPT_WRITE_FN,      // UPDATE_CurlWrite
    DOWNLOAD_OPT_WRITE_DATA,    // the open package file
    DOWNLOAD_OPT_PROGRESS_FN,   // UPDATE_CurlProgress
    DOWNLOAD_OPT_PROGRESS_DATA, // a constant text nobody reads
};

// lValue counts only in DOWNLOAD_OPT_LONG rows. It is a long because curl_easy_setopt is variadic
// and reads numeric options as long, so an int would not be converted.
struct DOWNLOAD_OPT_S {
    CURLoption eOption;
    DOWNLOAD_OPT_KIND_E eKind;
    long lValue;
};

// The options of every HTTP transfer, in the order they are set.
constexpr DOWNLOAD_OPT_S DOWNLOAD_OPTS[] = {
    {CURLOPT_URL, DOWNLOAD_OPT_URL, 0},
    {CURLOPT_WRITEFUNCTION, DOWNLOAD_OPT_WRITE_FN, 0},
    {CURLOPT_NOSIGNAL, DOWNLOAD_OPT_LONG, 1},
    // A transfer slower than 1 byte/s for 30 s counts as stalled and is resumed.
    {CURLOPT_LOW_SPEED_LIMIT, DOWNLOAD_OPT_LONG, 1},
    {CURLOPT_LOW_SPEED_TIME, DOWNLOAD_OPT_LONG, 30},
    {CURLOPT_WRITEDATA, DOWNLOAD_OPT_WRITE_DATA, 0},
    {CURLOPT_NOPROGRESS, DOWNLOAD_OPT_LONG, 0},
    {CURLOPT_PROGRESSFUNCTION, DOWNLOAD_OPT_PROGRESS_FN, 0},
    {CURLOPT_PROGRESSDATA, DOWNLOAD_OPT_PROGRESS_DATA, 0},
    {CURLOPT_FOLLOWLOCATION, DOWNLOAD_OPT_LONG, 1},
    {CURLOPT_MAXREDIRS, DOWNLOAD_OPT_LONG, 3},
};

constexpr size_t STAT_RECORD_MAX = 1000;
constexpr int FETCH_ATTEMPTS = 3;
// Removing the record together with the package makes a failure stick, because MergeDownloadRate
// takes a missing record for a failed download.
constexpr const char *CLEAR_DOWNLOAD_CMD = "rm -rf " UPDATE_TMP_BIN_FILE " " DOWNLOAD_STAT_FILE;
constexpr const char *MASKED_PASSWORD = "******";
char s_szProgressData[] = "download";

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// Changes the copy in memory only; UPDATE_WriteDownloadStat must follow where the file and the
// published rate are to show the new code.
void SetDownloadStat(uint32_t ulStat)
{
    pthread_mutex_lock(&g_stUpdateMutex);
    g_stDownloadStat.ulStat = ulStat;
    pthread_mutex_unlock(&g_stUpdateMutex);
}

// One record replaces the whole file: 0, -1 (record too long), -3 (open), -6 (write).
int WriteStatRecord(uint32_t ulStat, uint32_t ulRate)
{
    char szRecord[STAT_RECORD_MAX + 1];
    // MergeDownloadRate parses this same text, spelling included, so both formats must change
    // together. Two numbers of up to 10 digits make at most 38 characters, far below the limit.
    size_t len = UPDATE_StrFormat(szRecord, sizeof(szRecord), "Stat:%u,DownladRate:%u", ulStat, ulRate);
    if (len >= STAT_RECORD_MAX) {
        UPDATE_REPORT("Invalid param, maxLen=%d, strLen=%d.\n", static_cast<int>(STAT_RECORD_MAX),
                      static_cast<int>(len));
        return -1;
    }
    // Opened without O_TRUNC, since that would empty the file before the lock is held.
    UPDATE_Fd fd(open(DOWNLOAD_STAT_FILE, O_WRONLY | O_CREAT | O_SYNC | O_CLOEXEC, 0777));
    if (!fd.Valid()) {
        return -3;
    }
    if (flock(fd.Get(), LOCK_EX) != 0) {
        return 0;
    }
    // Truncate first: a reader that does not lock sees nothing or the whole record.
    int ret = 0;
    if (ftruncate(fd.Get(), 0) != 0 || write(fd.Get(), szRecord, len) != static_cast<ssize_t>(len)) {
        ret = -6;
    }
    flock(fd.Get(), LOCK_UN);
    return ret;
}

// Tries the command up to FETCH_ATTEMPTS times, a second apart, and takes exit status 0 as
// success. pszCmd may hold the password, so only pszShow goes to the log.
int FetchByShell(const char *pszCmd, const char *pszShow)
{
    UPDATE_REPORT("loading Program.bin....\n");
    UPDATE_LOGONLY("loading cmd: %s\n", pszShow);
    for (int i = 0; i < FETCH_ATTEMPTS; ++i) {
        if (UPDATE_System(pszCmd, pszShow) == 0) {
            UPDATE_REPORT("done!\n");
            return 0;
        }
        sleep(1);
    }
    UPDATE_REPORT("load bin file failed! please try again!\n");
    return -1;
}

// Hands iCode back unchanged, so that a failing path can report and return in one statement.
int HttpFailureTail(int iCode)
{
    UPDATE_REPORT("download version failed.\n");
    UPDATE_REPORT("Get remote bin file failed.\n");
    return iCode;
}

int HttpInitStat(const char *pszUrl)
{
    // Emptying szUrl first turns merging off, so a rate published meanwhile does not depend on a
    // record left by an earlier download.
    pthread_mutex_lock(&g_stUpdateMutex);
    g_stDownloadStat.dTotal = 0;
    g_stDownloadStat.dNow = 0;
    g_stDownloadStat.ulStat = DOWNLOAD_STAT_STARTED;
    g_stDownloadStat.ulDownladRate = 0;
    g_stDownloadStat.szUrl[0] = '\0';
    g_stDownloadStat.szFile[0] = '\0';
    pthread_mutex_unlock(&g_stUpdateMutex);

    int ret = WriteStatRecord(DOWNLOAD_STAT_STARTED, 0);
    if (ret == -3) {
        UPDATE_REPORT("failed to open");
    } else if (ret == -6) {
        UPDATE_REPORT("failed to write");
    }
    if (ret != 0) {
        UPDATE_REPORT("failed to init download stat");
        return ret;
    }
    // szUrl is set only now that the record exists. Set earlier, it could make UPDATE_SetRate look
    // for a missing file and publish a failure.
    pthread_mutex_lock(&g_stUpdateMutex);
    UPDATE_StrCopy(g_stDownloadStat.szUrl, pszUrl);
    UPDATE_StrCopy(g_stDownloadStat.szFile, UPDATE_TMP_BIN_FILE);
    pthread_mutex_unlock(&g_stUpdateMutex);
    return 0;
}

// Needs HttpInitStat to have filled szUrl, and pFile must stay open for as long as pCurl can
// transfer.
void HttpSetOptions(CURL *pCurl, FILE *pFile)
{
    for (const DOWNLOAD_OPT_S &row : DOWNLOAD_OPTS) {
        switch (row.eKind) {
        case DOWNLOAD_OPT_LONG:
            curl_easy_setopt(pCurl, row.eOption, row.lValue);
            break;
        case DOWNLOAD_OPT_URL:
            curl_easy_setopt(pCurl, row.eOption, g_stDownloadStat.szUrl);
            break;
        case DOWNLOAD_OPT_WRITE_FN:
            curl_easy_setopt(pCurl, row.eOption, UPDATE_CurlWrite);
            break;
        case DOWNLOAD_OPT_WRITE_DATA:
            curl_easy_setopt(pCurl, row.eOption, pFile);
            break;
        case DOWNLOAD_OPT_PROGRESS_FN:
            curl_easy_setopt(pCurl, row.eOption, UPDATE_CurlProgress);
            break;
        case DOWNLOAD_OPT_PROGRESS_DATA:
            curl_easy_setopt(pCurl, row.eOption, s_szProgressData);
            break;
        }
    }
}

// libcurl gives -1 when the server announced no length.
long WholeLength(double dLen)
{
    return dLen < 0 ? 0 : static_cast<long>(dLen);
}

// How the last transfer of a download ended.
struct TRANSFER_END_S {
    long lResumeFrom; // bytes in the file before it, 0 when it was the first
    long lCode;       // HTTP response code
    double dLen;      // length it announced, -1 for none
};

// Runs transfers until one ends without a stall; returns the last libcurl result.
CURLcode HttpTransferLoop(CURL *pCurl, TRANSFER_END_S *pstEnd)
{
    long lOffset = 0;
    for (;;) {
        CURLcode e = curl_easy_perform(pCurl);
        long lCode = 0;
        curl_easy_getinfo(pCurl, CURLINFO_RESPONSE_CODE, &lCode);
        if (e != CURLE_OK || lCode != 200) {
            UPDATE_REPORT("Http breakpoint transmission fails. err is %d/%d\n", static_cast<int>(e),
                          static_cast<int>(lCode));
        }
        double dLen = -1;
        double dGot = 0;
        curl_easy_getinfo(pCurl, CURLINFO_CONTENT_LENGTH_DOWNLOAD, &dLen);
        curl_easy_getinfo(pCurl, CURLINFO_SIZE_DOWNLOAD, &dGot);
        long lGot = static_cast<long>(dGot);
        *pstEnd = {lOffset, lCode, dLen};
        // Each transfer counts its own bytes, so the offset adds them up: 20000 bytes before a
        // stall make the next request start at 20000, and 5000 more move it to 25000.
        lOffset += lGot;
        curl_easy_setopt(pCurl, CURLOPT_RESUME_FROM, lOffset);
        // Only a timeout that brought new bytes is resumed, so every further round has made
        // progress. With no announced length WholeLength gives 0 and any received bytes are
        // enough; a timeout with nothing received, or with the whole length already there, ends
        // the loop.
        if (e == CURLE_OPERATION_TIMEDOUT && lGot != 0 && lGot != WholeLength(dLen)) {
            continue;
        }
        return e;
    }
}

// The package length the download announced, -1 when it announced none. A
// resumed download counts only when its last answer was the 206 for the rest
// and the file holds exactly the bytes before it plus that rest: a refused
// resume (416, an error page) leaves a cut file that is no package.
long AnnouncedLength(const TRANSFER_END_S *pstEnd, FILE *pFile)
{
    if (pstEnd->dLen < 0) {
        return -1;
    }
    // For a resumed transfer this is the length of the rest only. After 20000 bytes of a
    // 50000-byte package the server announces 30000, and the file must then measure 20000 + 30000.
    const long lRest = static_cast<long>(pstEnd->dLen);
    if (pstEnd->lResumeFrom == 0) {
        return lRest;
    }
    struct stat st {};
    if (pstEnd->lCode != 206 || fstat(fileno(pFile), &st) != 0 || st.st_size != pstEnd->lResumeFrom + lRest) {
        return -1;
    }
    return pstEnd->lResumeFrom + lRest;
}

int HttpDownload(const char *pszUrl)
{
    int ret = HttpInitStat(pszUrl);
    if (ret != 0) {
        return HttpFailureTail(ret);
    }
    UPDATE_File file(fopen(g_stDownloadStat.szFile, "w+b"));
    if (!file.Valid()) {
        UPDATE_REPORT("Fail to open file\n");
        return HttpFailureTail(-1);
    }
    setvbuf(file.Get(), nullptr, _IONBF, 0);
    CurlHandle curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        file.Reset();
        UPDATE_REPORT("NULL pointer");
        return HttpFailureTail(-1);
    }
    HttpSetOptions(curl.get(), file.Get());

    // The bytes pass through here once: the package checks need not read
    // them again. A resumed transfer appends, so the fold goes on.
    UPDATE_FoldStart();
    TRANSFER_END_S stEnd {};
    CURLcode e = HttpTransferLoop(curl.get(), &stEnd);
    if (e != CURLE_OK) {
        UPDATE_FoldEnd(-1);
        curl.reset();
        SetDownloadStat(DOWNLOAD_STAT_FAILED);
        file.Reset();
        UPDATE_WriteDownloadStat();
        UPDATE_System(CLEAR_DOWNLOAD_CMD);
        UPDATE_REPORT("Fail to call curl_easy_perform, err:%d", static_cast<int>(e));
        return HttpFailureTail(DOWNLOAD_STAT_FAILED);
    }
    if (AnnouncedLength(&stEnd, file.Get()) >= DOWNLOAD_MIN_SIZE) {
        UPDATE_FoldEnd(fileno(file.Get()));
        SetDownloadStat(DOWNLOAD_STAT_RUNNING);
        return 0;
    }
    UPDATE_FoldEnd(-1);
    SetDownloadStat(DOWNLOAD_STAT_TOO_SMALL);
    UPDATE_WriteDownloadStat();
    UPDATE_REPORT("File too small, maybe no file on website.");
    curl.reset();
    file.Reset();
    return HttpFailureTail(DOWNLOAD_STAT_TOO_SMALL);
}

// Reads the download record into the progress value: the mean of both while
// the download runs, 101 once it has failed.
unsigned int MergeDownloadRate(unsigned int uiRate)
{
    unsigned int uiStat = 0;
    unsigned int uiDlRate = 0;
    struct stat st {};
    // A missing record means the download failed and its files were cleared, so every later call
    // reports the failure again.
    if (stat(DOWNLOAD_STAT_FILE, &st) != 0) {
        uiStat = DOWNLOAD_STAT_FAILED;
    } else {
        UPDATE_File file(fopen(DOWNLOAD_STAT_FILE, "r"));
        if (!file.Valid()) {
            UPDATE_REPORT("failed to open");
            uiStat = DOWNLOAD_STAT_UNREADABLE;
        } else if (fscanf(file.Get(), "Stat:%u,DownladRate:%u", &uiStat, &uiDlRate) < 0) {
            // An empty file is the moment between truncating and writing in WriteStatRecord. It
            // counts as running at 0 percent, not as an error.
            uiStat = 0;
        }
    }
    if (uiStat == DOWNLOAD_STAT_RUNNING || uiStat == DOWNLOAD_STAT_STARTED) {
        // Download and installation share one scale, half each: a download at 80 with uiRate 0
        // gives 40, and once it stands at 100, a uiRate of 50 gives 75.
        return (uiRate + uiDlRate) / 2;
    }
    UPDATE_REPORT("Download failed err is[%u]\n", uiStat);
    UPDATE_System(CLEAR_DOWNLOAD_CMD);
    return UPDATE_RATE_FAILED;
}

} // namespace

int UPDATE_BuildFetchCmd(const UPDATE_FETCH_S *pstFetch, char *pszCmd, char *pszShow, size_t nSize)
{
    // The values are quoted so that spaces or shell characters in them stay part of one argument.
    // pszPrefix and pszSuffix are left unquoted, because they are meant to act as shell text.
    const std::string server = UPDATE_ShellQuote(pstFetch->pszServer);
    const std::string remoteFile = UPDATE_ShellQuote(pstFetch->pszRemoteFile);
    const std::string localFile = UPDATE_ShellQuote(pstFetch->pszLocalFile);
    std::string cmd = pstFetch->pszPrefix;
    std::string show;
    if (pstFetch->usTransType == UPDATE_TRANS_FTP) {
        cmd += "ftpget -u " + UPDATE_ShellQuote(pstFetch->pszUser) + " -p ";
        // The copy is taken before the password is appended; from here on both strings must get
        // the same tail. The tftp command carries no password, so there the two are equal.
        show = cmd + MASKED_PASSWORD;
        cmd += UPDATE_ShellQuote(pstFetch->pszPassword);
        const std::string tail = " " + server + " " + localFile + " " + remoteFile + pstFetch->pszSuffix;
        cmd += tail;
        show += tail;
    } else {
        cmd += "tftp -g -r " + remoteFile + " -l " + localFile + " " + server + " -b 8192" + pstFetch->pszSuffix;
        show = cmd;
    }
    // Emptied before the size check, so a caller that gets -1 finds no old command in the buffers.
    // nSize must be at least 1 and hold for both of them.
    pszCmd[0] = '\0';
    pszShow[0] = '\0';
    // A cut command would run something else than was asked for.
    if (cmd.size() >= nSize || show.size() >= nSize) {
        return -1;
    }
    UPDATE_StrCopy(pszCmd, nSize, cmd);
    UPDATE_StrCopy(pszShow, nSize, show);
    return 0;
}

int UPDATE_GetRemoteBin(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                        const char *pszSrc, const char *pszUrl)
{
    // Three ways out: the shell tools for server transports, HTTP for UPDATE_TRANS_SKYLOAD, and
    // for other types nothing to fetch, which counts as success.
    if (UPDATE_TransFromServer(usTransType)) {
        char szCmd[512];
        char szShow[512];
        const UPDATE_FETCH_S stFetch = {usTransType, pszRemote, pszUser, pszPassword, pszSrc,
                                        UPDATE_TMP_BIN_FILE, "mkdir -p /tmp;", " 2>>/var/log/update.log"};
        if (UPDATE_BuildFetchCmd(&stFetch, szCmd, szShow, sizeof(szCmd)) != 0) {
            UPDATE_REPORT("load bin file failed! please try again!\n");
            return -1;
        }
        return FetchByShell(szCmd, szShow);
    }
    if (usTransType != UPDATE_TRANS_SKYLOAD) {
        return 0;
    }
    // A package already in place is used as it is, without a request and without touching the
    // download record.
    if (access(UPDATE_TMP_BIN_FILE, F_OK) == 0) {
        return 0;
    }
    return HttpDownload(pszUrl);
}

size_t UPDATE_CurlWrite(void *pData, size_t nSize, size_t nItems, void *pFile)
{
    FILE *fp = static_cast<FILE *>(pFile);
    size_t nWritten = fwrite(pData, nSize, nItems, fp);
    if (nWritten == nItems) {
        UPDATE_FoldBytes(pData, nSize * nItems);
    } else {
        UPDATE_FoldEnd(-1); // where the short write ended is unknown
    }
    fflush(fp);
    usleep(1000);
    return nWritten;
}

int UPDATE_CurlProgress(void *pData, double dDlTotal, double dDlNow, double dUlTotal, double dUlNow)
{
    (void)pData;
    (void)dUlTotal;
    (void)dUlNow;
    pthread_mutex_lock(&g_stUpdateMutex);
    g_stDownloadStat.dTotal = dDlTotal;
    g_stDownloadStat.dNow = dDlNow;
    g_stDownloadStat.ulStat = DOWNLOAD_STAT_RUNNING;
    // The total is 0 while the length is unknown, which would divide by zero. Otherwise 12500 of
    // 50000 bytes give 25.
    g_stDownloadStat.ulDownladRate = dDlTotal > 0 ? static_cast<uint32_t>(dDlNow * 100 / dDlTotal) : 0;
    pthread_mutex_unlock(&g_stUpdateMutex);
    // Called after the unlock because it locks the same mutex itself.
    UPDATE_WriteDownloadStat();
    // Any other value would make libcurl abort the transfer.
    return 0;
}

int UPDATE_WriteDownloadStat(void)
{
    // Takes both values under one lock so that they belong together, then does the slow file work
    // without holding it.
    pthread_mutex_lock(&g_stUpdateMutex);
    uint32_t ulStat = g_stDownloadStat.ulStat;
    uint32_t ulRate = g_stDownloadStat.ulDownladRate;
    pthread_mutex_unlock(&g_stUpdateMutex);
    int ret = WriteStatRecord(ulStat, ulRate);
    if (ret == -3) {
        UPDATE_REPORT("failed to open");
    } else if (ret == -6) {
        UPDATE_REPORT("failed to write");
    }
    if (ret != 0) {
        return -1;
    }
    // Rate 0 stands for an installation not yet begun; merging adds the download's half. It must
    // come after the record is written, since the merge reads the file.
    UPDATE_SetRate(0);
    return 0;
}

void UPDATE_SetRate(unsigned int uiRate)
{
    pthread_mutex_lock(&g_stUpdateMutex);
    bool bHttp = g_stDownloadStat.szUrl[0] != '\0';
    pthread_mutex_unlock(&g_stUpdateMutex);
    // 101 is passed through unmerged, as averaging would turn a failure into an ordinary
    // percentage.
    if (uiRate <= 100 && bHttp) {
        uiRate = MergeDownloadRate(uiRate);
    }
    UPDATE_WriteRateFile(uiRate);
    pthread_mutex_lock(&g_stUpdateMutex);
    // A failure leaves UpdateRate at the last good value and sets only ErrCode, so 101 never shows
    // up as a percentage.
    if (uiRate == UPDATE_RATE_FAILED) {
        g_stUpdateStatus.ErrCode = -1;
    } else {
        g_stUpdateStatus.UpdateRate = static_cast<int>(uiRate);
        g_stUpdateStatus.DoneFlag = 0;
    }
    pthread_mutex_unlock(&g_stUpdateMutex);
}
