#include "update/update_watch.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>
#include <unistd.h>

#include "acquire/update_download.h"
#include "base/update_status.h"
#include "base/update_log.h"

namespace {

// The worker reports 100 before its last steps (record, clean-up); the main
// thread learns that it has returned from this count, not from the status.
// A started thread also waits here until the watch has said that it began,
// so that its first message (a prompt without a line end, for one) never
// has the watch's line printed into it.
struct THREAD_TRACK_S {
    pthread_mutex_t stMutex;
    pthread_cond_t stCond;
    bool bCondReady;
    int iRunning;
    bool bWatching;
};
THREAD_TRACK_S s_stTrack = {PTHREAD_MUTEX_INITIALIZER, {}, false, 0, false};

// How long a thread waits for a watch that never comes (a start without one).
constexpr int WATCH_GATE_SECONDS = 1;

// The watch's pause between polls ends early when a thread returns, so that
// a run's end does not wait for the next poll. Both go with the run-status
// mutex; the count says whether a thread ended since the watch's last read.
pthread_cond_t s_stEndCond;
unsigned int s_uiEnded = 0;

struct THREAD_START_S {
    UPDATE_THREAD_FN pfnThread;
    void *pArg;
};

// Caller holds the track mutex. A monotonic clock keeps the wait safe from
// date changes (the device sets its clock from the network).
int EnsureCond()
{
    if (s_stTrack.bCondReady) {
        return 0;
    }
    pthread_condattr_t stAttr;
    if (pthread_condattr_init(&stAttr) != 0) {
        return -1;
    }
    pthread_condattr_setclock(&stAttr, CLOCK_MONOTONIC);
    int rc = pthread_cond_init(&s_stTrack.stCond, &stAttr);
    if (rc == 0) {
        rc = pthread_cond_init(&s_stEndCond, &stAttr);
        if (rc != 0) {
            pthread_cond_destroy(&s_stTrack.stCond);
        }
    }
    pthread_condattr_destroy(&stAttr);
    if (rc != 0) {
        return -1;
    }
    s_stTrack.bCondReady = true;
    return 0;
}

void ThreadEnded()
{
    pthread_mutex_lock(&s_stTrack.stMutex);
    --s_stTrack.iRunning;
    pthread_cond_broadcast(&s_stTrack.stCond);
    const bool bWake = s_stTrack.bCondReady;
    pthread_mutex_unlock(&s_stTrack.stMutex);
    if (bWake) {
        pthread_mutex_lock(&g_stUpdateMutex);
        ++s_uiEnded;
        pthread_cond_broadcast(&s_stEndCond);
        pthread_mutex_unlock(&g_stUpdateMutex);
    }
}

bool EndCondReady()
{
    pthread_mutex_lock(&s_stTrack.stMutex);
    const bool bReady = s_stTrack.bCondReady;
    pthread_mutex_unlock(&s_stTrack.stMutex);
    return bReady;
}

// One second, or less when a thread has ended since the poll that read
// uiEnded; the mutex is released while waiting.
void PollPause(unsigned int uiEnded)
{
    if (!EndCondReady()) {
        sleep(1);
        return;
    }
    struct timespec stEnd {};
    clock_gettime(CLOCK_MONOTONIC, &stEnd);
    stEnd.tv_sec += 1;
    pthread_mutex_lock(&g_stUpdateMutex);
    int rc = 0;
    while (s_uiEnded == uiEnded && rc == 0) {
        rc = pthread_cond_timedwait(&s_stEndCond, &g_stUpdateMutex, &stEnd);
    }
    pthread_mutex_unlock(&g_stUpdateMutex);
}

void WaitForWatch()
{
    struct timespec stEnd {};
    clock_gettime(CLOCK_MONOTONIC, &stEnd);
    stEnd.tv_sec += WATCH_GATE_SECONDS;
    pthread_mutex_lock(&s_stTrack.stMutex);
    int rc = 0;
    while (!s_stTrack.bWatching && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&s_stTrack.stCond, &s_stTrack.stMutex, &stEnd);
    }
    pthread_mutex_unlock(&s_stTrack.stMutex);
}

void *ThreadTrampoline(void *pStart)
{
    THREAD_START_S stStart = *static_cast<THREAD_START_S *>(pStart);
    delete static_cast<THREAD_START_S *>(pStart);
    WaitForWatch();
    void *pRet = stStart.pfnThread(stStart.pArg);
    ThreadEnded();
    return pRet;
}

int CreateDetached(THREAD_START_S *pstStart)
{
    pthread_attr_t stAttr;
    if (pthread_attr_init(&stAttr) != 0) {
        return -1;
    }
    int ret = -1;
    pthread_t tid;
    if (pthread_attr_setdetachstate(&stAttr, PTHREAD_CREATE_DETACHED) == 0 &&
        pthread_create(&tid, &stAttr, ThreadTrampoline, pstStart) == 0) {
        ret = 0;
    }
    pthread_attr_destroy(&stAttr);
    return ret;
}

} // namespace

int UPDATE_StartThread(UPDATE_THREAD_FN pfnThread, void *pArg)
{
    if (pfnThread == nullptr) {
        return -1;
    }
    pthread_mutex_lock(&s_stTrack.stMutex);
    int ready = EnsureCond();
    if (ready == 0) {
        ++s_stTrack.iRunning;
        s_stTrack.bWatching = false;
    }
    pthread_mutex_unlock(&s_stTrack.stMutex);
    if (ready != 0) {
        return -1;
    }
    THREAD_START_S *pstStart = new (std::nothrow) THREAD_START_S{pfnThread, pArg};
    if (pstStart == nullptr || CreateDetached(pstStart) != 0) {
        delete pstStart;
        ThreadEnded();
        return -1;
    }
    return 0;
}

int UPDATE_WaitThreads(int iSeconds)
{
    struct timespec stEnd {};
    clock_gettime(CLOCK_MONOTONIC, &stEnd);
    stEnd.tv_sec += iSeconds;
    pthread_mutex_lock(&s_stTrack.stMutex);
    int rc = 0;
    while (s_stTrack.iRunning > 0 && rc != ETIMEDOUT) {
        rc = pthread_cond_timedwait(&s_stTrack.stCond, &s_stTrack.stMutex, &stEnd);
    }
    int ret = s_stTrack.iRunning > 0 ? -1 : 0;
    pthread_mutex_unlock(&s_stTrack.stMutex);
    return ret;
}

int UPDATE_Watch(void)
{
    UPDATE_REPORT("Begin to start watch!\n");
    pthread_mutex_lock(&s_stTrack.stMutex);
    s_stTrack.bWatching = true;
    if (s_stTrack.bCondReady) {
        pthread_cond_broadcast(&s_stTrack.stCond);
    }
    pthread_mutex_unlock(&s_stTrack.stMutex);
    int iIdle = 0;
    int iLastRate = 0;
    for (;;) {
        pthread_mutex_lock(&g_stUpdateMutex);
        const UPDATE_STATUS_S stStatus = g_stUpdateStatus;
        const unsigned int uiEnded = s_uiEnded;
        pthread_mutex_unlock(&g_stUpdateMutex);
        if (stStatus.ErrCode != 0) {
            UPDATE_REPORT("err:%d!\n", stStatus.ErrCode);
            return stStatus.ErrCode;
        }
        if (stStatus.DoneFlag == 1 || stStatus.UpdateRate >= 100) {
            return 0;
        }
        if (stStatus.UpdateRate > iLastRate) {
            iIdle = 0;
            iLastRate = stStatus.UpdateRate;
        } else {
            ++iIdle;
        }
        PollPause(uiEnded);
        if (iIdle > UPDATE_WATCH_IDLE_MAX) {
            return UPDATE_WATCH_TIMEOUT;
        }
    }
}
