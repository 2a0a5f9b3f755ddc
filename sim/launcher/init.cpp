// Process 1 of the device: starts the command (on a terminal of the device
// with --pty, through a relay), records the signals it gets, acts as the
// board's init on them, and takes the device down.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "confine.h"
#include "flash_state.h"
#include "launcher.h"
#include "sandbox.h"

namespace devsim {

namespace {

// The board directory, as the device sees it.
const std::string kBoardInDevice = "/.sim/board";

std::vector<std::string> DeviceEnv(const Options &o)
{
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C", "TERM=dumb",
                                    "UPDATE_DEVICE=1"};
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char *v = getenv(pass);
        if (v != nullptr && strcmp(pass, "ASAN_OPTIONS") == 0) {
            asan += std::string(":") + v;
        } else if (v != nullptr) {
            env.push_back(std::string(pass) + "=" + v);
        }
    }
    env.push_back(asan);
    for (const std::string &e : o.env) {
        env.push_back(e);
    }
    return env;
}

struct Down {
    std::string reason;
    int code;
};

// --pty: the command gets a terminal of the device as its controlling
// terminal; a relay copies the launcher's input to it and its output back.
int OpenPty()
{
    int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        Die("open a terminal (/dev/ptmx)");
    }
    return m;
}

void AttachPty(int master)
{
    const char *name = ptsname(master);
    if (setsid() < 0 || name == nullptr) {
        Die("setsid");
    }
    int slave = open(name, O_RDWR);
    if (slave < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
        Die(std::string("terminal ") + (name != nullptr ? name : "?"));
    }
    for (int fd = 0; fd < 3; ++fd) {
        dup2(slave, fd);
    }
    if (slave > 2) {
        close(slave);
    }
    close(master);
}

pid_t StartRelay(int master, const sigset_t &blocked)
{
    pid_t pid = fork();
    if (pid != 0) {
        close(master);
        return pid;
    }
    sigprocmask(SIG_UNBLOCK, &blocked, nullptr);
    struct pollfd fds[2] = {{0, POLLIN, 0}, {master, POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            continue;
        }
        if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
            ssize_t n = read(0, buf, sizeof(buf));
            if (n <= 0 || write(master, buf, static_cast<size_t>(n)) != n) {
                fds[0].fd = -1;  // input ended: the terminal stays open
            }
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0 || write(1, buf, static_cast<size_t>(n)) != n) {
                _exit(0);  // the command's side of the terminal closed
            }
        }
    }
}

void KeepFiles(const Options &o)
{
    std::vector<std::string> keep = {"/var/log/update.log", "/tmp/update_rate.log", "/tmp/download_stat.log",
                                     "/tmp/nsinit.signals"};
    keep.insert(keep.end(), o.keep.begin(), o.keep.end());
    for (const std::string &k : keep) {
        std::string dst = kBoardInDevice + "/last" + k;
        if (IsDir(k)) {
            CopyTree(k, dst);
        } else if (Exists(k)) {
            MkdirP(Dirname(dst));
            CopyFile(k, dst);
        }
    }
}

// What process 1 waits for: the command, a signal, a reset.
struct Wait {
    sigset_t set;
    int resetSig;
    int sigFd;  // the device's /tmp/nsinit.signals
    pid_t child;
};

// Into the device root, out of reach of the host: its clock, its kernel, its swap.
void EnterDevice(const Layout &l)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    sethostname("board9", 6);
    // The board's own address, on the loopback only: resolvers asked for
    // configured addresses (AI_ADDRCONFIG) ignore 127.0.0.0/8 and would
    // refuse "127.0.0.1" without it. It reaches nothing outside.
    sim::LoopbackUp(0xC0A80109);  // 192.168.1.9
    PivotInto(l.root);
    if (sim::Confine() != 0) {
        DieMsg("cannot load the system call filter");
    }
}

// What runs in the device, unlike its init, needs no openat2.
void ConfineChild()
{
    if (sim::ConfineOpens() != 0) {
        DieMsg("cannot load the system call filter");
    }
}

// The services a field board runs and the update stops, started before the
// command and ready (pid files written) before it runs; their output goes
// where a board's daemons' goes, not to the command's.
void StartServices(const Options &o, const sigset_t &set)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) {
        Die("pipe");
    }
    std::vector<std::string> env = DeviceEnv(o);
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    for (const auto &svc : sim::kServices) {
        if (fork() != 0) {
            continue;
        }
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        ConfineChild();
        int null = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) {
            dup2(null, fd);
        }
        dup2(ready[1], sim::kServiceReadyFd);
        chdir("/");
        char *argv[4] = {const_cast<char *>(svc[0]), const_cast<char *>(svc[1]), const_cast<char *>(svc[2]), nullptr};
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(ready[1]);
    // Every service closes its end once ready (or ends); a broken one does
    // not hold the boot for long.
    struct pollfd p = {ready[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 5000) > 0 && read(ready[0], &c, 1) > 0) {
    }
    close(ready[0]);
}

[[noreturn]] void ExecCommand(const Options &o, const sigset_t &set, int master)
{
    std::vector<std::string> env = DeviceEnv(o);
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ConfineChild();
    if (master >= 0) {
        AttachPty(master);
    }
    if (chdir(o.cwd.c_str()) != 0) {
        Die("chdir " + o.cwd);
    }
    execvpe(o.cmd[0], o.cmd, envp.data());
    fprintf(stderr, "update-device: %s: %s%s\n", o.cmd[0], strerror(errno),
            errno == ENOENT && o.cmd[0][0] == '/'
                ? " (of the host the device shows only /usr, /etc, /opt, the build directory and --bind paths)"
                : "");
    _exit(127);
}

// A signal to process 1, recorded in both forms; what the board's init
// would make of it.
void OnSignal(const Wait &w, const Board &b, const siginfo_t &info, Down *down)
{
    int sig = info.si_signo;
    std::string who = "signal " + std::to_string(sig) + " from pid " + std::to_string(info.si_pid) + " (" +
                      sim::CommOf(info.si_pid) + ")";
    std::string line = who + "\n";
    if (w.sigFd >= 0) {
        ssize_t n = write(w.sigFd, line.data(), line.size());
        (void)n;
    }
    AppendText(kBoardInDevice + "/log/signals.log", line);
    if (sig == SIGTERM && !b.sigtermRecordOnly) {
        down->reason = "reboot: " + who;
    } else if (sig == SIGUSR1 || sig == SIGUSR2) {
        down->reason = std::string(sig == SIGUSR1 ? "halt: " : "poweroff: ") + who;
    }
}

Down WaitDown(const Wait &w, const Board &b, const Options &o)
{
    alarm(o.timeout);
    Down down {"", 126};
    while (down.reason.empty()) {
        siginfo_t info {};
        if (sigwaitinfo(&w.set, &info) < 0) {
            continue;
        }
        int sig = info.si_signo;
        if (sig == SIGALRM) {
            down = {"timeout after " + std::to_string(o.timeout) + " s", 124};
            fprintf(stderr, "update-device: timeout after %u s\n", o.timeout);
        } else if (sig == w.resetSig && info.si_value.sival_int == sim::kResetPowerCut) {
            down.reason = "power cut"; // a board.conf power cut: as if init were killed
        } else if (sig == w.resetSig) {
            int why = info.si_value.sival_int;
            down.reason = why == 1 ? "reset: \"r\" written to /proc/rmc/test" : "reboot: /tmp/reboot";
            down.reason += " by pid " + std::to_string(info.si_pid) + " (" + sim::CommOf(info.si_pid) + ")";
        } else if (sig == SIGCHLD) {
            int status = 0;
            pid_t pid;
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid == w.child) {
                    down.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    down.reason = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                    : "killed by signal " + std::to_string(WTERMSIG(status));
                }
            }
        } else {
            OnSignal(w, b, info, &down);
        }
    }
    return down;
}

}  // namespace

[[noreturn]] void Init(const Layout &l, const Board &b, const Options &o, uint32_t boot)
{
    EnterDevice(l);
    Wait w {};
    w.sigFd = open("/tmp/nsinit.signals", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    w.resetSig = SIGRTMIN + sim::kResetSignalOffset;
    sigemptyset(&w.set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR, SIGALRM, w.resetSig}) {
        sigaddset(&w.set, sig);
    }
    sigprocmask(SIG_BLOCK, &w.set, nullptr);

    if (b.services) {
        StartServices(o, w.set);
    }
    int master = o.pty ? OpenPty() : -1;
    w.child = fork();
    if (w.child < 0) {
        Die("fork");
    }
    if (w.child == 0) {
        ExecCommand(o, w.set, master);
    }
    pid_t relay = master >= 0 ? StartRelay(master, w.set) : -1;
    Down down = WaitDown(w, b, o);
    if (relay > 0 && down.reason.rfind("exit", 0) == 0) {
        // Let the terminal's last output through before everything ends.
        for (int i = 0; i < 100 && waitpid(relay, nullptr, WNOHANG) == 0; ++i) {
            usleep(10000);
        }
    }
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    KeepFiles(o);
    RecordBoot(kBoardInDevice, boot, down.reason);
    _exit(down.code);
}

}  // namespace devsim
