// Keeps a sandbox from changing the machine it runs on.
#pragma once

namespace sim {

// Refuses the system calls that reach the host from a user namespace of
// its own where a kernel or a capability check might let them through:
// kernel modules, kexec, clock, swap, raw I/O ports, file handles (they
// open any file of a file system by its number), keys, set-ID modes and
// file capabilities; gives the caller a session keyring of its own.
// bSetGid lets set-group-ID modes through (for a sandbox whose keeper
// clears them from what the run leaves). Returns 0, or -1 when the filter
// cannot be loaded.
int Confine(bool bSetGid = false);

// openat2 as well, whose mode (set-ID bits) the filter cannot see: for
// what runs inside; the device's init resolves paths below the board
// directory with it. Returns 0, or -1.
int ConfineOpens();

// Hides /proc files that act on the whole machine (sysrq-trigger, kcore,
// kmsg, timer_list) or list the host's keys below the procfs mounted at
// procDir.
void MaskProc(const char *procDir);

}  // namespace sim
