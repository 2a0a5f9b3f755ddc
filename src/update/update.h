// Process entry, applet table and the update run.
#pragma once

#include "base/update_status.h"

typedef int (*UPDATE_APPLET_FN)(int argc, char **argv);

struct APPLET_S {
    const char *pszName;
    UPDATE_APPLET_FN pfnEntry;
};

int UPDATE_Main(int argc, char **argv);
UPDATE_APPLET_FN UPDATE_FindApplet(const char *pszName);
// The update command line as a whole (the run of an update request).
int UPDATE_Run(int argc, char **argv);
