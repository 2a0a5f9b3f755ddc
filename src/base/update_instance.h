// The one update that may run on a board at a time.
#pragma once

#define UPDATE_LOCK_FILE "/tmp/update.lock"

// Takes the run lock, a record lock on UPDATE_LOCK_FILE held until the
// process ends. The lock belongs to the process and stays through an exec,
// so a run takes it before it relocates and finds it its own afterwards.
// 1: this process holds it; 0: another process does; -1: it cannot be set
// up (the caller falls back to counting processes).
int UPDATE_LockInstance(void);
