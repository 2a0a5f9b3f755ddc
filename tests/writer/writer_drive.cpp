// Runs one writer or preparation routine inside the simulated device, the
// way the update run and the pipeline call it, with the update log open.
//
//   writer_drive [--board ID] [--type T] [--slot N=DEV]... OP ARGS...
//   OP: sub|image DEV FILE SIZE TYPE FILEOFF FILELEN FLASHOFF
//       copytools | stopservices [TIMES] | copymodel | unlock | filesize PATH
//
// The board profile is a copy of the table's row (board 9 by default), so a
// test can add slots or change the flash type without touching the table.
// Prints "result=%d" last.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "flash/update_board.h"
#include "flash/update_prepare.h"
#include "flash/update_writer.h"
#include "base/update_log.h"
#include "in_sandbox.h"

namespace {

BOARD_PROFILE_S g_stProfile;
std::string g_aSlotDev[BOARD_PART_NUM];

int SelectProfile(int id)
{
    BOARD_PROFILE_S *pstBuilt = nullptr;
    if (UPDATE_SelectBoardProfile(&pstBuilt) != 0) {
        return -1;
    }
    const BOARD_PROFILE_PAIR_S *table = UPDATE_GetProfileTable();
    for (int i = 0; i < BOARD_PROFILE_NUM; ++i) {
        if (table[i].lBoardId == id) {
            g_stProfile = *table[i].pstProfile;
            g_stProfile.pstLayout = pstBuilt->pstLayout;
            g_pstBoardProfile = &g_stProfile;
            return 0;
        }
    }
    return -1;
}

uint32_t Num(const char *psz)
{
    return static_cast<uint32_t>(strtoul(psz, nullptr, 0));
}

int Write(bool bSub, char **argv)
{
    auto fn = bSub ? UPDATE_WriteSubImage : UPDATE_WriteImageFile;
    return fn(argv[0], argv[1], static_cast<int32_t>(strtol(argv[2], nullptr, 0)),
              static_cast<int32_t>(strtol(argv[3], nullptr, 0)), Num(argv[4]), Num(argv[5]), Num(argv[6]));
}

int Run(int argc, char **argv)
{
    std::string op = argv[0];
    if ((op == "sub" || op == "image") && argc == 8) {
        return Write(op == "sub", argv + 1);
    }
    if (op == "copytools") {
        return UPDATE_CopyTools();
    }
    if (op == "stopservices") {
        int times = argc > 1 ? atoi(argv[1]) : 1;
        for (int i = 0; i < times; ++i) {
            UPDATE_StopServices();
        }
        return g_bServicesStopped ? 0 : -1;
    }
    if (op == "copymodel") {
        return UPDATE_CopyModel();
    }
    if (op == "unlock") {
        UPDATE_UnlockFlash();
        return 0;
    }
    if (op == "filesize" && argc == 2) {
        return static_cast<int>(UPDATE_GetFileSize(argv[1]));
    }
    fprintf(stderr, "writer_drive: bad operation\n");
    return 99;
}

} // namespace

int main(int argc, char **argv)
{
    UpdateRequireConfined("writer_drive");
    int board = 9;
    int type = -1;
    int i = 1;
    for (; i + 1 < argc && strncmp(argv[i], "--", 2) == 0; i += 2) {
        if (strcmp(argv[i], "--board") == 0) {
            board = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--type") == 0) {
            type = atoi(argv[i + 1]);
        } else if (strcmp(argv[i], "--slot") == 0) {
            const char *eq = strchr(argv[i + 1], '=');
            int slot = atoi(argv[i + 1]);
            if (eq == nullptr || slot < 0 || slot >= BOARD_PART_NUM) {
                return 99;
            }
            g_aSlotDev[slot] = eq + 1;
        }
    }
    if (i >= argc || SelectProfile(board) != 0) {
        fprintf(stderr, "writer_drive: usage or board\n");
        return 99;
    }
    for (int s = 0; s < BOARD_PART_NUM; ++s) {
        if (!g_aSlotDev[s].empty()) {
            g_stProfile.astPart[s].pszDevName = g_aSlotDev[s].c_str();
        }
    }
    if (type >= 0) {
        g_stProfile.ulFlashType = static_cast<uint32_t>(type);
    }
    UPDATE_OpenLog();
    int rc = Run(argc - i, argv + i);
    printf("result=%d\n", rc);
    fflush(stdout);
    UPDATE_CloseLog();
    return rc == 0 ? 0 : 1;
}
