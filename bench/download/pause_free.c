/* Benchmark only, preloaded into the updater's download: skips the 1 ms
 * pause after each written chunk and counts the pauses it skipped. The count
 * goes to the file named by BENCH_PAUSES when the process ends. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static unsigned long s_pauses;

int usleep(useconds_t us)
{
    if (us == 1000) {
        __atomic_add_fetch(&s_pauses, 1, __ATOMIC_RELAXED);
        return 0;
    }
    int (*real)(useconds_t) = (int (*)(useconds_t))dlsym(RTLD_NEXT, "usleep");
    return real != NULL ? real(us) : -1;
}

__attribute__((destructor)) static void report(void)
{
    const char *path = getenv("BENCH_PAUSES");
    FILE *fp = path != NULL ? fopen(path, "w") : NULL;
    if (fp != NULL) {
        fprintf(fp, "%lu\n", s_pauses);
        fclose(fp);
    }
}
