/*
 * Formats event lines and appends them to a log by raw system calls. Append takes the process name
 * from Comm, which caches what ReadComm finds, and opens and closes the log for each record. A log
 * that cannot be opened loses the record silently.
 */
#include "emu_record.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "emu_raw.h"

namespace sim {

namespace {

void ReadComm(char *out, size_t cap)
{
    int fd = RawOpen("/proc/self/comm", O_RDONLY);
    ssize_t n = fd >= 0 ? RawPread(fd, out, cap - 1, 0) : -1;
    if (fd >= 0) {
        RawClose(fd);
    }
    if (n <= 0) {
        n = 1;
        out[0] = '?';
    }
    out[n] = '\0';
    // Drops the kernel's trailing newline and replaces spaces, so the name stays a single field.
    for (char *p = out; *p != '\0'; ++p) {
        if (*p == '\n') {
            *p = '\0';
            break;
        }
        if (*p == ' ') {
            *p = '_';
        }
    }
}

// The command name, read once per process (records are written per page).
void Comm(char *out, size_t cap)
{
    static pid_t cachedPid;
    static char cached[32];
    // Comparing process ids makes a forked child read its own name again. The id is stored after
    // the name, so a match means the name is complete.
    pid_t pid = getpid();
    if (__atomic_load_n(&cachedPid, __ATOMIC_ACQUIRE) == pid) {
        snprintf(out, cap, "%s", cached);
        return;
    }
    ReadComm(cached, sizeof(cached));
    __atomic_store_n(&cachedPid, pid, __ATOMIC_RELEASE);
    snprintf(out, cap, "%s", cached);
}

}  // namespace

void Append(const char *path, const char *fmt, ...)
{
    char comm[32];
    Comm(comm, sizeof(comm));
    char line[768];
    int n = snprintf(line, sizeof(line), "%d %s ", static_cast<int>(getpid()), comm);
    va_list ap;
    va_start(ap, fmt);
    int m = vsnprintf(line + n, sizeof(line) - static_cast<size_t>(n), fmt, ap);
    va_end(ap);
    size_t len = static_cast<size_t>(n) + static_cast<size_t>(m);
    // vsnprintf returns the untruncated length, so 900 is cut to 766, leaving space for the
    // newline.
    if (len > sizeof(line) - 2) {
        len = sizeof(line) - 2;
    }
    line[len++] = '\n';
    int fd = RawOpen(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
    if (fd >= 0) {
        RawWrite(fd, line, len);
        RawClose(fd);
    }
}

const char *ErrName(int e)
{
    switch (e) {
    case 0: return "ok";
    case EIO: return "EIO";
    case EINVAL: return "EINVAL";
    case EROFS: return "EROFS";
    case ENOSPC: return "ENOSPC";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "error";
    }
}

}  // namespace sim
