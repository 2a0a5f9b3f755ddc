// Answering the boot-loader prompt on a terminal: from inside a device (a
// terminal of its own) or from outside (the launcher's --pty input).
#pragma once

#include <cerrno>
#include <ctime>
#include <functional>
#include <poll.h>
#include <string>
#include <string_view>
#include <unistd.h>

struct PromptAnswer {
    bool typed = false;    // the answer was typed whole
    bool timedOut = false; // the output had not ended by the deadline
};

// Reads fdOut until it ends (or onOutput declines a piece), handing on each
// piece, and types answer into fdIn once the prompt has shown: typed
// earlier, the prompt's terminal setting would flush it. Without a timeout
// it waits as long as the output lasts.
inline PromptAnswer AnswerPrompt(int fdOut, int fdIn, const std::string &answer,
                                 const std::function<bool(std::string_view)> &onOutput,
                                 unsigned timeoutSeconds = 0)
{
    const std::string_view prompt = "please confirm (y/n):";
    const time_t until = timeoutSeconds == 0 ? 0 : time(nullptr) + static_cast<time_t>(timeoutSeconds);
    PromptAnswer res;
    std::string seen;
    char buf[4096];
    for (;;) {
        struct pollfd p = {fdOut, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0 && errno != EINTR) {
            break;
        }
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = read(fdOut, buf, sizeof(buf));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0 || !onOutput(std::string_view(buf, static_cast<size_t>(n)))) {
                break; // a terminal's EIO once the command's side is closed
            }
            if (!res.typed) {
                seen.append(buf, static_cast<size_t>(n));
                if (seen.find(prompt) != std::string::npos) {
                    usleep(300000); // the moment the prompt needs to switch the terminal
                    res.typed = write(fdIn, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
                }
            }
        }
        if (until != 0 && time(nullptr) > until) {
            res.timedOut = true;
            break;
        }
    }
    return res;
}
