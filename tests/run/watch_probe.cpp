// Runs the watch over a test thread and prints its result and how long it
// watched. Meant to run under a time-scaling preload, so that the watch's
// minutes of one-second polls pass in a moment.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>

#include "update/update.h"
#include "update/update_watch.h"
#include "acquire/update_download.h"
#include "in_sandbox.h"

namespace {

// The rate stays at 20, as in a first stage whose second stage hangs.
void *StaysPut(void *)
{
    UPDATE_SetRate(20);
    sleep(3000);
    return nullptr;
}

// Rises a little every 500 s: never 600 polls without progress.
void *RisesSlowly(void *)
{
    for (unsigned int rate : {20u, 40u, 60u, 80u}) {
        UPDATE_SetRate(rate);
        sleep(500);
    }
    UPDATE_SetRate(100);
    return nullptr;
}

// Rises once, then stays: the count starts again from the rise.
void *RisesThenStays(void *)
{
    UPDATE_SetRate(20);
    sleep(400);
    UPDATE_SetRate(21);
    sleep(3000);
    return nullptr;
}

// Returns at once without an outcome: the thread's end wakes the watch,
// which must still poll once a second until it gives up.
void *ReturnsUndecided(void *)
{
    UPDATE_SetRate(20);
    return nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    UpdateRequireConfined("watch_probe");
    struct {
        const char *pszName;
        UPDATE_THREAD_FN pfn;
    } const scenarios[] = {{"stays", StaysPut}, {"rises", RisesSlowly}, {"rises-then-stays", RisesThenStays},
                     {"returns-undecided", ReturnsUndecided}};
    for (const auto &s : scenarios) {
        if (argc == 2 && strcmp(argv[1], s.pszName) == 0) {
            struct timespec a {}, b {};
            clock_gettime(CLOCK_MONOTONIC, &a);
            if (UPDATE_StartThread(s.pfn, nullptr) != 0) {
                return 2;
            }
            int ret = UPDATE_Watch();
            clock_gettime(CLOCK_MONOTONIC, &b);
            printf("result %d after %ld s\n", ret, static_cast<long>(b.tv_sec - a.tv_sec));
            return 0;
        }
    }
    fprintf(stderr, "usage: watch_probe stays|rises|rises-then-stays|returns-undecided\n");
    return 2;
}
