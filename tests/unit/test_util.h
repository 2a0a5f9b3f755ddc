// Small helpers shared by the unit tests.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/wait.h>

#include "test_files.h"

// The armhf tests run under user-mode emulation, which hands neither
// seccomp filters nor MTD ioctls to the kernel: tests that need them leave
// those checks to the native builds and the emulated board.
#define UPDATE_SKIP_UNDER_USER_EMULATION(what)                                                                   \
    if (getenv("UPDATE_USER_EMULATION") != nullptr)                                                               \
    GTEST_SKIP() << what << " not available under user-mode emulation"

// What the kernel says to an ioctl the device does not know, as a message
// text. User-mode emulation answers ioctls it does not know itself, with
// ENOSYS, before the kernel sees them.
inline std::string UnknownIoctlText(std::string text)
{
    const std::string kernel = "Inappropriate ioctl for device";
    size_t at = text.find(kernel);
    if (getenv("UPDATE_USER_EMULATION") != nullptr && at != std::string::npos) {
        text.replace(at, kernel.size(), "Function not implemented");
    }
    return text;
}

struct CmdResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
};

// Runs a shell command, capturing its standard output.
inline CmdResult RunCmd(const std::string &cmd)
{
    CmdResult r;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Runs fn in a forked child and returns the text it gives back (through a
// pipe), so that a test can change mounts, root or process state freely.
std::string RunInChild(const std::function<std::string()> &fn);

struct BOARD_PROFILE_S;
// The profile of board id in the static table, or nullptr.
BOARD_PROFILE_S *TestProfile(int id);

// Runs fn in a child with its own mount namespace in which /proc is a
// tmpfs holding the given files; returns what fn wrote to its pipe.
std::string WithFakeProc(const std::vector<std::pair<std::string, std::string>> &files,
                         const std::function<std::string()> &fn);

// Captures what fn prints on stdout (the fd, so child output counts too).
std::string CaptureStdout(const std::function<void()> &fn);
