// The device root: a tmpfs with overlays of the host's /usr, /etc and /opt,
// the stand-in tools, fresh /tmp, /var, /run and /dev, the board's files,
// its /proc and /sys, and the binds asked for.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "confine.h"
#include "launcher.h"
#include "sandbox.h"

namespace devsim {

namespace {

void Mount(const std::string &src, const std::string &dst, const char *type, unsigned long flags, const char *data)
{
    if (mount(src.c_str(), dst.c_str(), type, flags, data) != 0) {
        Die("mount " + dst);
    }
}

void BindFile(const std::string &src, const std::string &dst, bool ro)
{
    if (!Exists(dst)) {
        WriteText(dst, "");
    }
    Mount(src, dst, nullptr, MS_BIND, nullptr);
    if (ro) {
        Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
    }
}

void BindDir(const std::string &src, const std::string &dst, bool ro)
{
    MkdirP(dst);
    Mount(src, dst, nullptr, MS_BIND | MS_REC, nullptr);
    if (ro) {
        Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
    }
}

// A host directory shown read-only through an overlay of its own: a unix
// socket of the host's there is then another inode, and connect() to it is
// refused. What is mounted below it comes back as binds. Where no overlay
// can be made on it (a lower layer stacked too deep already) a bind.
void ShowDir(const Layout &l, const std::string &src, const std::string &dst)
{
    const std::string empty = l.scratch + "/empty";
    MkdirP(empty);
    MkdirP(dst);
    if (sim::MountOverlay(src, dst, empty) != 0) {
        BindDir(src, dst, true);
        return;
    }
    std::vector<std::string> shown;
    for (const std::string &below : sim::MountPointsBelow(src)) {
        bool covered = false;
        for (const std::string &outer : shown) {
            covered = covered || below.compare(0, outer.size() + 1, outer + "/") == 0;
        }
        if (!covered) {
            Mount(below, dst + below.substr(src.size()), nullptr, MS_BIND | MS_REC, nullptr);
            shown.push_back(below);
        }
    }
}

bool HostHasMtdDriver()
{
    std::string devs;
    return !ReadText("/proc/devices", &devs) || devs.find(" mtd\n") != std::string::npos || Exists("/proc/mtd");
}


// Where a device path lands before the overlays are mounted: in the upper
// layer of its overlay, or directly in the new root.
std::string Staged(const Layout &l, const std::string &devPath)
{
    for (const char *top : {"usr", "etc", "opt"}) {
        std::string prefix = std::string("/") + top + "/";
        if (devPath.compare(0, prefix.size(), prefix) == 0) {
            return l.scratch + "/up-" + top + devPath.substr(prefix.size() - 1);
        }
    }
    return l.root + devPath;
}

// /bin and /sbin are links into /usr on this host; resolve them.
std::string DevicePath(const std::string &p)
{
    for (const char *top : {"/bin/", "/sbin/", "/lib/", "/lib64/"}) {
        size_t n = strlen(top);
        if (p.compare(0, n, top) == 0) {
            char link[256];
            ssize_t l = readlink(std::string(top, n - 1).c_str(), link, sizeof(link) - 1);
            if (l > 0) {
                link[l] = '\0';
                std::string target = link[0] == '/' ? std::string(link) : "/" + std::string(link);
                return target + p.substr(n - 1);
            }
        }
    }
    return p;
}

void StageLink(const Layout &l, const std::string &devPath, const std::string &target)
{
    std::string at = Staged(l, DevicePath(devPath));
    MkdirP(Dirname(at));
    unlink(at.c_str());
    if (symlink(target.c_str(), at.c_str()) != 0) {
        Die("symlink " + at);
    }
}

constexpr const char *kToolBin = "/.sim/bin/update-standin-tools";

// A field board's /lib holds its C library under the names the tool copy
// binds over (libc-VERSION.so, libcrypt.so.N); this host keeps them in its
// multiarch directory under other names. Copies, not links: a write to one
// must not reach the library every program of the device loads.
void StageFieldLibraries(const Layout &l)
{
    Dl_info where {};
    if (dladdr(reinterpret_cast<void *>(&gnu_get_libc_version), &where) == 0 || where.dli_fname == nullptr) {
        return;
    }
    std::string libc = RealPath(where.dli_fname);
    std::string crypt = RealPath(Dirname(libc) + "/libcrypt.so.1");
    std::string dir = Dirname(Staged(l, DevicePath("/lib/libc.so")));
    MkdirP(dir);
    if (!libc.empty()) {
        CopyFile(libc, dir + "/libc-" + gnu_get_libc_version() + ".so");
    }
    if (!crypt.empty()) {
        CopyFile(crypt, dir + "/libcrypt.so.1");
    }
}

// Stand-in board tools, and BusyBox names the host lacks.
void StageTools(const Layout &l)
{
    for (const char *t : {"/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot", "/usr/sbin/ubiupdatevol", "/usr/bin/mmcwrite",
                          "/usr/bin/loadtools", "/usr/bin/flash_tool", "/usr/bin/mt", "/usr/bin/pg_ctl", "/bin/busybox",
                          "/usr/bin/tftp", "/usr/sbin/reboot", "/usr/sbin/halt", "/usr/sbin/poweroff",
                          "/usr/bin/flashmap", "/usr/bin/daemon", "/usr/bin/core", "/usr/bin/postgres"}) {
        StageLink(l, t, kToolBin);
    }
    StageFieldLibraries(l);
    for (const char *t : {"ftpget", "ftpput", "pidof", "killall", "unzip", "tar", "dd", "mount", "awk", "grep"}) {
        bool found = false;
        for (const char *d : {"/usr/bin/", "/usr/sbin/"}) {
            found = found || Exists(std::string(d) + t);
        }
        if (!found) {
            StageLink(l, std::string("/usr/bin/") + t, kToolBin);
        }
    }
    std::string pre = Staged(l, "/etc/ld.so.preload");
    MkdirP(Dirname(pre));
    WriteText(pre, "/.sim/bin/libupdate-board-preload.so\n");
    // The accounts a board has, and no secret of the host's: the overlay
    // would show the host's shadow files to root otherwise. Own files, so
    // that servers can add their users even in a user namespace.
    struct Account {
        const char *file;
        const char *text;
        mode_t mode;
    };
    static constexpr Account kAccounts[] = {
        {"passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n", 0644},
        {"group", "root:x:0:\nnogroup:x:65534:\n", 0644},
        {"shadow", "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n", 0600},
        {"gshadow", "root:*::\nnogroup:*::\n", 0600},
    };
    // The backups (NAME-) too: they are copies of the host's.
    for (const Account &a : kAccounts) {
        for (const char *suffix : {"", "-"}) {
            WriteText(Staged(l, std::string("/etc/") + a.file + suffix), a.text, a.mode);
        }
    }
    MkdirP(Staged(l, "/etc/pam.d"));
    WriteText(Staged(l, "/etc/pam.d/vsftpd-sim"),
              "auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_permit.so\n");
}

// BOARD/root: files of the board's own file system. A link at the top
// would stand where the launcher mounts: left out.
void StageBoardRoot(const Layout &l)
{
    int fd = OpenBelow(l.board, "root", O_RDONLY | O_DIRECTORY);
    DIR *d = fd >= 0 ? fdopendir(fd) : nullptr;
    if (d == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        struct stat st {};
        if (n == "." || n == ".." || n == "var" || n == "tmp" || n == "run" ||
            fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        std::string s = "root/" + n;
        if (S_ISDIR(st.st_mode) && (n == "usr" || n == "etc" || n == "opt")) {
            CopyTreeBelow(l.board, s, l.scratch, "up-" + n);
        } else if (S_ISDIR(st.st_mode)) {
            CopyTreeBelow(l.board, s, l.root, n);
        } else if (S_ISREG(st.st_mode)) {
            CopyFileBelow(l.board, s, l.root, n);
        }
    }
    closedir(d);
}

constexpr const char *kHostSbin = "/.sim/host-sbin";

// A directory of the device's own instead of the overlay's: what was staged
// for it moves to the scratch tmpfs (bound over it once the overlay is up),
// and an empty one stays behind as the mount point.
std::string OwnDir(const Layout &l, const char *devPath, const char *name)
{
    std::string up = Staged(l, devPath);
    std::string own = l.scratch + "/" + name;
    MkdirP(up);
    if (rename(up.c_str(), own.c_str()) != 0) {
        Die("rename " + up);
    }
    MkdirP(up);
    return own;
}

struct OwnDirSpec {
    const char *devPath;
    const char *name;
};
// The tool copy copies /usr/sbin into memory on every stage, and takes the
// loader's name from a listing of the multiarch directory: both as small
// as a field board's (a merged overlay listing alone costs more than the
// copy of a field board's /usr/sbin).
constexpr OwnDirSpec kOwnDirs[] = {{"/usr/sbin", "sbin"}, {"/usr/lib/arm-linux-gnueabihf", "armhf"}};

// /usr/sbin: the stand-ins and the board's own files; each of the host's
// programs there becomes a link to the host's file, which the device's
// servers run; the host's links stay links.
void StageHostSbin(const std::string &own)
{
    DIR *d = opendir("/usr/sbin");
    if (d == nullptr) {
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        std::string at = own + "/" + n;
        struct stat st {};
        if (n == "." || n == ".." || Exists(at) || fstatat(dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        std::string target = std::string(kHostSbin) + "/" + n;
        char link[512];
        ssize_t len = S_ISLNK(st.st_mode) ? readlinkat(dirfd(d), n.c_str(), link, sizeof(link) - 1) : -1;
        if (len > 0) {
            target.assign(link, static_cast<size_t>(len));
        }
        if (symlink(target.c_str(), at.c_str()) != 0) {
            Die("symlink " + at);
        }
    }
    closedir(d);
}

// The multiarch directory: the board's loader alone (the host's armhf one
// when it has one, else an empty stand-in), not every library installed
// for the cross build.
void StageMultiarch(const std::string &own)
{
    const std::string loader = own + "/ld-linux-armhf.so.3";
    const std::string host = "/usr/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3";
    struct stat st {};
    if (Exists(loader)) {
        return;
    }
    if (stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        CopyFile(host, loader);
    } else {
        WriteText(loader, "", 0755);
    }
}

void StageOwnDirs(const Layout &l)
{
    StageHostSbin(OwnDir(l, kOwnDirs[0].devPath, kOwnDirs[0].name));
    StageMultiarch(OwnDir(l, kOwnDirs[1].devPath, kOwnDirs[1].name));
}

void BindOwnDirs(const Layout &l)
{
    for (const OwnDirSpec &d : kOwnDirs) {
        BindDir(l.scratch + "/" + d.name, l.root + d.devPath, false);
    }
}

std::string MmcName(int i) { return i == 0 ? "mmcblk0" : "mmcblk0p" + std::to_string(i); }

void BuildDev(const Layout &l, const Board &b)
{
    std::string dev = l.root + "/dev";
    if (sim::MountOwnDev("/dev", dev) != 0) {
        Die("mount " + dev);
    }
    symlink("/proc/1/fd/1", (dev + "/console").c_str());
    // A program that bypasses the emulation must fail on the node: the real
    // character device (no driver behind it here) or, where no node can be
    // made, a directory.
    bool nodes = !l.userns && !HostHasMtdDriver();
    for (int i = 0; i < b.nParts; ++i) {
        std::string p = dev + "/mtd" + std::to_string(i);
        if (!nodes || mknod(p.c_str(), S_IFCHR | 0660, makedev(90, 2 * i)) != 0) {
            mkdir(p.c_str(), 0);
        }
    }
    // Never a block node: the host may have a real disk behind the number.
    for (int i = 0; i < b.nMmc; ++i) {
        if (b.mmc[i].size != 0) {
            mkdir((dev + "/" + MmcName(i)).c_str(), 0);
        }
    }
    WriteText(dev + "/hal_misc", "", 0600);
}

void BuildSim(const Layout &l, const Board &b)
{
    std::string s = l.root + "/.sim";
    Mount("tmpfs", s, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=4m");
    MkdirP(s + "/node");
    for (int i = 0; i < b.nParts; ++i) {
        WriteText(s + "/node/mtd" + std::to_string(i), "", 0600);
    }
    for (int i = 0; i < b.nMmc; ++i) {
        if (b.mmc[i].size != 0) {
            WriteText(s + "/node/" + MmcName(i), "", 0600);
        }
    }
    WriteText(s + "/node/hal_misc", "", 0600);
    MkdirP(s + "/proc/rmc");
    for (const char *f : {"board_type", "uboot_rev", "env", "mtd"}) {
        std::string from = std::string("proc/") + f;
        if (ExistsBelow(l.board, from)) {
            CopyFileBelow(l.board, from, s, from);
        } else if (strcmp(f, "mtd") == 0) {
            char text[4096];
            size_t n = sim::FormatProcMtd(b, text, sizeof(text));
            WriteText(s + "/proc/mtd", std::string(text, n), 0444);
        }
    }
    WriteText(s + "/proc/rmc/test", "", 0644);
    ShowDir(l, l.simBin, s + "/bin");
    BindDir(l.board, s + "/board", false);
    if (IsDir("/usr/sbin")) {
        ShowDir(l, "/usr/sbin", l.root + kHostSbin);
    }
    std::string bb = RealPath("/bin/busybox");
    if (!bb.empty()) {
        BindFile(bb, s + "/busybox", true);
    }
}

void BuildProc(const Layout &l)
{
    std::string p = l.root + "/proc";
    // Read-only as a whole: ids map to the host's, so root in the device
    // would pass the checks of files acting on the whole machine
    // (/proc/sys, /proc/irq, sysrq-trigger).
    Mount("proc", p, "proc", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    sim::MaskProc(p.c_str());
    if (!ExistsBelow(l.board, "proc/cmdline")) {
        WriteBelow(l.board, "proc/cmdline", "\n");
    }
    Fd cmdline(OpenFileBelow(l.board, "proc/cmdline", O_RDONLY));
    if (cmdline.fd < 0) {
        Die(l.board + "/proc/cmdline: not a file of its own (links are not followed)");
    }
    BindFile(cmdline.Path(), p + "/cmdline", true);
    WriteBelow(l.board, "log/drop_caches", "");
    Fd drop(OpenFileBelow(l.board, "log/drop_caches", O_RDWR));
    if (drop.fd < 0) {
        Die("open " + l.board + "/log/drop_caches");
    }
    BindFile(drop.Path(), p + "/sys/vm/drop_caches", false);
}

void MountOverlays(const Layout &l)
{
    for (const char *top : {"usr", "etc", "opt"}) {
        std::string host = std::string("/") + top;
        if (!IsDir(host)) {
            continue;
        }
        std::string up = l.scratch + "/up-" + top;
        std::string wk = l.scratch + "/wk-" + top;
        MkdirP(up);
        MkdirP(wk);
        MkdirP(l.root + host);
        std::string opts = "lowerdir=" + host + ",upperdir=" + up + ",workdir=" + wk + (l.userns ? ",userxattr" : "");
        Mount("overlay", l.root + host, "overlay", 0, opts.c_str());
    }
    // /bin, /lib, ... as on the host.
    DIR *d = opendir("/");
    while (d != nullptr) {
        struct dirent *e = readdir(d);
        if (e == nullptr) {
            closedir(d);
            break;
        }
        std::string n = e->d_name;
        char link[256];
        ssize_t len = readlink(("/" + n).c_str(), link, sizeof(link) - 1);
        if (len > 0) {
            link[len] = '\0';
            symlink(link, (l.root + "/" + n).c_str());
        }
    }
}

}  // namespace

void BuildRoot(const Layout &l, const Board &b, const Options &o)
{
    Mount("tmpfs", l.scratch, "tmpfs", 0, "mode=0755");
    MkdirP(l.root);
    Mount(l.root, l.root, nullptr, MS_BIND, nullptr);
    StageTools(l);
    StageBoardRoot(l);
    StageOwnDirs(l);
    MountOverlays(l);
    BindOwnDirs(l);
    std::string pre = l.root + "/etc/ld.so.preload";
    Mount(pre, pre, nullptr, MS_BIND, nullptr);
    Mount("none", pre, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    for (const char *d : {"proc", "sys", "tmp", "var", "run", "root", ".sim", "dev"}) {
        MkdirBelow(l.root, d);
    }
    Mount("tmpfs", l.root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Mount("tmpfs", l.root + "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    Mount("tmpfs", l.root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    BuildDev(l, b);
    BuildSim(l, b);
    BuildProc(l);
    if (mount("sysfs", (l.root + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        BindDir("/sys", l.root + "/sys", true);
    }
    for (const char *d : {"/var/log", "/var/tmp", "/var/runtime"}) {
        MkdirP(l.root + d);
    }
    chmod((l.root + "/var/tmp").c_str(), 01777);
    Fd runtime(OpenBelow(l.board, "runtime", O_PATH | O_DIRECTORY));
    if (runtime.fd < 0) {
        Die(l.board + "/runtime: not a directory of its own (links are not followed)");
    }
    BindDir(runtime.Path(), l.root + "/var/runtime", false);
    for (const char *d : {"var", "tmp", "run"}) {
        CopyTreeBelow(l.board, std::string("root/") + d, l.root, d);
    }
    if (!l.buildDir.empty()) {
        MkdirBelow(l.root, l.buildDir.substr(1));
        ShowDir(l, l.buildDir, l.root + l.buildDir);
    }
    // Their places in the device root are made without following a link
    // copied in from the board.
    for (size_t i = 0; i < o.binds.size(); ++i) {
        const std::string &src = o.binds[i].first;
        const std::string rel = o.binds[i].second.substr(1);
        std::string dst = l.root + o.binds[i].second;
        if (IsDir(src)) {
            MkdirBelow(l.root, rel);
            BindDir(src, dst, o.bindRo[i]);
        } else {
            MkdirBelow(l.root, Dirname(o.binds[i].second).substr(1));
            if (!ExistsBelow(l.root, rel)) {
                WriteBelow(l.root, rel, "");
            }
            BindFile(src, dst, o.bindRo[i]);
        }
    }
    if (b.tmpReboot) {
        symlink(kToolBin, (l.root + "/tmp/reboot").c_str());
    }
}

void PivotInto(const std::string &root)
{
    // The inherited root is locked in place; a bind of it on itself is ours
    // to pivot into, with everything below it still locked.
    if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 || chdir(root.c_str()) != 0 ||
        syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 || chdir("/") != 0) {
        Die("pivot_root");
    }
}

}  // namespace devsim
