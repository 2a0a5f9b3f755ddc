// The one update that may run on a board at a time.
#pragma once

#define UPDATE_LOCK_FILE "/tmp/update.lock"

// Takes the run lock: flock on UPDATE_LOCK_FILE through a close-on-exec
// descriptor that stays open until the process ends, so that no crash leaves
// it taken. The package's updater finds the descriptor its first stage handed
// it and holds the lock through it, also after that first stage is gone.
// 1: this process holds it; 0: another update does; -1: it cannot be set up
// (no lock file of this user's own in /tmp).
int UPDATE_LockInstance(void);
// The descriptor this process holds the lock through, or -1. It is handed on
// only across the relocation's exec and to the package's updater.
int UPDATE_InstanceFd(void);
// Before anything of a start changes the board: 0 when it may go on, -1
// ("Update is running, please wait." printed) when another update runs.
// Where the lock cannot be had, processes named as pszArg0 are counted.
int UPDATE_ClaimInstance(const char *pszArg0);
