// Process entry, applet table, run status and the update run.
#pragma once

#include <pthread.h>

struct UPDATE_STATUS_S {
    int ErrCode;    // 0 while no failure is known, else the code that ends the run
    int UpdateRate; // 0 to 100; "failed" (101) is never stored here
    int DoneFlag;   // 1 when a check-only run has finished successfully
};

extern UPDATE_STATUS_S g_stUpdateStatus;
extern pthread_mutex_t g_stUpdateMutex;

typedef int (*UPDATE_APPLET_FN)(int argc, char **argv);

struct APPLET_S {
    const char *pszName;
    UPDATE_APPLET_FN pfnEntry;
};

int UPDATE_Main(int argc, char **argv);
UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName);
// The update command line as a whole (the run of an update request).
int UPDATE_Run(int argc, char **argv);
