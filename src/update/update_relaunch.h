// The second stage: the package's second name across a relaunch, and the
// launch of the updater the package carries.
#pragma once

#include <cstddef>

#include "package/update_pipeline.h"

#define UPDATE_LAUNCH_CMD_SIZE 512

// Hard-links szBinName to szLinkName: 0 or -1.
int UPDATE_CreateLink(UPDATE_LINK_S *pstLink);
// Runs the package's updater (/tmp/busybox) on the package in pszDir with
// the words of pszPara and "-loop": 0, or the shell's status; -1 when the
// line would not fit its 512 bytes.
int UPDATE_Launch(const char *pszDir, const char *pszPara);
// The launch line, the directory and every word of pszPara one shell word
// each. 0, or -1 (reported, pszCmd emptied) when it does not fit nSize.
int UPDATE_FormatLaunchCmd(const char *pszDir, const char *pszPara, char *pszCmd, size_t nSize);
