// The open family, stdio and directories: a flash node opens as a
// descriptor on its placeholder, a vendor proc file on the board's copy.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "emu_libc.h"
#include "emu_paths.h"
#include "emu_raw.h"

using namespace sim;

namespace {

// Opens the backing path with a direct system call, since calling open here would re-enter the
// wrapper. Returns a descriptor, or -1 with errno set.
int OpenTarget(const Target &t, int flags, mode_t mode)
{
    if (t.kind == K_FLASH || t.kind == K_HAL) {
        // The placeholder stands for a device node, so asking for a directory fails as it would on
        // the device.
        if ((flags & O_DIRECTORY) != 0) {
            errno = ENOTDIR;
            return -1;
        }
        // The requested access mode is dropped and the placeholder is opened read-only. Of the
        // caller's flags only O_CLOEXEC and O_NONBLOCK survive, so O_TRUNC or O_CREAT cannot alter
        // the placeholder.
        int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, t.backing, O_RDONLY | (flags & (O_CLOEXEC | O_NONBLOCK))));
        return fd;
    }
    // Vendor proc files exist or not; nobody creates them.
    return static_cast<int>(syscall(SYS_openat, AT_FDCWD, t.backing, flags & ~(O_CREAT | O_EXCL | O_TRUNC), mode));
}

// The handled flag is separate from the result because -1 is ambiguous: it can mean a board path
// that failed to open or a path that is not the board's.
int OpenCommon(int dirfd, const char *path, int flags, mode_t mode, bool *handled)
{
    Target t {};
    *handled = Classify(dirfd, path, &t);
    return *handled ? OpenTarget(t, flags, mode) : -1;
}

mode_t ModeArg(int flags, va_list ap)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

}  // namespace

// Once a path is the board's, its result is final: a failed open returns -1 and is not retried on
// the real path. For other paths the real function is always given a mode, which is 0 when ModeArg
// finds no creating flag.
#define OPEN_WRAPPER(name)                                          \
    extern "C" int name(const char *path, int flags, ...)           \
    {                                                               \
        va_list ap;                                                 \
        va_start(ap, flags);                                        \
        mode_t mode = ModeArg(flags, ap);                           \
        va_end(ap);                                                 \
        bool handled = false;                                       \
        int fd = OpenCommon(AT_FDCWD, path, flags, mode, &handled); \
        if (handled) {                                              \
            return fd;                                              \
        }                                                           \
        REAL(name);                                                 \
        return real_##name(path, flags, mode);                      \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                            \
    extern "C" int name(int dirfd, const char *path, int flags, ...)    \
    {                                                                   \
        va_list ap;                                                     \
        va_start(ap, flags);                                            \
        mode_t mode = ModeArg(flags, ap);                               \
        va_end(ap);                                                     \
        bool handled = false;                                           \
        int fd = OpenCommon(dirfd, path, flags, mode, &handled);        \
        if (handled) {                                                  \
            return fd;                                                  \
        }                                                               \
        REAL(name);                                                     \
        return real_##name(dirfd, path, flags, mode);                   \
    }

OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

extern "C" int __open_2(const char *path, int flags)
{
    // Fortified builds call these entry points when open has no mode argument; forwarding keeps
    // them under the same path handling.
    return open(path, flags);
}
extern "C" int __open64_2(const char *path, int flags)
{
    return open(path, flags);
}
extern "C" int __openat_2(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags);
}
extern "C" int __openat64_2(int dirfd, const char *path, int flags)
{
    return openat(dirfd, path, flags);
}
extern "C" int creat(const char *path, mode_t mode)
{
    // Going through open means a board path loses the create and truncate flags in OpenTarget,
    // while an ordinary file keeps them.
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}
extern "C" int creat64(const char *path, mode_t mode)
{
    return open(path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

// ---- stdio on flash nodes: libc's internal write would bypass the wrappers

extern "C" ssize_t read(int fd, void *buf, size_t n);
extern "C" ssize_t write(int fd, const void *buf, size_t n);

namespace {

// State behind a stream from StreamOnNode. It is allocated with malloc and belongs to the stream,
// whose close callback frees it and closes the descriptor.
struct Cookie {
    int fd;
    // The flash node number, or negative for a descriptor without one.
    int node;
};

// node < 0: a vendor proc file, whose writes must pass the write wrapper.
ssize_t CookieRead(void *c, char *buf, size_t n)
{
    auto *k = static_cast<Cookie *>(c);
    return k->node >= 0 ? FdRead(k->fd, k->node, buf, n) : read(k->fd, buf, n);
}
ssize_t CookieWrite(void *c, const char *buf, size_t n)
{
    auto *k = static_cast<Cookie *>(c);
    ssize_t r = k->node >= 0 ? FdWrite(k->fd, k->node, buf, n) : write(k->fd, buf, n);
    // A fopencookie write callback must report an error as 0, not as a negative count.
    return r < 0 ? 0 : r;
}
// On success the new absolute offset is written back through pos, as stdio expects; on failure pos
// is left alone.
int CookieSeek(void *c, off64_t *pos, int whence)
{
    auto *k = static_cast<Cookie *>(c);
    off_t r = k->node >= 0 ? FdSeek(k->fd, k->node, *pos, whence) : RawLseek(k->fd, *pos, whence);
    if (r < 0) {
        return -1;
    }
    *pos = r;
    return 0;
}
int CookieClose(void *c)
{
    auto *k = static_cast<Cookie *>(c);
    RawClose(k->fd);
    free(k);
    return 0;
}

// Takes ownership of fd. Both failure paths close it, so FopenTarget needs no cleanup of its own.
FILE *StreamOnNode(int fd, int node, const char *mode)
{
    auto *k = static_cast<Cookie *>(malloc(sizeof(Cookie)));
    if (k == nullptr) {
        RawClose(fd);
        errno = ENOMEM;
        return nullptr;
    }
    k->fd = fd;
    k->node = node;
    cookie_io_functions_t io {CookieRead, CookieWrite, CookieSeek, CookieClose};
    FILE *f = fopencookie(k, mode, io);
    if (f == nullptr) {
        // No stream exists to run the close callback, so the cookie and descriptor are released
        // here.
        CookieClose(k);
    }
    return f;
}

// For example "a+e" starts as O_WRONLY | O_CREAT | O_APPEND, the plus turns O_WRONLY into O_RDWR,
// and the e adds O_CLOEXEC.
int FlagsOfMode(const char *mode)
{
    int f = mode[0] == 'r' ? O_RDONLY : O_WRONLY | O_CREAT | (mode[0] == 'a' ? O_APPEND : O_TRUNC);
    if (strchr(mode, '+') != nullptr) {
        // O_WRONLY has to be cleared first, because the access mode is a small number and not a
        // set of independent bits.
        f = (f & ~O_WRONLY) | O_RDWR;
    }
    if (strchr(mode, 'e') != nullptr) {
        f |= O_CLOEXEC;
    }
    return f;
}

FILE *FopenTarget(const Target &t, const char *mode)
{
    int fd = OpenTarget(t, FlagsOfMode(mode), 0666);
    if (fd < 0) {
        return nullptr;
    }
    // Only flash nodes use the node-aware callbacks; K_HAL and K_PROC streams get -1 and use plain
    // reads and writes on the descriptor.
    return StreamOnNode(fd, t.kind == K_FLASH ? t.node : -1, mode);
}

}  // namespace

// Classification happens before the real function is looked up, so a board path never reaches the
// C library's own fopen.
#define FOPEN_WRAPPER(name)                                        \
    extern "C" FILE *name(const char *path, const char *mode)      \
    {                                                              \
        Target t {};                                               \
        if (Classify(AT_FDCWD, path, &t)) {                        \
            return FopenTarget(t, mode);                           \
        }                                                          \
        REAL(name);                                                \
        return real_##name(path, mode);                            \
    }

FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

extern "C" FILE *fdopen(int fd, const char *mode) noexcept
{
    int node = 0;
    // A descriptor says nothing about the path it came from, so the node is found from the
    // descriptor itself. Anything but a flash node gets an ordinary stream.
    if (KindOfFd(fd, &node) == K_FLASH) {
        return StreamOnNode(fd, node, mode);
    }
    REAL(fdopen);
    return real_fdopen(fd, mode);
}

extern "C" DIR *opendir(const char *path)
{
    Target t {};
    REAL(opendir);
    // Only vendor proc directories are redirected. For a device node the original path goes to the
    // real function.
    if (Classify(AT_FDCWD, path, &t) && t.kind == K_PROC) {
        return real_opendir(t.backing);
    }
    return real_opendir(path);
}

