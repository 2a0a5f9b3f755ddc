// update-nsrun: runs one command as the only program of fresh PID, mount,
// network and UTS namespaces, under a small init that is process 1 there.
// Signals sent to process 1 (the updater's reboot) end up here and are
// recorded instead of reaching the machine's own init.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <climits>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "confine.h"

namespace {

bool g_userns = false;  // started by a user: capabilities are the namespace's own

[[noreturn]] void Die(const char *what)
{
    fprintf(stderr, "update-nsrun: %s: %s\n", what, strerror(errno));
    _exit(125);
}

void WriteFile(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Die(path);
    }
    close(fd);
}

void EnterUserNamespace()
{
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0) {
        Die("unshare(user)");
    }
    WriteFile("/proc/self/setgroups", "deny");
    WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void LoopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        Die("socket");
    }
    struct ifreq ifr {};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    close(s);
}

std::string CommOf(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
    char buf[64] = {};
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "?";
    }
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    std::string comm(buf, n > 0 ? static_cast<size_t>(n) : 0);
    while (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    return comm;
}

void Record(int fd, const std::string &line)
{
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
    }
}

// The first path component below /tmp of an absolute path, or "".
std::string TmpTop(const char *path)
{
    char real[PATH_MAX];
    if (path == nullptr || realpath(path, real) == nullptr || strncmp(real, "/tmp/", 5) != 0) {
        return "";
    }
    std::string rest(real + 5);
    return rest.substr(0, rest.find('/'));
}

// A fresh /tmp, in which a work tree that lived under the old /tmp (a clone
// being tested, its build) stays visible at its own path.
void FreshTmp(const char *cmd)
{
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    char cwd[PATH_MAX] = {};
    std::vector<std::string> keep;
    for (const char *p : {cmd, static_cast<const char *>(getcwd(cwd, sizeof(cwd)))}) {
        std::string top = TmpTop(p);
        if (!top.empty()) {
            keep.push_back(top);
        }
    }
    if (mount("tmpfs", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        Die("mount /tmp");
    }
    for (const std::string &top : keep) {
        std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top;
        std::string to = "/tmp/" + top;
        mkdir(to.c_str(), 0755);
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            Die("bind work tree into /tmp");
        }
    }
    if (oldTmp >= 0) {
        close(oldTmp);
    }
    if (cwd[0] != '\0' && chdir(cwd) != 0) {
        Die("chdir");
    }
}

// Process 1 of the sandbox: start the command, record signals, reap.
[[noreturn]] void Init(char **cmd, unsigned timeout)
{
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("mount --make-rprivate /");
    }
    if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        Die("mount /proc");
    }
    FreshTmp(cmd[0]);
    sim::MaskProc("/proc");
    sethostname("update-sandbox", 14);
    LoopbackUp();
    setenv("UPDATE_SANDBOX", "1", 1);

    int logFd = open("/tmp/nsinit.signals", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR, SIGALRM}) {
        sigaddset(&set, sig);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);

    // Best effort here: user-mode emulators (the armhf tests) have no seccomp.
    sim::Confine(g_userns);
    pid_t child = fork();
    if (child < 0) {
        Die("fork");
    }
    if (child == 0) {
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        execvp(cmd[0], cmd);
        fprintf(stderr, "update-nsrun: %s: %s\n", cmd[0], strerror(errno));
        _exit(127);
    }
    alarm(timeout);
    for (;;) {
        siginfo_t info {};
        if (sigwaitinfo(&set, &info) < 0) {
            continue;
        }
        if (info.si_signo == SIGALRM) {
            Record(logFd, "timeout after " + std::to_string(timeout) + " s\n");
            fprintf(stderr, "update-nsrun: timeout after %u s\n", timeout);
            kill(-1, SIGKILL);
            _exit(124);
        }
        if (info.si_signo != SIGCHLD) {
            Record(logFd, "signal " + std::to_string(info.si_signo) + " from pid " + std::to_string(info.si_pid) +
                              " (" + CommOf(info.si_pid) + ")\n");
            continue;
        }
        int status = 0;
        pid_t pid;
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
            if (pid == child) {
                kill(-1, SIGKILL);
                _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    unsigned timeout = 600;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeout = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        } else if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: update-nsrun [--timeout SEC] [--] CMD [ARG...]\n");
        return 125;
    }
    if (geteuid() != 0) {
        g_userns = true;
        EnterUserNamespace();
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS) != 0) {
        Die("unshare");
    }
    pid_t init = fork();
    if (init < 0) {
        Die("fork");
    }
    if (init == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Init(argv + i, timeout);
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
