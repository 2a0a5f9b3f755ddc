// The update run: what the update applet does with a parsed request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/update_instance.h"
#include "base/update_targets.h"
#include "flash/update_prepare.h"
#include "update/update.h"
#include "update/update_cmdline.h"
#include "update/update_comm.h"
#include "update/update_debug.h"
#include "update/update_relaunch.h"
#include "base/update_log.h"
#include "update/update_watch.h"
#include "update/update_worker.h"

namespace {

constexpr const char *DEBUG_REBOOT_CMD = "sleep 3;/tmp/reboot;sleep 1;reboot;sleep 2;echo r > /proc/rmc/test";
constexpr const char *LOG_COPY_CMD = "cp -rf /var/log/update.log /var/runtime/log/ > /dev/null 2>&1";
// How long the main thread waits for the worker's last steps after 100, or
// for a worker that has given up to return.
constexpr int WORKER_TAIL_WAIT = UPDATE_WATCH_IDLE_MAX;

// The request and whether it may be released: a worker that was given up may
// still read it (and log) while the run ends.
struct RUN_S {
    UPDATE_PARA_S *pstPara;
    bool bWorkerGone;
};

// Ends the run's use of the request and the log.
int Finish(RUN_S *pstRun, int iResult)
{
    if (pstRun->bWorkerGone) {
        free(pstRun->pstPara);
        UPDATE_CloseLog();
    }
    return iResult;
}

int PrintInstead(UPDATE_PARA_S *pstPara)
{
    if (pstPara->PrintType == UPDATE_PRINT_INNER || pstPara->PrintType == UPDATE_PRINT_VERSION) {
        UPDATE_PrintVersion(pstPara->PrintType);
    } else {
        UPDATE_Usage();
    }
    free(pstPara);
    fflush(stdout);
    return 0;
}

int RunDebug(RUN_S *pstRun)
{
    int ret = UPDATE_LoadImage(pstRun->pstPara);
    if (ret == 0) {
        return 0;
    }
    UPDATE_REPORT("load or update failed!\n");
    fflush(stdout);
    Finish(pstRun, ret);
    UPDATE_ClearAll();
    UPDATE_System(DEBUG_REBOOT_CMD);
    return ret;
}

// Returns 0 with *piResult set when the watch ended, -1 when the run already
// ended (mutex or thread could not be set up).
int RunWorker(RUN_S *pstRun, int *piResult)
{
    // Nothing else uses the mutex before the worker starts: it can be set up again.
    pthread_mutex_destroy(&g_stUpdateMutex);
    if (pthread_mutex_init(&g_stUpdateMutex, nullptr) != 0) {
        UPDATE_REPORT("Init mutex failed!\n");
        fflush(stdout);
        Finish(pstRun, -1);
        UPDATE_Reboot();
        return -1;
    }
    if (UPDATE_StartThread(UPDATE_LoadUpdate, pstRun->pstPara) != 0) {
        UPDATE_REPORT("load or update failed!\n");
        fflush(stdout);
        Finish(pstRun, -1);
        UPDATE_Reboot();
        return -1;
    }
    pstRun->bWorkerGone = false;
    int iResult = UPDATE_Watch();
    // A worker that stalled may be anywhere; every other one returns soon.
    pstRun->bWorkerGone = UPDATE_WaitThreads(iResult == UPDATE_WATCH_TIMEOUT ? 0 : WORKER_TAIL_WAIT) == 0;

    UPDATE_PARA_S *pstPara = pstRun->pstPara;
    if (iResult != 0 && pstPara->CheckFlag != 0) {
        UPDATE_REPORT("load or update failed!err:%d\n", iResult);
        pstPara->RebootFlag = 0;
        UPDATE_ClearAll();
    }
    if (iResult != 0 && pstPara->CheckFlag == 0) {
        UPDATE_REPORT("Update failed. System reboot soon...\n");
        fflush(stdout);
        pstPara->RebootFlag = 1;
    }
    *piResult = iResult;
    return 0;
}

int EndRun(RUN_S *pstRun, int iResult)
{
    const UPDATE_PARA_S *pstPara = pstRun->pstPara;
    UPDATE_UnlockFlash();
    if (iResult == 0) {
        UPDATE_ReportResult(pstPara);
    }
    if (pstPara->RebootFlag == 1 && pstPara->CheckFlag == 0) {
        if (iResult == 0) {
            UPDATE_REPORT("Update success. System reboot now...");
            fflush(stdout);
        }
        UPDATE_System(LOG_COPY_CMD);
        UPDATE_Reboot();
    }
    return Finish(pstRun, iResult);
}

} // namespace

int UPDATE_Run(int argc, char **argv)
{
    RUN_S stRun = {static_cast<UPDATE_PARA_S *>(calloc(1, sizeof(UPDATE_PARA_S))), true};
    if (stRun.pstPara == nullptr) {
        UPDATE_Reboot();
        return -2;
    }
    UPDATE_PARA_S *pstPara = stRun.pstPara;
    char szExtra[UPDATE_EXTRA_SIZE] = {};
    bool bLoop = false;
    // The package's updater does the work itself: it never hands on again.
    if (UPDATE_ParseCmdLine(argc, argv, pstPara, szExtra, &bLoop) != 0 && !bLoop) {
        int ret = RelocateUpdate(pstPara, szExtra, argv[0]);
        free(pstPara);
        return ret;
    }
    if (pstPara->UpdateType == 0) {
        // Handed words but no target (a masked "all"): its first stage must
        // not take the usage text for an update done.
        if (szExtra[0] != '\0' && pstPara->PrintType == UPDATE_PRINT_USAGE) {
            UPDATE_Usage();
            free(pstPara);
            return -1;
        }
        return PrintInstead(pstPara);
    }
    // Before the relocation, so that nothing of a running update is touched:
    // its copy in /tmp/memupdate, its package, its progress files, its log.
    if (UPDATE_ClaimInstance(argv[0]) != 0) {
        free(pstPara);
        return -1;
    }
    if (UPDATE_Relocate(argv) != 0) {
        free(pstPara);
        UPDATE_Reboot();
        return -1;
    }
    UPDATE_OpenLog();
    UPDATE_EchoCmdLine(argc, argv, pstPara);
    if (szExtra[0] != '\0') {
        UPDATE_LOGONLY("unrecognized arguments ignored: %s\n", szExtra);
    }
    int ret = UPDATE_CheckRemote(pstPara);
    if (ret != 0) {
        return Finish(&stRun, ret);
    }
    int iResult = 0;
    if (pstPara->DebugFlag == 1) {
        iResult = RunDebug(&stRun);
        if (iResult != 0) {
            return iResult;
        }
    } else if (RunWorker(&stRun, &iResult) != 0) {
        return -1;
    }
    return EndRun(&stRun, iResult);
}
