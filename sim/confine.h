// Keeps a sandbox from changing the machine it runs on.
#pragma once

namespace sim {

// Refuses the system calls that reach the host from a user namespace of
// its own where a kernel or a capability check might let them through:
// kernel modules, kexec, clock, swap, raw I/O ports, file handles (they
// open any file of a file system by its number). Returns 0, or -1 when the
// filter cannot be loaded.
int Confine();

// Hides /proc files that act on the whole machine (sysrq-trigger, kcore,
// kmsg, timer_list) below the procfs mounted at procDir.
void MaskProc(const char *procDir);

}  // namespace sim
