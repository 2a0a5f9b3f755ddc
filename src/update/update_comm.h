// Target dispatch, result report and update record.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/update_pipeline.h"

struct UPDATE_PARA_S;

#define UPDATE_RECORD_FILE "/var/runtime/log/update_record.log"

// One pipeline pass per step: "All.bin" for the board's standard set, then
// one per further target bit. 0, or the code of the first step that failed.
int UPDATE_UpdateTargets(UPDATE_JOB_S *pstJob);
// Appends the target word of every step UPDATE_UpdateTargets cuts from
// ulType, in step order, so that one relaunch can carry all of them.
void UPDATE_AppendStepTargets(uint32_t ulType, char *pszText, size_t nSize);
// The sub-image checks of every step UPDATE_UpdateTargets would cut from the
// request, made before any step runs: 0, or -1 at the first step one of
// whose sub-images is absent or not inside the package (reported).
// pszUbootRev as for UPDATE_CheckPassEntries.
int UPDATE_CheckTargets(UPDATE_JOB_S *pstJob, const char *pszUbootRev = nullptr);
// One step: the pipeline's result (0 or a failure code).
int UPDATE_UpdateTarget(UPDATE_JOB_S *pstJob);
void UPDATE_ReportResult(const UPDATE_PARA_S *pstPara);
void UPDATE_WriteRecord(const char *pszImageInnerVer);
