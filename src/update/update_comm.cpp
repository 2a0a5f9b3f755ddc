#include "update/update_comm.h"

// Placeholders until the dispatch is built.
int UPDATE_UpdateTargets(UPDATE_JOB_S *pstJob)
{
    (void)pstJob;
    return -1;
}

int UPDATE_UpdateTarget(UPDATE_JOB_S *pstJob)
{
    (void)pstJob;
    return -1;
}

void UPDATE_ReportResult(const UPDATE_PARA_S *pstPara)
{
    (void)pstPara;
}

void UPDATE_WriteRecord(const char *pszImageInnerVer)
{
    (void)pszImageInnerVer;
}
