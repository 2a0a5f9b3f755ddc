#include "update/update_relaunch.h"

// Placeholders until the relaunch is built.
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
