// The worker thread, the main thread's watch over it, and failure recording.
#pragma once

#include "base/update_status.h"

typedef void *(*UPDATE_THREAD_FN)(void *pArg);

// Polls of one second without a rising rate after which the run gives up.
#define UPDATE_WATCH_IDLE_MAX 600
#define UPDATE_WATCH_TIMEOUT (-10)

// Starts pfnThread(pArg) as a detached thread: 0, or -1.
int UPDATE_StartThread(UPDATE_THREAD_FN pfnThread, void *pArg);
// Waits for the end of the worker: 0, its failure code, or -10.
int UPDATE_Watch(void);
// Waits until every thread started by UPDATE_StartThread has returned, at most
// iSeconds. 0 when they all have, -1 when one is still running.
int UPDATE_WaitThreads(int iSeconds);
