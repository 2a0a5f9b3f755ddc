// Where a test program may run: the updater's routines signal process 1,
// kill daemons by name, bind-mount over /bin and /lib and run shell
// commands, so test programs refuse to start outside a namespace of ours
// whose process 1 is our own.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Whether process 1 is the program pszInit and the environment carries
// pszFlag, in a process other than process 1 itself.
inline bool UpdateUnderInit(const char *pszInit, const char *pszFlag)
{
    char exe[512] = {};
    ssize_t n = readlink("/proc/1/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        return false;
    }
    const char *base = strrchr(exe, '/');
    base = base != nullptr ? base + 1 : exe;
    return strcmp(base, pszInit) == 0 && getenv(pszFlag) != nullptr && getpid() != 1;
}

// Inside update-nsrun, the sandbox the tests run in.
inline bool UpdateInSandbox()
{
    return UpdateUnderInit("update-nsrun", "UPDATE_SANDBOX");
}

// Inside the simulated device, where the tests' drivers run.
inline bool UpdateInDevice()
{
    return UpdateUnderInit("update-device", "UPDATE_DEVICE");
}

// On the emulated board, a virtual machine of its own: its kernel carries
// the board's flash module and its init the scenario.
inline bool UpdateOnEmulatedBoard()
{
    return access("/sys/module/boardsim", F_OK) == 0 && access("/scenario/vm.conf", F_OK) == 0;
}

// For the drivers and probes the tests start: ends the process at once
// anywhere but in the sandbox, the device or the emulated board.
inline void UpdateRequireConfined(const char *pszProg)
{
    if (!UpdateInSandbox() && !UpdateInDevice() && !UpdateOnEmulatedBoard()) {
        fprintf(stderr, "%s: refusing to run: not inside the simulated device, the update sandbox or the emulated board\n",
                pszProg);
        exit(1);
    }
}
