#include "package/update_pipeline.h"

// Placeholder until the pipeline is built.
int UPDATE_ProcessPackage(UPDATE_JOB_S *pstJob, UPDATE_LINK_S *pstLink)
{
    (void)pstJob;
    (void)pstLink;
    return -1;
}
