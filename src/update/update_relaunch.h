// The second stage: the package's second name across a relaunch, and the
// launch of the updater the package carries.
#pragma once

#include "package/update_pipeline.h"

// Hard-links szBinName to szLinkName: 0 or -1.
int UPDATE_CreateLink(UPDATE_LINK_S *pstLink);
// Runs the package's updater (/tmp/busybox) on the package in pszDir with
// the words of pszPara and "-loop": 0, or the shell's status.
int UPDATE_Launch(const char *pszDir, const char *pszPara);
