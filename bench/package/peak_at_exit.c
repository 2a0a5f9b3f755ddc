/* Preload of the whole-update benchmark: when a process exits, appends its
 * kernel-kept peak to the file named by $BENCH_PEAK_FILE, in peak_rss's form:
 *   PID HWM_KIB RSS_KIB ANON_KIB FILE_KIB SHMEM_KIB EXE ARGV...
 * (the split is the one at exit). A sampler misses processes that live a few
 * milliseconds, or run while the CPUs are busy; this does not, but sees only
 * processes that end through exit(). */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static long field(const char *status, const char *name)
{
    const char *p = strstr(status, name);
    return p ? atol(p + strlen(name)) : -1;
}

static size_t read_text(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    ssize_t n = fd >= 0 ? read(fd, buf, size - 1) : -1;
    if (fd >= 0) {
        close(fd);
    }
    buf[n > 0 ? n : 0] = '\0';
    return n > 0 ? (size_t)n : 0;
}

__attribute__((destructor)) static void note_peak(void)
{
    const char *out = getenv("BENCH_PEAK_FILE");
    if (out == NULL || *out == '\0') {
        return;
    }
    char status[4096], argv[200], exe[128], line[512];
    read_text("/proc/self/status", status, sizeof(status));
    size_t n = read_text("/proc/self/cmdline", argv, sizeof(argv));
    for (size_t i = 0; i < n; i++) {
        argv[i] = argv[i] == '\0' ? ' ' : argv[i];
    }
    ssize_t e = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    exe[e > 0 ? e : 0] = '\0';
    int len = snprintf(line, sizeof(line), "%d %ld %ld %ld %ld %ld %s %s\n", (int)getpid(), field(status, "VmHWM:"),
                       field(status, "VmRSS:"), field(status, "RssAnon:"), field(status, "RssFile:"),
                       field(status, "RssShmem:"), exe[0] ? exe : "-", argv);
    int fd = open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && len > 0) {
        /* One write: lines of processes ending together stay whole. */
        ssize_t w = write(fd, line, (size_t)len < sizeof(line) ? (size_t)len : sizeof(line) - 1);
        (void)w;
    }
    if (fd >= 0) {
        close(fd);
    }
}
