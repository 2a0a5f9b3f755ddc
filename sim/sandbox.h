// Namespaces shared by the device and the test sandbox: entering them,
// sealing the host's mounts, the loopback, names of processes.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sim {

// True in the machine's own user namespace (real root or a plain user).
bool InHostUserNamespace();

// Started without root: a user namespace in which the caller is root, with
// its own uid and gid as the only ids. Returns 0, or -1 (errno set).
int EnterUserNamespace();

// Starts a child in a new user namespace and the `nsFlags` namespaces, all
// owned by that user namespace. Every id of the caller's user namespace
// maps to itself (root stays root, files keep their owners), but the
// child's capabilities reach only what its user namespace owns.
//
// `prepare` runs first, in a helper with the caller's credentials and mount
// namespace that has joined the child's PID and network namespaces (so it
// can mount their /proc and /sys). Then the child gets a mount namespace of
// its own: every mount it inherits is locked, so binds made read-only stay
// read-only and nothing below them can be uncovered. The caller must be in
// a private mount namespace.
//
// Returns the child's pid to the caller and 0 to the child; -1 when the
// namespaces or `prepare` failed (the child is gone then).
pid_t StartSealed(int nsFlags, const std::function<int()> &prepare);

// Brings up the loopback; `alias` (host order, 0 for none) becomes a
// second address on it. Returns 0, or -1.
int LoopbackUp(unsigned alias);

// A /dev of the sandbox's own at `to`: a tmpfs with null, zero, full,
// random, urandom and tty bound from the directory `from` (the host's),
// its own pts instance (and ptmx), shm and the fd links; nothing else of
// the host's devices. Returns 0, or -1 (errno set).
int MountOwnDev(const std::string &from, const std::string &to);

// The mount points strictly below `dir` in this mount namespace, outermost
// first (one per path).
std::vector<std::string> MountPointsBelow(const std::string &dir);

// `lower` (a directory, or /proc/self/fd/N of one) shown read-only at `at`
// through an overlay of its own, `empty` an empty directory. A unix socket
// of the lower layer is another inode there: connect() to it is refused.
// What is mounted below `lower` is not part of it. Returns 0, or -1.
int MountOverlay(const std::string &lower, const std::string &at, const std::string &empty);

// Removes the entry `name` of the directory `dirFd` and everything below
// it, never following a link and never leaving the tree. Returns true when
// it is gone.
bool RemoveBelow(int dirFd, const char *name);

// Clears set-user-ID and set-group-ID bits and file capabilities of every
// file at or below NAME in dirFd, links not followed: what a sandbox leaves
// on the host runs with nobody's rights but its caller's. False when any
// could not be cleared.
bool ClearSetIdBelow(int dirFd, const char *name);

// The command name of a process, "?" when it is gone.
std::string CommOf(pid_t pid);

}  // namespace sim
