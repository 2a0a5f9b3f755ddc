// Small file helpers of the launcher, and its way of failing.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "launcher.h"
#include "sandbox.h"

namespace devsim {

namespace {

// What the launcher made for this launch only, gone however it ends; the
// helper and the device's init (other processes) leave it to the launcher.
struct Throwaway {
    std::string dir;
    bool mountPoint;  // a tmpfs of the launcher's mount namespace may cover it
};
// In order of registration; RemoveThrowaways works from the back.
std::vector<Throwaway> g_throwaway;
// Stays 0 until RemoveOnExit runs. No process sees 0 as its own pid, so a failure before that
// removes nothing.
pid_t g_launcher = 0;

// A forked process inherits the list but has another pid, so it leaves without touching the
// directories. _exit also keeps it from flushing stdio output it inherited unwritten.
[[noreturn]] void Fail()
{
    if (getpid() == g_launcher) {
        RemoveThrowaways();
    }
    _exit(125);
}

}  // namespace

// Call it from the launcher process itself: the caller's pid becomes the one that Fail lets clean
// up.
void RemoveOnExit(const std::string &dir, bool mountPoint)
{
    g_launcher = getpid();
    g_throwaway.push_back({dir, mountPoint});
}

bool RemoveThrowaways()
{
    bool ok = true;
    // Newest first, so a directory made inside an earlier one goes before it. A failure is
    // remembered but does not stop the loop.
    for (auto it = g_throwaway.rbegin(); it != g_throwaway.rend(); ++it) {
        // The unmount may find nothing mounted, so its result is ignored. Using rmdir instead of
        // RemoveTree means that only an empty directory goes: if something is still mounted there,
        // its contents are left alone.
        if (it->mountPoint) {
            umount2(it->dir.c_str(), MNT_DETACH);
            ok = rmdir(it->dir.c_str()) == 0 && ok;
        } else if (!RemoveTree(it->dir)) {
            fprintf(stderr, "update-device: cannot remove %s\n", it->dir.c_str());
            ok = false;
        }
    }
    // A second call finds nothing to do and returns true.
    g_throwaway.clear();
    return ok;
}

// Prints errno, so it belongs directly after the call that failed. DieMsg is for failures that set
// none.
[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "update-device: %s: %s\n", what.c_str(), strerror(errno));
    Fail();
}

[[noreturn]] void DieMsg(const std::string &what)
{
    fprintf(stderr, "update-device: %s\n", what.c_str());
    Fail();
}

// Reads bytes unchanged, NULs included, which the flash images passed through here need. It
// follows links and waits on a FIFO; ReadBelow is the variant for directories the device writes.
bool ReadText(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[8192];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
    }
    fclose(f);
    return true;
}

void WriteText(const std::string &path, const std::string &text, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    // A short write counts as a failure too. The mode only matters when the file is created, and
    // the umask trims it.
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Die("write " + path);
    }
    close(fd);
}

void AppendText(const std::string &path, const std::string &text)
{
    // O_APPEND puts each write at the current end of the file, even when other processes append to
    // it. Failures are ignored.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
}

void MkdirP(const std::string &path, mode_t mode)
{
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        // Each round makes one longer prefix: "/a/b" gives "", which is skipped, then "/a", then
        // "/a/b". Directories that already exist are accepted.
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            Die("mkdir " + cur);
        }
        i = j + 1;
    }
}

// Looks at the name itself, so a dangling link exists. IsDir follows links instead.
bool Exists(const std::string &p)
{
    struct stat st {};
    return lstat(p.c_str(), &st) == 0;
}

bool IsDir(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void CopyFile(const std::string &from, const std::string &to)
{
    std::string text;
    struct stat st {};
    if (stat(from.c_str(), &st) != 0 || !ReadText(from, &text)) {
        Die("read " + from);
    }
    // Never a set-ID bit: what the launcher copies out is the host's to run.
    WriteText(to, text, st.st_mode & 0777);
    // Needed besides the mode given to WriteText, which the umask trims and which a file that
    // already existed ignores.
    chmod(to.c_str(), st.st_mode & 0777);
}

// Copies the tree below `from` into `to`, creating directories.
void CopyTree(const std::string &from, const std::string &to)
{
    DIR *d = opendir(from.c_str());
    if (d == nullptr) {
        // A missing source is no error: nothing is copied and `to` is not created.
        return;
    }
    MkdirP(to);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") {
            continue;
        }
        std::string s = from + "/" + n;
        struct stat st {};
        // lstat keeps a link to a directory from being walked as a directory, which could leave
        // the tree or loop.
        if (lstat(s.c_str(), &st) != 0) {
            continue;
        }
        // Directories, links and regular files are copied; FIFOs, sockets and device nodes are
        // passed over.
        if (S_ISDIR(st.st_mode)) {
            CopyTree(s, to + "/" + n);
        } else if (S_ISLNK(st.st_mode)) {
            char link[4096];
            // readlink adds no NUL, hence the byte held back for it.
            ssize_t l = readlink(s.c_str(), link, sizeof(link) - 1);
            if (l > 0) {
                link[l] = '\0';
                // symlink fails on a name that exists, so an older entry has to go first.
                unlink((to + "/" + n).c_str());
                if (symlink(link, (to + "/" + n).c_str()) != 0) {
                    Die("symlink " + to + "/" + n);
                }
            }
        } else if (S_ISREG(st.st_mode)) {
            CopyFile(s, to + "/" + n);
        }
    }
    closedir(d);
}

// Without a shell: after the device ends, this process can no longer fork
// (its children would belong to the ended PID namespace).
bool RemoveTree(const std::string &dir)
{
    int parent = open(Dirname(dir).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    // RemoveBelow takes an open parent and a name in it: "/tmp/x" becomes "/tmp" and "x", a plain
    // "x" becomes "." and "x".
    size_t cut = dir.rfind('/');
    bool ok = parent >= 0 && sim::RemoveBelow(parent, dir.substr(cut == std::string::npos ? 0 : cut + 1).c_str());
    if (parent >= 0) {
        close(parent);
    }
    return ok;
}

std::string Dirname(const std::string &p)
{
    size_t i = p.rfind('/');
    // "a" gives ".", "/a" gives "/" and "/a/b" gives "/a".
    return i == std::string::npos ? "." : i == 0 ? "/" : p.substr(0, i);
}

std::string RealPath(const std::string &p)
{
    char buf[PATH_MAX];
    // An empty string tells the caller that the path does not resolve.
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

}  // namespace devsim

// ---- below a directory the device writes ----

namespace devsim {

namespace {

// The same walk a name at a time, where a sandbox of ours refuses openat2
// (a launcher inside update-nsrun): no "..", no link on the way or at the end.
int ResolveByName(int dir, const std::string &rel, int flags, mode_t mode)
{
    // A duplicate, because the loop closes `at` at each step and the caller keeps its own
    // descriptor.
    int at = dup(dir);
    size_t from = 0;
    while (at >= 0) {
        size_t cut = rel.find('/', from);
        std::string name = rel.substr(from, cut == std::string::npos ? std::string::npos : cut - from);
        // Stricter than openat2, which allows a ".." that stays below the directory; the errno is
        // the one openat2 gives for an escape.
        if (name == "..") {
            close(at);
            errno = EXDEV;
            return -1;
        }
        // Only the last name gets the caller's flags. For "log/boot.log", "log" is opened as a
        // mere directory handle and "boot.log" with the flags asked for.
        if (cut == std::string::npos) {
            int fd = openat(at, name.empty() ? "." : name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            close(at);
            return fd;
        }
        // An empty name or "." stays in place, so "a//b" works. O_NOFOLLOW with O_DIRECTORY makes
        // a link fail here, which ends the loop.
        int next = name.empty() || name == "." ? dup(at)
                                               : openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        close(at);
        at = next;
        from = cut + 1;
    }
    return -1;
}

int Resolve(int dir, const std::string &rel, int flags, mode_t mode)
{
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a mode without O_CREAT with EINVAL, where openat would ignore it.
    how.mode = (flags & O_CREAT) != 0 ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(syscall(SYS_openat2, dir, rel.empty() ? "." : rel.c_str(), &how, sizeof(how)));
    // Only a missing system call leads to the slower walk. A refusal because of a link or an
    // escape stays a failure.
    if (fd < 0 && errno == ENOSYS) {
        return ResolveByName(dir, rel, flags, (flags & O_CREAT) != 0 ? mode : 0);
    }
    return fd;
}

std::string Basename(const std::string &p)
{
    size_t i = p.rfind('/');
    return i == std::string::npos ? p : p.substr(i + 1);
}

std::string ParentOf(const std::string &rel)
{
    size_t i = rel.rfind('/');
    // Empty for a plain name, which Resolve turns into ".", the top directory itself.
    return i == std::string::npos ? "" : rel.substr(0, i);
}

// The directory holding `rel`, and `rel`'s last name in *base.
Fd ParentBelow(const std::string &top, const std::string &rel, std::string *base)
{
    *base = Basename(rel);
    // Callers act on this open directory by name, so swapping a path component for a link
    // afterwards does not redirect them.
    Fd parent(OpenBelow(top, ParentOf(rel), O_PATH | O_DIRECTORY));
    if (parent.fd < 0) {
        Die(top + "/" + ParentOf(rel) + ": not a directory of its own (links are not followed)");
    }
    return parent;
}

}  // namespace

// A negative fd means the open failed and there is nothing to close.
Fd::~Fd()
{
    if (fd >= 0) {
        close(fd);
    }
}

// Names the open file itself, wherever it has moved. Only valid in this process and while the Fd
// lives.
std::string Fd::Path() const { return "/proc/self/fd/" + std::to_string(fd); }

int OpenBelow(const std::string &top, const std::string &rel, int flags, mode_t mode)
{
    // Links in `top` itself are followed; the ban on links applies to `rel`.
    Fd dir(open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return dir.fd < 0 ? -1 : Resolve(dir.fd, rel, flags, mode);
}

bool ReadBelow(const std::string &top, const std::string &rel, std::string *out, mode_t *mode)
{
    // Non-blocking: a FIFO planted there must not stop the launcher.
    Fd fd(OpenBelow(top, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY));
    struct stat st {};
    // Checks the opened descriptor, not the name, so the file tested is the file read.
    if (fd.fd < 0 || fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    out->clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd.fd, buf, sizeof(buf))) > 0) {
        out->append(buf, static_cast<size_t>(n));
    }
    if (mode != nullptr) {
        *mode = st.st_mode & 07777;
    }
    // 0 is the end of the file, -1 a read error: then the result is false, although *out may hold
    // a part.
    return n == 0;
}

int OpenFileBelow(const std::string &top, const std::string &rel, int flags, mode_t mode)
{
    std::string base;
    Fd parent = ParentBelow(top, rel, &base);
    struct stat st {};
    // Whatever else stands there (a link, a FIFO) was not ours: a file replaces it.
    if ((flags & O_CREAT) != 0 && fstatat(parent.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        // Only when the caller may create the file. A directory is left standing and makes the
        // open fail.
        unlinkat(parent.fd, base.c_str(), 0);
    }
    // The name can change after the check above, so the open guards itself as well: a link fails,
    // and a FIFO does not block.
    int fd = openat(parent.fd, base.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
    // The final word on what was opened. The errno is set by hand because fstat may well have
    // succeeded.
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if (fd >= 0) {
        // Non-blocking mode was only for the open; callers get an ordinary blocking descriptor.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    return fd;
}

void WriteBelow(const std::string &top, const std::string &rel, const std::string &text, mode_t mode)
{
    // The mode is set again after the write: the umask trims it at creation, a replaced file keeps
    // its old one, and writing can clear set-ID bits.
    Fd fd(OpenFileBelow(top, rel, O_WRONLY | O_CREAT | O_TRUNC, mode));
    if (fd.fd < 0 || write(fd.fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fchmod(fd.fd, mode) != 0) {
        Die("write " + top + "/" + rel);
    }
}

// A file that cannot be opened or written is ignored, but ParentBelow still ends the launcher when
// the directory is missing or reached through a link.
void AppendBelow(const std::string &top, const std::string &rel, const std::string &text)
{
    Fd fd(OpenFileBelow(top, rel, O_WRONLY | O_CREAT | O_APPEND, 0644));
    if (fd.fd >= 0) {
        ssize_t n = write(fd.fd, text.data(), text.size());
        (void)n;
    }
}

void MkdirBelow(const std::string &top, const std::string &rel, mode_t mode)
{
    std::string done;
    size_t i = 0;
    while (i < rel.size()) {
        size_t j = rel.find('/', i);
        j = j == std::string::npos ? rel.size() : j;
        if (j > i) {
            std::string name = rel.substr(i, j - i);
            // Starts again from the top for each name, so no step passes through a link. For
            // "proc/rmc" it opens the top and makes "proc", then opens "proc" and makes "rmc".
            Fd dir(OpenBelow(top, done, O_PATH | O_DIRECTORY));
            if (dir.fd < 0 || (mkdirat(dir.fd, name.c_str(), mode) != 0 && errno != EEXIST)) {
                Die("mkdir " + top + "/" + done + "/" + name + " (links are not followed)");
            }
            done += (done.empty() ? "" : "/") + name;
        }
        i = j + 1;
    }
    // EEXIST was accepted above, and a file or link of that name gives it too; this makes sure the
    // last name is a real directory. With an empty `rel` it only checks the top.
    Fd made(OpenBelow(top, done, O_PATH | O_DIRECTORY));
    if (made.fd < 0) {
        Die(top + "/" + rel + ": not a directory of its own (links are not followed)");
    }
}

bool ExistsBelow(const std::string &top, const std::string &rel)
{
    // A missing or linked parent gives false here, where the writing functions would end the
    // launcher.
    Fd parent(OpenBelow(top, ParentOf(rel), O_PATH | O_DIRECTORY));
    struct stat st {};
    return parent.fd >= 0 && fstatat(parent.fd, Basename(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

void CopyFileBelow(const std::string &fromTop, const std::string &from, const std::string &toTop,
                   const std::string &to)
{
    std::string text;
    mode_t mode = 0644;
    // The whole file passes through memory, and its permission bits go along to the copy.
    if (!ReadBelow(fromTop, from, &text, &mode)) {
        Die("read " + fromTop + "/" + from + " (a file of its own: links are not followed)");
    }
    WriteBelow(toTop, to, text, mode);
}

// Links are copied as links: they point into the device, where it reads them.
void CopyTreeBelow(const std::string &fromTop, const std::string &from, const std::string &toTop,
                   const std::string &to)
{
    int fd = OpenBelow(fromTop, from, O_RDONLY | O_DIRECTORY);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        // fdopendir takes over the descriptor, and closedir then closes it; only when it fails is
        // it still ours to close.
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    MkdirBelow(toTop, to);
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        struct stat st {};
        if (n == "." || n == ".." || fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        std::string s = from + "/" + n;
        // An empty `to` means the top directory itself, so no slash is put before the name.
        std::string t = to.empty() ? n : to + "/" + n;
        if (S_ISDIR(st.st_mode)) {
            // The subdirectory is opened again from the top, so one swapped for a link in the
            // meantime is skipped, not followed.
            CopyTreeBelow(fromTop, s, toTop, t);
        } else if (S_ISREG(st.st_mode)) {
            CopyFileBelow(fromTop, s, toTop, t);
        } else if (S_ISLNK(st.st_mode)) {
            char link[4096];
            ssize_t l = readlinkat(dirfd(d), n.c_str(), link, sizeof(link) - 1);
            std::string base;
            Fd parent = ParentBelow(toTop, t, &base);
            if (l > 0) {
                link[l] = '\0';
                // Makes room for the link. A directory of that name is not removed this way, and
                // symlinkat then fails and ends the launcher.
                unlinkat(parent.fd, base.c_str(), 0);
                if (symlinkat(link, parent.fd, base.c_str()) != 0) {
                    Die("symlink " + toTop + "/" + t);
                }
            }
        }
    }
    closedir(d);
}

bool RemoveTreeBelow(const std::string &top, const std::string &rel)
{
    // Only the last name is left to RemoveBelow. A parent that is missing or a link gives false,
    // and nothing is removed.
    Fd parent(OpenBelow(top, ParentOf(rel), O_PATH | O_DIRECTORY));
    return parent.fd >= 0 && sim::RemoveBelow(parent.fd, Basename(rel).c_str());
}

}  // namespace devsim
