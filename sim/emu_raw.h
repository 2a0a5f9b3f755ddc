// Raw system calls for the board emulation. Inside the preload the C
// library's entry points are our own wrappers: the emulation must not call
// back into them, and a descriptor it opens must never reach a program.
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

namespace sim {

inline int RawOpen(const char *path, int flags, mode_t mode = 0)
{
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, path, flags | O_CLOEXEC, mode));
}
inline void RawClose(int fd) { syscall(SYS_close, fd); }
inline ssize_t RawWrite(int fd, const void *b, size_t n) { return syscall(SYS_write, fd, b, n); }
inline ssize_t RawPread(int fd, void *b, size_t n, off_t o) { return syscall(SYS_pread64, fd, b, n, o); }
inline ssize_t RawPwrite(int fd, const void *b, size_t n, off_t o) { return syscall(SYS_pwrite64, fd, b, n, o); }
inline off_t RawLseek(int fd, off_t o, int w) { return static_cast<off_t>(syscall(SYS_lseek, fd, o, w)); }
inline int RawFstat(int fd, struct stat *st) { return static_cast<int>(syscall(SYS_fstat, fd, st)); }
inline int RawStat(const char *p, struct stat *st)
{
    return static_cast<int>(syscall(SYS_newfstatat, AT_FDCWD, p, st, 0));
}
inline ssize_t RawReadlink(const char *p, char *b, size_t n) { return syscall(SYS_readlinkat, AT_FDCWD, p, b, n); }

}  // namespace sim
