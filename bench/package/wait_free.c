/* Benchmark only, preloaded into the updater and everything it starts: a
 * sleep() of whole seconds (the tool copy's, the service stop's) returns at
 * once. The seconds skipped are appended to the file named by BENCH_WAITS
 * when the process ends ("PID SECONDS"), so the run's waits are known. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long s_seconds;

unsigned int sleep(unsigned int seconds)
{
    __atomic_add_fetch(&s_seconds, seconds, __ATOMIC_RELAXED);
    return 0;
}

__attribute__((destructor)) static void report(void)
{
    const char *path = getenv("BENCH_WAITS");
    if (path == NULL || *path == '\0' || s_seconds == 0) {
        return;
    }
    char line[64];
    int len = snprintf(line, sizeof(line), "%d %lu\n", (int)getpid(), s_seconds);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)len);
        (void)w;
        close(fd);
    }
}
