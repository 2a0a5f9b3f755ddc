// A fresh run for tests that drive the run status and the download in
// process: no failure, no progress, no download record, none of its files.
#pragma once

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "acquire/update_download.h"
#include "update/update.h"

// pszUrl: the package URL of an HTTP download in progress, nullptr for none.
inline void ResetRunState(const char *pszUrl = nullptr)
{
    g_stUpdateStatus = UPDATE_STATUS_S{0, 0, 0};
    memset(&g_stDownloadStat, 0, sizeof(g_stDownloadStat));
    if (pszUrl != nullptr) {
        snprintf(g_stDownloadStat.szUrl, sizeof(g_stDownloadStat.szUrl), "%s", pszUrl);
    }
    unlink(DOWNLOAD_STAT_FILE);
    unlink(UPDATE_RATE_FILE);
    unlink(UPDATE_TMP_BIN_FILE);
}
