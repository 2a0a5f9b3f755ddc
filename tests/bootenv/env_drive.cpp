// Runs the boot environment rewrite inside the simulated device the way the
// worker does after the update decision, with the update log open.
//
//   env_drive PUBVER
//
// PUBVER is the package's public version left in the version record.
// Prints "result=%d" last.
#include <cstdio>

#include "base/update_log.h"
#include "flash/update_nvram.h"
#include "version/update_version.h"
#include "in_sandbox.h"

int main(int argc, char **argv)
{
    UpdateRequireConfined("env_drive");
    if (argc != 2) {
        fprintf(stderr, "usage: env_drive PUBVER\n");
        return 99;
    }
    snprintf(g_stVersionInfo.szImagePubVer, sizeof(g_stVersionInfo.szImagePubVer), "%s", argv[1]);
    UPDATE_OpenLog();
    int rc = UPDATE_UpdateEnvCrc();
    printf("result=%d\n", rc);
    fflush(stdout);
    UPDATE_CloseLog();
    return rc == 0 ? 0 : 1;
}
