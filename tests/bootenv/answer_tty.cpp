// Runs a command on a terminal of its own inside the simulated device and
// types the answer once the command asks for confirmation: typed earlier,
// the prompt's terminal setting would flush it.
//
//   answer_tty ANSWER CMD...
//
// Copies the terminal's output to stdout as it comes; exits with the
// command's status.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "in_sandbox.h"

int main(int argc, char **argv)
{
    UpdateRequireConfined("answer_tty");
    if (argc < 3) {
        fprintf(stderr, "usage: answer_tty ANSWER CMD...\n");
        return 99;
    }
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) {
        perror("answer_tty: forkpty");
        return 99;
    }
    if (pid == 0) {
        execv(argv[2], argv + 2);
        _exit(127);
    }
    const std::string answer = argv[1];
    std::string seen;
    bool typed = false;
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break; // EIO once the command's side is closed
        }
        // Unbuffered: a run that reboots the device ends this program too.
        if (write(1, buf, static_cast<size_t>(n)) != n) {
            break;
        }
        seen.append(buf, static_cast<size_t>(n));
        if (!typed && seen.find("please confirm (y/n):") != std::string::npos) {
            usleep(300000); // the moment the prompt needs to switch the terminal
            typed = write(master, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
