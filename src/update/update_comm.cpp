#include "update/update_comm.h"

// Placeholders until the dispatch and the relaunch are built.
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

int UPDATE_CreateLink(UPDATE_LINK_S *pstLink)
{
    (void)pstLink;
    return -1;
}

int UPDATE_Launch(const char *pszDir, const char *pszPara)
{
    (void)pszDir;
    (void)pszPara;
    return -1;
}
