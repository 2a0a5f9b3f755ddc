/*
 * Clears the shared status and download counters under the mutex, selects the board profile, then
 * routes by the first word. An applet name runs its table entry; the rest goes to UPDATE_Run. The
 * profile comes first because the usage text depends on its target mask.
 */
#include "update/update.h"

#include <cstdio>
#include <cstring>

#include "acquire/update_download.h"
#include "crypt/aes_decrypt.h"
#include "flash/update_board.h"
#include "flash/update_eraseall.h"
#include "flash/update_flashcp.h"
#include "update/update_cmdline.h"

namespace {

constexpr APPLET_S s_astApplets[] = {
    {"update", UPDATE_Main},
    {"flashcp", UPDATE_FlashcpMain},
    {"flash_eraseall", UPDATE_FlashEraseAllMain},
    {"aes_decrypt", AES_DecryptMain},
};
static_assert(sizeof(s_astApplets) / sizeof(s_astApplets[0]) == 4);

} // namespace

UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName)
{
    for (const APPLET_S &row : s_astApplets) {
        if (strcmp(row.pszName, pszName) == 0) {
            return row.pfnEntry;
        }
    }
    return nullptr;
}

int UPDATE_Main(int argc, char **argv)
{
    pthread_mutex_lock(&g_stUpdateMutex);
    g_stUpdateStatus = UPDATE_STATUS_S{0, 0, 0};
    memset(&g_stDownloadStat, 0, sizeof(g_stDownloadStat));
    pthread_mutex_unlock(&g_stUpdateMutex);

    if (UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0) {
        return -1;
    }
    if (argc <= 1) {
        UPDATE_Usage();
        return -1;
    }
    if (argv[1][0] != '-') {
        UPDATE_APPLET_FN pfnEntry = UPDATE_FindApplet(argv[1]);
        if (pfnEntry != nullptr) {
            // The applet sees its own name as argv[0]: a call of update flashcp a b, argc 4,
            // arrives as flashcp a b with argc 3.
            return pfnEntry(argc - 1, argv + 1);
        }
    }
    return UPDATE_Run(argc, argv);
}
