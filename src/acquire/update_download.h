// Package download and the progress reporter.
#pragma once

#include <cstddef>
#include <cstdint>

// The progress callback and the double-valued infos are the ones in use.
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include "base/update_status.h"
#include "base/update_transfer.h"

struct DOWNLOAD_STAT_S {
    double dTotal;          // bytes expected in the current HTTP transfer
    double dNow;            // bytes received so far
    uint32_t ulDownladRate; // progress of the current transfer in percent
    uint32_t ulStat;        // stat code
    char szUrl[256];        // not empty once an HTTP download was started
    char szFile[128];       // local file of the HTTP download
};

extern DOWNLOAD_STAT_S g_stDownloadStat;

#define DOWNLOAD_STAT_FILE "/tmp/download_stat.log"

#define DOWNLOAD_STAT_RUNNING 0
#define DOWNLOAD_STAT_STARTED 1
#define DOWNLOAD_STAT_TOO_SMALL 2
#define DOWNLOAD_STAT_FAILED 4
#define DOWNLOAD_STAT_UNREADABLE 5

// Smallest announced length that counts as a package rather than an error page.
#define DOWNLOAD_MIN_SIZE 10240

// Fetches the package to /tmp/Program.bin. 0 when it is in place (or nothing
// had to be fetched); -1, -3, -6, 2 or 4 otherwise.
int UPDATE_GetRemoteBin(uint16_t usTransType, const char *pszRemote, const char *pszUser,
                        const char *pszPassword, const char *pszSrc, const char *pszUrl);

// One fetch from a server (UPDATE_TransFromServer) by the shell tools.
struct UPDATE_FETCH_S {
    uint16_t usTransType;
    const char *pszServer;
    const char *pszUser;
    const char *pszPassword;
    const char *pszRemoteFile;
    const char *pszLocalFile;
    const char *pszPrefix; // shell text run before the tool
    const char *pszSuffix; // shell text after the tool's arguments
};

// The command that runs and the copy that may be shown (password masked);
// every value is one shell word. 0, or -1 when a command does not fit.
int UPDATE_BuildFetchCmd(const UPDATE_FETCH_S *pstFetch, char *pszCmd, char *pszShow, size_t nSize);

size_t UPDATE_CurlWrite(void *pData, size_t nSize, size_t nItems, void *pFile);
int UPDATE_CurlProgress(void *pData, double dDlTotal, double dDlNow, double dUlTotal, double dUlNow);
int UPDATE_WriteDownloadStat(void);
// Publishes progress (0..100, or 101 for failed) to observers and the run status.
void UPDATE_SetRate(unsigned int uiRate);
