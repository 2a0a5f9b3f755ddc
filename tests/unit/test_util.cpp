/*
 * Isolates test code that changes process-wide state. RunInChild forks and carries a string back
 * through a pipe, WithFakeProc adds a private mount namespace on top of it, and CaptureStdout
 * redirects descriptor 1 within the calling process.
 */
#include "test_util.h"

#include "flash/update_board.h"

#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <vector>

// Only the returned text reaches the parent. A gtest expectation that fails inside fn is recorded
// in the child and lost, so callers should check the string.
std::string RunInChild(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) {
        return "pipe failed";
    }
    // Buffered output would otherwise be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        std::string out = fn();
        ssize_t n = write(fds[1], out.data(), out.size());
        (void)n;
        // _exit skips the exit handlers and static destructors that belong to the parent's test
        // run.
        _exit(0);
    }
    // While the parent holds a write end, read() never reports the end of the data. Reading comes
    // before waitpid because a child with more text than the pipe holds would block in write.
    close(fds[1]);
    std::string out;
    char buf[1024];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    return out;
}

std::string WithFakeProc(const std::vector<std::pair<std::string, std::string>> &files,
                         const std::function<std::string()> &fn)
{
    return RunInChild([&] {
        // The mounts are made private first, so that the tmpfs over /proc does not spread back to
        // the host's namespace.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0) {
            return std::string("setup failed: ") + strerror(errno);
        }
        for (const auto &f : files) {
            WriteFile("/proc/" + f.first, f.second);
        }
        return fn();
    });
}

BOARD_PROFILE_S *TestProfile(int id)
{
    const BOARD_PROFILE_PAIR_S *table = UPDATE_GetProfileTable();
    for (int i = 0; i < BOARD_PROFILE_NUM; ++i) {
        if (table[i].lBoardId == id) {
            return table[i].pstProfile;
        }
    }
    return nullptr;
}

std::string CaptureStdout(const std::function<void()> &fn)
{
    fflush(stdout);
    char path[] = "/tmp/capture.XXXXXX";
    int fd = mkstemp(path);
    int saved = dup(1);
    dup2(fd, 1);
    fn();
    // What fn left in the stdio buffer must go out before descriptor 1 is restored, or it would
    // miss the file.
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    close(fd);
    std::string out = ReadFile(path);
    unlink(path);
    return out;
}
