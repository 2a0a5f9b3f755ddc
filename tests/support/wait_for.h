// Waiting for an event (a file, a process, a recorded line) instead of
// sleeping for a time that a slow machine may exceed and a fast one wastes.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>

// Polls ready() until it holds or timeoutMs pass; the last answer.
inline bool WaitFor(const std::function<bool()> &ready, unsigned timeoutMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) {
            return ready();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The same inside a device's shell: a command line that returns once the
// shell condition holds, or after the timeout with a line on stdout that
// the test's output check shows.
// what names the event in that line (no quotes).
inline std::string ShWaitFor(const std::string &condition, const std::string &what, unsigned timeoutSeconds = 10)
{
    return "w=0; until " + condition + "; do w=$((w+1)); if [ $w -ge " + std::to_string(timeoutSeconds * 100) +
           " ]; then echo 'timed out waiting for " + what + "'; break; fi; sleep 0.01; done; ";
}
