#include "acquire/update_download.h"

DOWNLOAD_STAT_S g_stDownloadStat = {};
