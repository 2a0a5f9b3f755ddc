/* Benchmark only, preloaded into the updater and everything it starts: a
 * sleep() of whole seconds off the main thread (the tool copy's and the
 * service stop's, in the worker) returns at once; the main thread's (the
 * watch's polls where it sleeps) are left alone. The seconds skipped are
 * appended to the file named by BENCH_WAITS when the process ends
 * ("PID SECONDS"), so the run's waits are known. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long s_seconds;

unsigned int sleep(unsigned int seconds)
{
    if (gettid() != getpid()) {
        __atomic_add_fetch(&s_seconds, seconds, __ATOMIC_RELAXED);
        return 0;
    }
    unsigned int (*real)(unsigned int) = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
    return real != NULL ? real(seconds) : seconds;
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
