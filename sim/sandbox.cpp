#include "sandbox.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace sim {

namespace {

// The inode the kernel gives the initial user namespace (fixed since 3.8).
constexpr ino_t kHostUserNsIno = 0xEFFFFFFDU;

// One read of at most 4096 bytes, so longer files are cut. On failure *out keeps its old value.
bool ReadSmall(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf));
    close(fd);
    if (n < 0) {
        return false;
    }
    out->assign(buf, static_cast<size_t>(n));
    return true;
}

bool WriteSmall(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // The kernel takes an id map in a single write and only once, so a short write counts as
    // failure and is not continued.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// "inside outside count" lines of our map, as "inside inside count": every
// id we have keeps its number one level down.
std::string IdentityOf(const char *map)
{
    std::string text;
    std::string out;
    if (!ReadSmall(std::string("/proc/self/") + map, &text)) {
        return out;
    }
    unsigned long inside = 0;
    unsigned long outside = 0;
    unsigned long count = 0;
    const char *p = text.c_str();
    int used = 0;
    // Our line "0 1000 1" gives "0 0 1": the outside column of the child's map counts in our
    // namespace, where that id is 0. sscanf skips the newline left before the next line.
    while (sscanf(p, "%lu %lu %lu%n", &inside, &outside, &count, &used) == 3) {
        out += std::to_string(inside) + " " + std::to_string(inside) + " " + std::to_string(count) + "\n";
        p += used;
    }
    return out;
}

bool MapIds(pid_t child)
{
    std::string at = "/proc/" + std::to_string(child) + "/";
    if (WriteSmall(at + "uid_map", IdentityOf("uid_map")) && WriteSmall(at + "gid_map", IdentityOf("gid_map"))) {
        return true;
    }
    // Without the right to map others: ourselves only.
    return WriteSmall(at + "uid_map", "0 " + std::to_string(geteuid()) + " 1\n") &&
           WriteSmall(at + "setgroups", "deny") && WriteSmall(at + "gid_map", "0 " + std::to_string(getegid()) + " 1\n");
}

// Runs prepare two forks down, so only its effects outside memory, such as mounts, last. It keeps
// the caller's mount namespace, and a procfs it mounts shows the child's PID namespace.
bool Prepare(pid_t child, const std::function<int()> &prepare)
{
    pid_t helper = fork();
    if (helper < 0) {
        return false;
    }
    if (helper == 0) {
        std::string at = "/proc/" + std::to_string(child) + "/ns/";
        int pidNs = open((at + "pid").c_str(), O_RDONLY | O_CLOEXEC);
        int netNs = open((at + "net").c_str(), O_RDONLY | O_CLOEXEC);
        if (pidNs < 0 || netNs < 0 || setns(pidNs, CLONE_NEWPID) != 0 || setns(netNs, CLONE_NEWNET) != 0) {
            fprintf(stderr, "sandbox: join the new namespaces: %s\n", strerror(errno));
            _exit(1);
        }
        // setns moves only the children into the PID namespace.
        pid_t worker = fork();
        if (worker == 0) {
            // _exit leaves the stdio buffers copied by fork unflushed; the caller still holds that
            // text and would print it twice.
            _exit(prepare() == 0 ? 0 : 1);
        }
        // Read as a wait status, 1 means killed by a signal, so a wait that fails counts as a
        // failed prepare.
        int status = 1;
        while (worker > 0 && waitpid(worker, &status, 0) < 0 && errno == EINTR) {
        }
        _exit(worker > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1);
    }
    int status = 1;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A path as an overlay option: its separators escaped.
std::string OverlayPath(const std::string &p)
{
    std::string out;
    for (char c : p) {
        if (c == ',' || c == ':' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// A whole file of /proc (mountinfo grows past one read).
bool ReadSmallFile(const std::string &path, std::string *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    out->clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) {
        out->append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return n == 0;
}

}  // namespace

std::vector<std::string> MountPointsBelow(const std::string &dir)
{
    std::vector<std::string> found;
    std::string text;
    if (!ReadSmallFile("/proc/self/mountinfo", &text)) {
        return found;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        // ID PARENT MAJ:MIN ROOT MOUNTPOINT ...: blanks in it come as \040.
        size_t f = 0;
        for (int i = 0; i < 4 && f != std::string::npos; ++i) {
            f = line.find(' ', f + 1);
        }
        if (f == std::string::npos) {
            continue;
        }
        std::string raw = line.substr(f + 1, line.find(' ', f + 1) - f - 1);
        std::string mp;
        for (size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '\\' && i + 3 < raw.size()) {
                mp += static_cast<char>(std::stoi(raw.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                mp += raw[i];
            }
        }
        if (mp.compare(0, dir.size() + 1, dir + "/") == 0 && std::find(found.begin(), found.end(), mp) == found.end()) {
            found.push_back(mp);
        }
    }
    auto depth = [](const std::string &p) { return std::count(p.begin(), p.end(), '/'); };
    std::stable_sort(found.begin(), found.end(),
                     [&](const std::string &a, const std::string &b) { return depth(a) < depth(b); });
    return found;
}

int MountOverlay(const std::string &lower, const std::string &at, const std::string &empty)
{
    std::string opts = "lowerdir=" + OverlayPath(lower) + ":" + OverlayPath(empty);
    return mount("overlay", at.c_str(), "overlay", MS_RDONLY, opts.c_str());
}

bool InHostUserNamespace()
{
    struct stat st {};
    return stat("/proc/self/ns/user", &st) == 0 && st.st_ino == kHostUserNsIno;
}

int EnterUserNamespace()
{
    // Read before unshare: in the new namespace the ids are unmapped and would read as the
    // overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0) {
        return -1;
    }
    // For uid 1000 the map is "0 1000 1": the caller becomes root and no other id exists. Without
    // privilege the kernel refuses gid_map until setgroups is denied.
    if (!WriteSmall("/proc/self/setgroups", "deny") || !WriteSmall("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteSmall("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        return -1;
    }
    return 0;
}

// Returns like fork: the pid in the caller, 0 in the child, -1 with errno set on failure. nsFlags
// must leave out CLONE_NEWNS, or the child would copy the mounts before prepare has made its own.
pid_t StartSealed(int nsFlags, const std::function<int()> &prepare)
{
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        return -1;
    }
    // clone3 rather than unshare and fork: the child itself is process 1 of
    // its PID namespace. It goes on single-threaded, as after fork.
    struct clone_args args {};
    args.flags = CLONE_NEWUSER | static_cast<unsigned>(nsFlags);
    args.exit_signal = SIGCHLD;
    long pid = syscall(SYS_clone3, &args, sizeof(args));
    if (pid < 0 && errno == ENOSYS) {
        // Inside a sandbox of ours, whose filter hides clone3: the same
        // without a stack is a fork.
        pid = syscall(SYS_clone, static_cast<unsigned long>(args.flags) | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    }
    if (pid == 0) {
        // With its own copy of the write end open, the child would never see end of file if the
        // caller died.
        close(go[1]);
        char c = 0;
        ssize_t n;
        while ((n = read(go[0], &c, 1)) < 0 && errno == EINTR) {
        }
        // No byte means the caller gave up. The unshare has to follow prepare: mounts copied into
        // a namespace of a less privileged user namespace are locked together there.
        if (n != 1 || unshare(CLONE_NEWNS) != 0) {
            _exit(125);
        }
        close(go[0]);
        return 0;
    }
    close(go[0]);
    if (pid < 0) {
        close(go[1]);
        return -1;
    }
    int saved = 0;
    if (!MapIds(static_cast<pid_t>(pid))) {
        saved = errno;
        fprintf(stderr, "sandbox: map the user ids: %s\n", strerror(saved));
    } else if (!Prepare(static_cast<pid_t>(pid), prepare)) {
        saved = EIO;
    } else if (write(go[1], "g", 1) == 1) {
        close(go[1]);
        return static_cast<pid_t>(pid);
    }
    // These calls may change errno, hence the saved value. The waitpid leaves no zombie behind.
    close(go[1]);
    kill(static_cast<pid_t>(pid), SIGKILL);
    waitpid(static_cast<pid_t>(pid), nullptr, 0);
    errno = saved != 0 ? saved : EIO;
    return -1;
}

// alias is an IPv4 address in host byte order, 0 for none: 0x7F000002 is 127.0.0.2. The result
// tells only whether lo came up.
int LoopbackUp(unsigned alias)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return -1;
    }
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, "lo", 3);
    int rc = -1;
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        rc = ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    if (alias != 0) {
        struct ifreq al {};
        memcpy(al.ifr_name, "lo:0", 5);
        auto *sin = reinterpret_cast<struct sockaddr_in *>(&al.ifr_addr);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(alias);
        if (ioctl(s, SIOCSIFADDR, &al) == 0) {
            // The address and netmask fields share a union, so sin fills both. The address must
            // exist before its mask is set; all ones covers that single address.
            sin->sin_addr.s_addr = htonl(0xFFFFFFFF);
            ioctl(s, SIOCSIFNETMASK, &al);
        }
    }
    close(s);
    return rc;
}

// The tmpfs hides what was at `to`, so `from` must reach the old devices another way, such as
// through a descriptor opened earlier.
int MountOwnDev(const std::string &from, const std::string &to)
{
    if (mount("tmpfs", to.c_str(), "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m") != 0) {
        return -1;
    }
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string src = from + "/" + n;
        std::string dst = to + "/" + n;
        // A user namespace may not create device nodes, so the existing ones are bound, each over
        // an empty file.
        int fd = open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0 || close(fd) != 0 || mount(src.c_str(), dst.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            return -1;
        }
    }
    std::string pts = to + "/pts";
    std::string shm = to + "/shm";
    if (mkdir(pts.c_str(), 0755) != 0 || mkdir(shm.c_str(), 0755) != 0 ||
        mount("tmpfs", shm.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
        return -1;
    }
    // Pseudo-terminals are optional: without devpts there is no ptmx link, and the result is still
    // 0.
    if (mount("devpts", pts.c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") == 0) {
        symlink("pts/ptmx", (to + "/ptmx").c_str());
    }
    symlink("/proc/self/fd", (to + "/fd").c_str());
    symlink("/proc/self/fd/0", (to + "/stdin").c_str());
    symlink("/proc/self/fd/1", (to + "/stdout").c_str());
    symlink("/proc/self/fd/2", (to + "/stderr").c_str());
    return 0;
}

// A name already gone counts as removed. Symlinks are unlinked themselves, not followed.
bool RemoveBelow(int dirFd, const char *name)
{
    if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) {
        return true;
    }
    // Linux answers EISDIR for a directory, POSIX allows EPERM.
    if (errno != EISDIR && errno != EPERM) {
        return false;
    }
    int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    bool ok = true;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            // The call stands before ok, so one failure does not stop the removal of the remaining
            // entries.
            ok = RemoveBelow(dirfd(d), e->d_name) && ok;
        }
    }
    closedir(d);
    return ok && unlinkat(dirFd, name, AT_REMOVEDIR) == 0;
}

bool ClearSetIdBelow(int dirFd, const char *name)
{
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT;
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return true;
    }
    int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (S_ISDIR(st.st_mode) ? O_DIRECTORY : 0));
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0 && fchmod(fd, st.st_mode & 0777) != 0) {
        ok = false;
    }
    if (fremovexattr(fd, "security.capability") != 0 && errno != ENODATA && errno != ENOTSUP) {
        ok = false;
    }
    if (!S_ISDIR(st.st_mode)) {
        close(fd);
        return ok;
    }
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            ok = ClearSetIdBelow(dirfd(d), e->d_name) && ok;
        }
    }
    closedir(d);
    return ok;
}

// Gives "?" for a process that has ended, and for pid 0, which signals from outside the PID
// namespace carry.
std::string CommOf(pid_t pid)
{
    std::string c;
    if (!ReadSmall("/proc/" + std::to_string(pid) + "/comm", &c)) {
        return "?";
    }
    while (!c.empty() && c.back() == '\n') {
        c.pop_back();
    }
    return c;
}

}  // namespace sim
