#include "update/update_worker.h"

#include "base/update_log.h"
#include "update/update_watch.h"

// Package updates arrive with the worker; until then a normal run ends as a
// failed one, so that the device is never left waiting.
void *UPDATE_LoadUpdate(void *pArg)
{
    (void)pArg;
    UPDATE_LOGONLY("UPDATE_LoadUpdate\n");
    UPDATE_REPORT("package updates are not built yet, only debug mode (-d) updates.\n");
    UPDATE_SetFail(-1);
    return nullptr;
}
