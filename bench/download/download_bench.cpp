// HTTP download of a package from the device's nginx: the updater's download
// beside a plain libcurl transfer with the same options (no pause, no
// progress records) and the curl command-line tool, in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "acquire/update_download.h"
#include <sys/stat.h>
#include "update/update.h"

namespace {

double Seconds(const std::chrono::steady_clock::time_point &t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

size_t PlainWrite(void *pData, size_t nSize, size_t nItems, void *pFile)
{
    return fwrite(pData, nSize, nItems, static_cast<FILE *>(pFile));
}

size_t s_chunks = 0;
size_t CountingWrite(void *pData, size_t nSize, size_t nItems, void *pFile)
{
    ++s_chunks;
    return fwrite(pData, nSize, nItems, static_cast<FILE *>(pFile));
}

double TimeUpdater(const std::string &url)
{
    memset(&g_stDownloadStat, 0, sizeof(g_stDownloadStat));
    unlink(UPDATE_TMP_BIN_FILE);
    auto t0 = std::chrono::steady_clock::now();
    fflush(stdout);
    int ret = UPDATE_GetRemoteBin(5, "", "", "", UPDATE_TMP_BIN_FILE, url.c_str());
    double s = Seconds(t0);
    if (ret != 0) {
        fprintf(stderr, "download failed: %d\n", ret);
        exit(1);
    }
    return s;
}

typedef size_t (*WRITE_FN)(void *, size_t, size_t, void *);

double TimeLibcurl(const std::string &url, WRITE_FN pfnWrite)
{
    FILE *fp = fopen("/tmp/plain.bin", "w+b");
    CURL *h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, pfnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, fp);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, 30L);
    auto t0 = std::chrono::steady_clock::now();
    CURLcode e = curl_easy_perform(h);
    double s = Seconds(t0);
    curl_easy_cleanup(h);
    fclose(fp);
    if (e != CURLE_OK) {
        fprintf(stderr, "libcurl failed: %d\n", static_cast<int>(e));
        exit(1);
    }
    unlink("/tmp/plain.bin");
    return s;
}

double TimeCurlTool(const std::string &url)
{
    const std::string cmd = "curl -s -o /tmp/tool.bin '" + url + "'";
    auto t0 = std::chrono::steady_clock::now();
    int rc = system(cmd.c_str());
    double s = Seconds(t0);
    if (rc != 0) {
        fprintf(stderr, "curl tool failed: %d\n", rc);
        exit(1);
    }
    unlink("/tmp/tool.bin");
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: download_bench URL\n");
        return 2;
    }
    const std::string url = argv[1];

    // The updater's own messages would mix with the table: keep them apart.
    fflush(stdout);
    int out = dup(1);
    FILE *quiet = freopen("/tmp/bench-messages.log", "w", stdout);
    (void)quiet;
    double tUpdater = TimeUpdater(url);
    fflush(stdout);
    dup2(out, 1);
    close(out);
    struct stat st {};
    stat(UPDATE_TMP_BIN_FILE, &st);
    const size_t size = static_cast<size_t>(st.st_size);

    double tPlain = TimeLibcurl(url, PlainWrite);
    s_chunks = 0;
    TimeLibcurl(url, CountingWrite);
    double tTool = TimeCurlTool(url);

    const double mib = static_cast<double>(size) / 1048576.0;
    printf("download: %zu MiB from nginx over the device's loopback\n", size >> 20);
    printf("  updater (UPDATE_GetRemoteBin) %7.2f s  %8.1f MiB/s\n", tUpdater, mib / tUpdater);
    printf("  libcurl, same options, plain  %7.2f s  %8.1f MiB/s\n", tPlain, mib / tPlain);
    printf("  curl command-line tool        %7.2f s  %8.1f MiB/s\n", tTool, mib / tTool);
    printf("  ratio updater / curl tool     %7.2f\n", tUpdater / tTool);
    printf("  ratio updater / plain libcurl %7.2f\n", tUpdater / tPlain);
    printf("  write chunks %zu: the 1 ms pause per chunk alone is at least %.2f s\n", s_chunks, s_chunks * 0.001);
    return 0;
}
