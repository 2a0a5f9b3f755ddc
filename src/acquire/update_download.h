// Package download and the progress reporter.
#pragma once

#include <cstdint>

struct DOWNLOAD_STAT_S {
    double dTotal;          // bytes expected in the current HTTP transfer
    double dNow;            // bytes received so far
    uint32_t ulDownladRate; // progress of the current transfer in percent
    uint32_t ulStat;        // stat code
    char szUrl[256];        // not empty once an HTTP download was started
    char szFile[128];       // local file of the HTTP download
};

extern DOWNLOAD_STAT_S g_stDownloadStat;
