// Target dispatch, result report and update record; the link and launch of
// the second stage.
#pragma once

#include "package/update_pipeline.h"

struct UPDATE_PARA_S;

#define UPDATE_RECORD_FILE "/var/runtime/log/update_record.log"

// One pipeline pass per step: "All.bin" for the board's standard set, then
// one per further target bit. 0, or the code of the first step that failed.
int UPDATE_UpdateTargets(UPDATE_JOB_S *pstJob);
// One step: the pipeline's result (0 or a failure code).
int UPDATE_UpdateTarget(UPDATE_JOB_S *pstJob);
void UPDATE_ReportResult(const UPDATE_PARA_S *pstPara);
void UPDATE_WriteRecord(const char *pszImageInnerVer);

// Hard-links szBinName to szLinkName: 0 or -1.
int UPDATE_CreateLink(UPDATE_LINK_S *pstLink);
// Runs the package's updater (/tmp/busybox) on the package in pszDir with
// the words of pszPara and "-loop": 0, or the shell's status.
int UPDATE_Launch(const char *pszDir, const char *pszPara);
