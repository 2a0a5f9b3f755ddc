/* Benchmark only, preloaded into the updater and everything it starts: a
 * sleep() of whole seconds off the main thread (the tool copy's and the
 * service stop's, in the worker) returns at once; the main thread's (the
 * watch's polls where it sleeps) are left alone. The seconds skipped are
 * appended to the file named by BENCH_WAITS when the process ends
 * ("PID SECONDS"), so the run's waits are known. With BENCH_WAITS_KEEP=1
 * the sleeps are kept, and the seconds they really took are told: a run less
 * its sleep, with whatever works during the sleep still hidden behind it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

static unsigned long long s_nanos;

static unsigned long long now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (unsigned long long)t.tv_sec * 1000000000ULL + (unsigned long long)t.tv_nsec;
}

unsigned int sleep(unsigned int seconds)
{
    unsigned int (*real)(unsigned int) = (unsigned int (*)(unsigned int))dlsym(RTLD_NEXT, "sleep");
    if (gettid() == getpid()) {
        return real != NULL ? real(seconds) : seconds;
    }
    const char *keep = getenv("BENCH_WAITS_KEEP");
    if (keep == NULL || *keep != '1' || real == NULL) {
        __atomic_add_fetch(&s_nanos, (unsigned long long)seconds * 1000000000ULL, __ATOMIC_RELAXED);
        return 0;
    }
    unsigned long long t0 = now_ns();
    unsigned int left = real(seconds);
    __atomic_add_fetch(&s_nanos, now_ns() - t0, __ATOMIC_RELAXED);
    return left;
}

__attribute__((destructor)) static void report(void)
{
    const char *path = getenv("BENCH_WAITS");
    if (path == NULL || *path == '\0' || s_nanos == 0) {
        return;
    }
    char line[64];
    int len = snprintf(line, sizeof(line), "%d %.6f\n", (int)getpid(), (double)s_nanos / 1e9);
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)len);
        (void)w;
        close(fd);
    }
}
