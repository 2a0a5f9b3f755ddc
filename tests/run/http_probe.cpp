// Fetches the package from URL as the cloud download does and prints the
// result, the stat code and the run status: HTTP downloads inside the device,
// against its own servers, before -skyload runs reach the download.
#include <cstdio>

#include "acquire/update_download.h"
#include "update/update.h"
#include "in_sandbox.h"

int main(int argc, char **argv)
{
    UpdateRequireConfined("http_probe");
    if (argc != 2) {
        fprintf(stderr, "usage: http_probe URL\n");
        return 2;
    }
    int ret = UPDATE_GetRemoteBin(5, "", "", "", UPDATE_TMP_BIN_FILE, argv[1]);
    printf("\nret=%d stat=%u err=%d\n", ret, g_stDownloadStat.ulStat, g_stUpdateStatus.ErrCode);
    return 0;
}
