// Whether this process runs inside update-nsrun, whose process 1 is our own
// init: the updater's routines signal process 1 and run shell commands, so
// test programs refuse to start anywhere else.
#pragma once

#include <cstdlib>
#include <cstring>
#include <unistd.h>

inline bool UpdateInSandbox()
{
    char exe[512] = {};
    ssize_t n = readlink("/proc/1/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return false;
    }
    const char *base = strrchr(exe, '/');
    base = base != nullptr ? base + 1 : exe;
    const char *flag = getenv("UPDATE_SANDBOX");
    return strcmp(base, "update-nsrun") == 0 && flag != nullptr && getpid() != 1;
}
