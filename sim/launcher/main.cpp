// update-device: the simulated board. Boots a device from a board directory
// and runs one command in it, under an init that is process 1 there.
//
//   update-device [--board DIR] [--timeout SEC] [--bind SRC[:DST]] [--bind-ro SRC[:DST]]
//                 [--env NAME=VALUE] [--cwd DIR] [--keep PATH] [--updater PATH] [--pty] [--] CMD...
//   update-device init [--blank] DIR               create a board directory (board 9, out of
//                                                  the factory, or with its flash erased)
//   update-device flash DIR read MTD [OFF LEN]     dump flash contents to stdout
//   update-device flash DIR write MTD OFF FILE     preset flash contents (factory image)
//
// The device has its own user, PID, mount, network, UTS and IPC namespaces,
// the host's mounts locked as they were made, a root made of overlays of the
// host's /usr, /etc and /opt with fresh /tmp, /var, /run and /dev, and the
// board emulation preloaded into every program. See sim/README.md.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launcher.h"
#include "sandbox.h"

namespace devsim {

namespace {

[[noreturn]] void Usage(const std::string &why = "")
{
    if (!why.empty()) {
        fprintf(stderr, "update-device: %s\n", why.c_str());
    }
    fprintf(stderr,
            "usage: update-device [--board DIR] [--timeout SEC] [--bind SRC[:DST]] [--bind-ro SRC[:DST]]\n"
            "                     [--env NAME=VALUE] [--cwd DIR] [--keep PATH] [--updater PATH] [--pty] [--] CMD...\n"
            "       update-device init [--blank] DIR\n"
            "       update-device flash DIR read MTD [OFF LEN] | write MTD OFF FILE\n");
    _exit(125);
}

Options ParseOptions(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage(a + " needs a value");
            }
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        }
        if (a.compare(0, 2, "--") != 0) {
            break;
        }
        if (a == "--board") {
            o.board = value();
        } else if (a == "--timeout") {
            o.timeout = static_cast<unsigned>(strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--bind" || a == "--bind-ro") {
            std::string v = value();
            size_t c = v.find(':');
            std::string src = c == std::string::npos ? v : v.substr(0, c);
            std::string dst = c == std::string::npos ? v : v.substr(c + 1);
            std::string real = RealPath(src);
            if (real.empty() || dst.empty() || dst[0] != '/') {
                DieMsg("cannot bind " + v);
            }
            o.binds.emplace_back(real, dst);
            o.bindRo.push_back(a == "--bind-ro");
        } else if (a == "--env") {
            o.env.push_back(value());
        } else if (a == "--cwd") {
            o.cwd = value();
        } else if (a == "--keep") {
            o.keep.push_back(value());
        } else if (a == "--updater") {
            o.updater = value();
        } else if (a == "--pty") {
            o.pty = true;
        } else {
            Usage("unknown option '" + a + "'");
        }
    }
    if (i >= argc) {
        Usage("no command to run");
    }
    o.cmd = argv + i;
    return o;
}

// The device starts in /: a relative command path is meant from where the
// caller stands, as a shell would take it.
void ResolveProgram(Options *o)
{
    o->program = o->cmd[0];
    char here[PATH_MAX];
    if (o->program[0] != '/' && o->program.find('/') != std::string::npos && getcwd(here, sizeof(here)) != nullptr) {
        o->program = std::string(here) + "/" + o->program;
        o->cmd[0] = o->program.data();
    }
}

// The board directory ready for this boot; returns the boot's number.
uint32_t PrepareBoard(Options *o, Layout *l, Board *b)
{
    InitBoardDir(o->board);
    l->board = RealPath(o->board);
    if (o->updater.empty() && Exists(l->buildDir + "/update")) {
        o->updater = l->buildDir + "/update";
    }
    std::string conf;
    LoadBoard(l->board, b, &conf);
    NoteUpdater(l->board, o->updater, &conf);
    LoadBoard(l->board, b, &conf);
    uint32_t boot = PrepareFlash(l->board, *b, conf);
    for (const char *log : {"flash.log", "commands.log", "trace.log", "events.log", "signals.log", "services.log", "init.pid"}) {
        WriteBelow(l->board, std::string("log/") + log, "");
    }
    if (!RemoveTreeBelow(l->board, "last")) {
        DieMsg("cannot clear " + l->board + "/last");
    }
    MkdirBelow(l->board, "last");
    RecordBoot(l->board, boot, "start");
    return boot;
}

// Starts process 1 of the device; returns its pid (it never returns in it).
pid_t StartDevice(Layout *l, const Board &b, const Options &o, uint32_t boot)
{
    char tmpl[] = "/tmp/update-device-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        Die("mkdtemp");
    }
    l->scratch = tmpl;
    RemoveOnExit(l->scratch, true);
    l->root = l->scratch + "/root";
    l->userns = geteuid() != 0 || !sim::InHostUserNamespace();
    if (geteuid() != 0 && sim::EnterUserNamespace() != 0) {
        Die("unshare(user); this kernel does not let unprivileged users create namespaces");
    }
    // The device root is built in a mount namespace of the launcher's, and
    // the device sees it sealed (see StartSealed).
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("unshare(mount)");
    }
    pid_t init = sim::StartSealed(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC, [&]() {
        BuildRoot(*l, b, o);
        return 0;
    });
    if (init < 0) {
        Die("start the device");
    }
    if (init == 0) {
        Init(*l, b, o, boot);
    }
    return init;
}

// How process 1 ended, when the kernel ended it: the device's status.
int DeviceDown(const Layout &l, uint32_t boot, int status)
{
    if (!WIFSIGNALED(status)) {
        return WEXITSTATUS(status);
    }
    // reboot(2) inside the device ends its init with SIGHUP (restart) or SIGINT.
    int sig = WTERMSIG(status);
    RecordBoot(l.board, boot,
               sig == SIGHUP    ? "reboot: reboot(2) restart"
               : sig == SIGINT  ? "poweroff: reboot(2) halt or power off"
               : sig == SIGKILL ? "power cut"
                                : "init killed by signal " + std::to_string(sig));
    return 126;
}

int Run(Options o)
{
    ResolveProgram(&o);
    Layout l;
    l.simBin = Dirname(RealPath("/proc/self/exe"));
    l.buildDir = Dirname(l.simBin);
    bool tempBoard = o.board.empty();
    if (tempBoard) {
        char tmpl[] = "/tmp/update-board-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            Die("mkdtemp");
        }
        o.board = tmpl;
        RemoveOnExit(o.board, false);
    }
    Board b {};
    uint32_t boot = PrepareBoard(&o, &l, &b);
    pid_t init = StartDevice(&l, b, o, boot);
    // Killing this pid cuts the power: the kernel ends every process of the
    // device before init is gone.
    WriteBelow(l.board, "log/init.pid", std::to_string(init) + "\n");
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    int code = DeviceDown(l, boot, status);
    RemoveThrowaways();
    return code;
}

}  // namespace

}  // namespace devsim

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "init") == 0) {
        bool blank = strcmp(argv[2], "--blank") == 0;
        if (argc != (blank ? 4 : 3)) {
            devsim::Usage();
        }
        devsim::InitBoardDir(argv[blank ? 3 : 2], blank);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "flash") == 0) {
        return devsim::FlashCommand(argc, argv);
    }
    return devsim::Run(devsim::ParseOptions(argc, argv));
}
