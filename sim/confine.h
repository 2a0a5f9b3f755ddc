// Keeps a sandbox from changing the machine it runs on.
#pragma once

namespace sim {

// Drops the capabilities that reach the host (when not already inside a
// user namespace, where they are the namespace's own) and refuses the system
// calls that still could: kernel modules, kexec, clock, swap, raw I/O ports,
// file handles (they open any file of a file system by its number).
// Returns 0, or -1 when the filter cannot be loaded.
int Confine(bool inUserNamespace);

// Hides /proc files that act on the whole machine (sysrq-trigger, kcore,
// kmsg, timer_list) below the procfs mounted at procDir.
void MaskProc(const char *procDir);

}  // namespace sim
