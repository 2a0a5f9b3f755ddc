// Runs a command on a terminal of its own inside the simulated device and
// types the answer once the command asks for confirmation: typed earlier,
// the prompt's terminal setting would flush it.
//
//   answer_tty ANSWER CMD...
//
// Copies the terminal's output to stdout as it comes; exits with the
// command's status.
#include <cstdio>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "in_sandbox.h"
#include "prompt_answer.h"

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
    // Unbuffered: a run that reboots the device ends this program too.
    AnswerPrompt(master, master, argv[1], [](std::string_view piece) {
        return write(1, piece.data(), piece.size()) == static_cast<ssize_t>(piece.size());
    });
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
