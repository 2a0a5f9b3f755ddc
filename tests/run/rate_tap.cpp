// Preload of the scenarios and the update benchmark: appends every value a
// program writes to the progress file to /tmp/rates, with the wall-clock time
// in milliseconds ("VALUE MS"), because the file itself only keeps the last.
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr const char *kRateFile = "/tmp/update_rate.log";
constexpr int kMaxFd = 1024;
// Indexed by descriptor: Note sets an entry on open and clears it on close; descriptors of 1024
// and above are not tracked.
volatile bool g_abRate[kMaxFd];

using OpenFn = int (*)(const char *, int, ...);
using WriteFn = ssize_t (*)(int, const void *, size_t);
using CloseFn = int (*)(int);

// RTLD_NEXT finds the definition after this library in search order, so the wrappers below reach
// the real function instead of calling themselves.
template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

void Note(int fd, const char *path)
{
    if (fd >= 0 && fd < kMaxFd) {
        g_abRate[fd] = path != nullptr && strcmp(path, kRateFile) == 0;
    }
}

// The mode is read only with O_CREAT, since callers otherwise need not pass one; it is fetched as
// int because variadic arguments are promoted.
int OpenVia(OpenFn real, const char *path, int flags, va_list ap)
{
    mode_t mode = (flags & O_CREAT) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
    int fd = real(path, flags, mode);
    Note(fd, path);
    return fd;
}

} // namespace

extern "C" {

int open(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    static OpenFn real = Next<OpenFn>("open");
    int fd = OpenVia(real, path, flags, ap);
    va_end(ap);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    static OpenFn real = Next<OpenFn>("open64");
    int fd = OpenVia(real, path, flags, ap);
    va_end(ap);
    return fd;
}

ssize_t write(int fd, const void *buf, size_t n)
{
    static WriteFn real = Next<WriteFn>("write");
    ssize_t done = real(fd, buf, n);
    // Only bytes the real write accepted are recorded; a failed or empty write leaves no line.
    if (fd >= 0 && fd < kMaxFd && g_abRate[fd] && done > 0) {
        static OpenFn realOpen = Next<OpenFn>("open");
        int log = realOpen("/tmp/rates", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log >= 0) {
            char line[64];
            // At most 16 bytes of the value are kept, leaving 48 of the 64 for the space, time and
            // newline.
            size_t len = static_cast<size_t>(done) < 16 ? static_cast<size_t>(done) : 16;
            memcpy(line, buf, len);
            struct timespec ts {};
            clock_gettime(CLOCK_REALTIME, &ts);
            // For example, 12 s and 345678901 ns give 12000 + 345 = 12345.
            const long long ms = static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
            len += static_cast<size_t>(snprintf(line + len, sizeof(line) - len, " %lld\n", ms));
            (void)real(log, line, len);
            static CloseFn realClose = Next<CloseFn>("close");
            realClose(log);
        }
    }
    return done;
}

int close(int fd)
{
    static CloseFn real = Next<CloseFn>("close");
    // Cleared before the real close, because another thread may get the same number from open as
    // soon as it is free.
    Note(fd, nullptr);
    return real(fd);
}

} // extern "C"
