// The update worker: body of the thread that carries out a package update.
#pragma once

// Takes the request (UPDATE_PARA_S *); its outcome is the run status.
void *UPDATE_LoadUpdate(void *pArg);
