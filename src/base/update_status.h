// The run status shared by the update run, the worker, the download and the
// pipeline, and the progress file it is published through.
#pragma once

#include <pthread.h>

struct UPDATE_STATUS_S {
    int ErrCode;    // 0 while no failure is known, else the code that ends the run
    int UpdateRate; // 0 to 100; "failed" (101) is never stored here
    int DoneFlag;   // 1 when a check-only run has finished successfully
};

extern UPDATE_STATUS_S g_stUpdateStatus;
extern pthread_mutex_t g_stUpdateMutex;

#define UPDATE_RATE_FILE "/tmp/update_rate.log"
#define UPDATE_RATE_FAILED 101

// Writes uiRate as decimal text over the progress file; a file that cannot be
// created is logged and otherwise ignored (observers only).
void UPDATE_WriteRateFile(unsigned int uiRate);

// Records that the worker gives up with iCode (0 keeps the general -1).
void UPDATE_SetFail(int iCode);
