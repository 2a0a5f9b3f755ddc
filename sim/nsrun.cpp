// update-nsrun: runs one command as the only program of fresh user, PID,
// mount, network, UTS and IPC namespaces, under a small init that is
// process 1 there. Signals sent to process 1 (the updater's reboot) end up
// here and are recorded instead of reaching the machine's own init. The
// host is there read-only, build trees included, but for a scratch
// directory of the run's own ($UPDATE_SCRATCH) and --bind directories;
// /tmp, /var, /run and /dev are the sandbox's own.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <string>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "confine.h"
#include "sandbox.h"

namespace {

[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "update-nsrun: %s: %s\n", what.c_str(), strerror(errno));
    _exit(125);
}

void Record(int fd, const std::string &line)
{
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
    }
}

std::string Real(const std::string &path)
{
    char real[PATH_MAX];
    return !path.empty() && realpath(path.c_str(), real) != nullptr ? std::string(real) : std::string();
}

std::string Dirname(const std::string &p)
{
    size_t cut = p.rfind('/');
    return cut == std::string::npos ? "." : cut == 0 ? "/" : p.substr(0, cut);
}

// The nearest directory above `path` holding a CMakeCache.txt, or "".
std::string BuildTreeOf(std::string dir)
{
    for (size_t cut = dir.rfind('/'); cut != std::string::npos && cut > 0; cut = dir.rfind('/')) {
        dir.resize(cut);
        struct stat st {};
        if (stat((dir + "/CMakeCache.txt").c_str(), &st) == 0) {
            return dir;
        }
    }
    return "";
}

int SetAttr(const std::string &path, uint64_t set, uint64_t clear, unsigned recursive = AT_RECURSIVE)
{
    struct mount_attr attr {};
    attr.attr_set = set;
    attr.attr_clr = clear;
    return mount_setattr(AT_FDCWD, path.c_str(), recursive, &attr, sizeof(attr));
}

// The run's own writable directory: beside the build outputs (in the
// build tree of the working directory, of the command or of this
// launcher, below scratch/) where the caller may write, else in TMPDIR.
// Build outputs themselves stay read-only: programs run outside the
// sandbox come from there.
std::string MakeScratch(const char *cmd, const std::string &cwd)
{
    const char *base = strrchr(cmd, '/') != nullptr ? strrchr(cmd, '/') + 1 : cmd;
    std::vector<std::string> roots;
    for (const std::string &p : {cwd + "/.", Real(cmd), Real("/proc/self/exe")}) {
        std::string tree = BuildTreeOf(p);
        if (!tree.empty()) {
            roots.push_back(tree + "/scratch");
        }
    }
    const char *tmp = getenv("TMPDIR");
    roots.push_back(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp");
    for (const std::string &root : roots) {
        mkdir(root.c_str(), 0755);
        std::string t = root + "/" + base + ".XXXXXX";
        if (mkdtemp(t.data()) != nullptr) {
            return Real(t);
        }
    }
    Die("make a scratch directory");
}

// What a run leaves: nothing when it succeeded or wrote nothing, else its
// scratch directory, for a look. A process of the host's view does it (the
// launcher's own is read-only): it waits for the run's status, or the end
// of the launcher, on the pipe it returns.
int StartScratchKeeper(const std::string &scratch, const std::vector<std::string> &binds)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        Die("pipe");
    }
    pid_t pid = fork();
    if (pid < 0) {
        Die("fork");
    }
    if (pid > 0) {
        close(p[0]);
        return p[1];
    }
    close(p[1]);
    int status = 1;
    if (read(p[0], &status, sizeof(status)) != static_cast<ssize_t>(sizeof(status))) {
        status = 1;
    }
    // What the filter cannot refuse (see --openat2, --setgid) the run may
    // have left in what is bound.
    for (const std::string &dir : binds) {
        int bound = open(Dirname(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        std::string last = dir.substr(dir.rfind('/') + 1);
        if (bound >= 0 && !sim::ClearSetIdBelow(bound, last.c_str())) {
            fprintf(stderr, "update-nsrun: cannot clear set-ID modes below %s\n", dir.c_str());
        }
        if (bound >= 0) {
            close(bound);
        }
    }
    int parent = open(Dirname(scratch).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string name = scratch.substr(scratch.rfind('/') + 1);
    if (status != 0 && unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0) {
        if (!sim::ClearSetIdBelow(parent, name.c_str())) {
            fprintf(stderr, "update-nsrun: cannot clear set-ID modes below %s\n", scratch.c_str());
        }
        fprintf(stderr, "update-nsrun: scratch kept: %s\n", scratch.c_str());
    } else if (!sim::RemoveBelow(parent, name.c_str())) {
        fprintf(stderr, "update-nsrun: cannot remove %s\n", scratch.c_str());
    }
    _exit(0);
}

// The first component below /tmp of an absolute path, or "".
std::string TmpTop(const std::string &path)
{
    if (path.compare(0, 5, "/tmp/") != 0) {
        return "";
    }
    return path.substr(5, path.find('/', 5) == std::string::npos ? std::string::npos : path.find('/', 5) - 5);
}

// A directory the overlays below need as their second, empty layer.
const char *const kEmptyLayer = "/run/.sandbox-empty";

// A tree that lived below the old /tmp (a clone being tested, its build)
// stays visible at its own path, through an overlay where nothing is
// mounted below it (see ShowThroughOverlays).
void KeepBelowTmp(int oldTmp, const std::vector<std::string> &tmpMounts, const std::string &path)
{
    std::string top = TmpTop(path);
    struct stat st {};
    if (top.empty() || stat(("/tmp/" + top).c_str(), &st) == 0) {
        return;
    }
    std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + top;
    std::string to = "/tmp/" + top;
    mkdir(to.c_str(), 0755);
    bool mountsBelow = false;
    for (const std::string &m : tmpMounts) {
        mountsBelow = mountsBelow || m.compare(0, to.size() + 1, to + "/") == 0;
    }
    if ((mountsBelow || sim::MountOverlay(from, to, kEmptyLayer) != 0) &&
        mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        Die("bind " + to);
    }
}

// Top-level directories kept as they are: the sandbox's own, and those a
// device inside lays its overlays on (one more layer would be too deep).
bool KeptAsIs(const char *name)
{
    for (const char *d : {".", "..", "usr", "etc", "opt", "proc", "sys", "dev", "tmp", "var", "run"}) {
        if (strcmp(name, d) == 0) {
            return true;
        }
    }
    return false;
}

// Every other directory of the host (/home, /root, /srv, a work tree...)
// and every mount below one shown through read-only overlays: a host
// daemon's unix socket there is another inode, and connect() is refused.
void ShowThroughOverlays()
{
    DIR *root = opendir("/");
    while (struct dirent *e = root != nullptr ? readdir(root) : nullptr) {
        std::string top = std::string("/") + e->d_name;
        struct stat st {};
        if (KeptAsIs(e->d_name) || lstat(top.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        // Opened before the overlay above covers them.
        std::vector<std::pair<std::string, int>> below;
        for (const std::string &m : sim::MountPointsBelow(top)) {
            below.emplace_back(m, open(m.c_str(), O_PATH | O_CLOEXEC));
        }
        bool shown = sim::MountOverlay(top, top, kEmptyLayer) == 0;
        for (const auto &[path, fd] : below) {
            std::string from = "/proc/self/fd/" + std::to_string(fd);
            if (shown && fd >= 0 && sim::MountOverlay(from, path, kEmptyLayer) != 0) {
                // A file, or what takes no overlay: as it was (read-only).
                mount(from.c_str(), path.c_str(), nullptr, MS_BIND, nullptr);
            }
            if (fd >= 0) {
                close(fd);
            }
        }
    }
    if (root != nullptr) {
        closedir(root);
    }
}

// --block-device: a loop device of the run's own, on a file in memory,
// for tests of what must refuse a block device; never a disk of the host.
// The descriptor held keeps it the run's (it detaches when the last one
// closes). Where none can be made (a user's launch) the run has none, and
// no UPDATE_BLOCK_DEVICE.
struct OwnBlock {
    int fd = -1;
    std::string name;  // loopN, in the host's /dev and the sandbox's
};

OwnBlock MakeBlockDevice()
{
    int ctl = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    int mem = memfd_create("update-nsrun-block", MFD_CLOEXEC);
    if (ctl < 0 || mem < 0 || ftruncate(mem, 1 << 20) != 0) {
        if (ctl >= 0) {
            close(ctl);
        }
        if (mem >= 0) {
            close(mem);
        }
        return {};
    }
    for (int tries = 0; tries < 8; ++tries) {
        int n = ioctl(ctl, LOOP_CTL_GET_FREE);
        if (n < 0) {
            break;
        }
        OwnBlock b {-1, "loop" + std::to_string(n)};
        b.fd = open(("/dev/" + b.name).c_str(), O_RDWR | O_CLOEXEC);
        struct loop_config cfg {};
        cfg.fd = static_cast<uint32_t>(mem);
        cfg.info.lo_flags = LO_FLAGS_AUTOCLEAR;
        if (b.fd >= 0 && ioctl(b.fd, LOOP_CONFIGURE, &cfg) == 0) {
            close(ctl);
            close(mem);
            return b;
        }
        if (b.fd >= 0) {
            close(b.fd);  // another process took it meanwhile
        }
    }
    close(ctl);
    close(mem);
    return {};
}

// The host read-only, its directories but the system's through overlays
// (see ShowThroughOverlays); private tmpfs on /tmp, /var and /run, a /dev
// of its own; the writable trees (the scratch directory, --bind) bound
// over themselves. `seen` (the command, the working directory) stays
// visible where it was below /tmp. Once the sandbox has its own user
// namespace none of it can be undone from inside.
void SealHost(const std::vector<std::string> &trees, const std::vector<std::string> &seen, const OwnBlock &block)
{
    int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const std::vector<std::string> tmpMounts = sim::MountPointsBelow("/tmp");
    // The host's /proc stays as it is for the launcher, which maps the
    // sandbox's ids there; the sandbox gets its own on top.
    if (SetAttr("/", MOUNT_ATTR_RDONLY, 0) != 0 || SetAttr("/proc", 0, MOUNT_ATTR_RDONLY, 0) != 0) {
        Die("make the host read-only");
    }
    // The writable trees as they are, before anything covers them.
    std::vector<int> treeFds;
    for (const std::string &tree : trees) {
        treeFds.push_back(open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    int oldDev = open("/dev", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldDev < 0 || sim::MountOwnDev("/proc/self/fd/" + std::to_string(oldDev), "/dev") != 0) {
        Die("mount /dev");
    }
    if (!block.name.empty()) {
        std::string node = "/dev/" + block.name;
        std::string from = "/proc/self/fd/" + std::to_string(oldDev) + "/" + block.name;
        int fd = open(node.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 || close(fd) != 0 || mount(from.c_str(), node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            Die("bind " + node);
        }
    }
    close(oldDev);
    for (const char *d : {"/tmp", "/var", "/run"}) {
        struct stat st {};
        if (stat(d, &st) == 0 &&
            mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, strcmp(d, "/run") == 0 ? "mode=0755" : "mode=1777") != 0) {
            Die(std::string("mount ") + d);
        }
    }
    if (mkdir(kEmptyLayer, 0555) != 0) {
        Die(std::string("mkdir ") + kEmptyLayer);
    }
    ShowThroughOverlays();
    for (const std::string &path : seen) {
        KeepBelowTmp(oldTmp, tmpMounts, path);
    }
    for (size_t i = 0; i < trees.size(); ++i) {
        KeepBelowTmp(oldTmp, tmpMounts, trees[i]);
        std::string from = "/proc/self/fd/" + std::to_string(treeFds[i]);
        if (treeFds[i] < 0 || mount(from.c_str(), trees[i].c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
            SetAttr(trees[i], 0, MOUNT_ATTR_RDONLY) != 0) {
            Die("make " + trees[i] + " writable");
        }
        close(treeFds[i]);
    }
    if (oldTmp >= 0) {
        close(oldTmp);
    }
}

// The sandbox's procfs. Its ids are the host's, so root in it would pass
// the checks of files acting on the whole machine: those are read-only or
// hidden, and locked so. Launchers inside write their id maps here. A
// second instance, read-only and whole, lets a sandbox inside mount its
// own procfs (read-only; the kernel refuses any while every procfs in
// sight has parts covered).
int MountProc()
{
    const unsigned long flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (mount("proc", "/proc", "proc", flags, nullptr) != 0 &&
        mount("proc", "/proc", "proc", flags | MS_RDONLY, nullptr) != 0) {
        Die("mount /proc");
    }
    for (const char *d : {"sys", "irq", "bus", "fs", "sysvipc", "acpi", "driver", "tty", "pressure", "scsi", "mtrr"}) {
        std::string p = std::string("/proc/") + d;
        struct stat st {};
        if (stat(p.c_str(), &st) == 0 && (mount(p.c_str(), p.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                                          mount("none", p.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)) {
            Die("mount " + p + " read-only");
        }
    }
    sim::MaskProc("/proc");
    if (mkdir("/run/sandbox", 0755) != 0 || mkdir("/run/sandbox/proc", 0555) != 0 ||
        mount("proc", "/run/sandbox/proc", "proc", flags | MS_RDONLY, nullptr) != 0) {
        Die("mount /run/sandbox/proc");
    }
    return 0;
}

// Process 1 of the sandbox: start the command, record signals, reap.
[[noreturn]] void Init(char **cmd, unsigned timeout, const std::string &cwd, const std::string &scratch, int keeper,
                       const OwnBlock &block, bool openat2, bool setgid)
{
    close(keeper);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The writable trees are new mounts: enter them.
    if (chdir(cwd.c_str()) != 0) {
        Die("chdir " + cwd);
    }
    sethostname("update-sandbox", 14);
    if (sim::LoopbackUp(0) != 0) {
        Die("loopback");
    }
    setenv("UPDATE_SANDBOX", "1", 1);
    setenv("UPDATE_SCRATCH", scratch.c_str(), 1);
    if (!block.name.empty()) {
        setenv("UPDATE_BLOCK_DEVICE", ("/dev/" + block.name).c_str(), 1);
    }

    int logFd = open("/tmp/nsinit.signals", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR, SIGALRM}) {
        sigaddset(&set, sig);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);

    // Best effort here: user-mode emulators (the armhf tests) have no seccomp.
    sim::Confine(setgid);
    if (!openat2) {
        sim::ConfineOpens();
    }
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
                              " (" + sim::CommOf(info.si_pid) + ")\n");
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
    std::vector<std::string> binds;
    bool blockDevice = false;
    // For a test that runs a sandbox of its own, which resolves its binds
    // with openat2; the keeper clears what set-ID modes that lets through.
    bool openat2 = false;
    // For a test that runs vde_switch, which makes its control directory
    // set-group-ID; the keeper clears that mode as well.
    bool setgid = false;
    int i = 1;
    for (; i < argc; ++i) {
        if (strcmp(argv[i], "--timeout") == 0 && i + 1 < argc) {
            timeout = static_cast<unsigned>(strtoul(argv[++i], nullptr, 10));
        } else if (strcmp(argv[i], "--bind") == 0 && i + 1 < argc) {
            std::string dir = Real(argv[++i]);
            if (dir.empty()) {
                Die(std::string("bind ") + argv[i]);
            }
            binds.push_back(dir);
        } else if (strcmp(argv[i], "--block-device") == 0) {
            blockDevice = true;
        } else if (strcmp(argv[i], "--openat2") == 0) {
            openat2 = true;
        } else if (strcmp(argv[i], "--setgid") == 0) {
            setgid = true;
        } else if (strcmp(argv[i], "--") == 0) {
            ++i;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: update-nsrun [--timeout SEC] [--bind DIR]... [--block-device] [--openat2] [--setgid] [--] CMD [ARG...]\n");
        return 125;
    }
    char cwd[PATH_MAX] = {};
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        Die("getcwd");
    }
    const OwnBlock block = blockDevice ? MakeBlockDevice() : OwnBlock {};
    if (geteuid() != 0 && sim::EnterUserNamespace() != 0) {
        Die("unshare(user)");
    }
    const std::string scratch = MakeScratch(argv[i], cwd);
    int keeper = StartScratchKeeper(scratch, binds);
    binds.push_back(scratch);
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        Die("unshare(mount)");
    }
    SealHost(binds, {Real(argv[i]), cwd}, block);
    pid_t init = sim::StartSealed(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC, MountProc);
    if (init < 0) {
        Die("start the sandbox");
    }
    if (init == 0) {
        Init(argv + i, timeout, cwd, scratch, keeper, block, openat2, setgid);
    }
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (write(keeper, &code, sizeof(code)) == static_cast<ssize_t>(sizeof(code))) {
        close(keeper);
        while (wait(nullptr) > 0 || errno == EINTR) {
        }
    }
    return code;
}
