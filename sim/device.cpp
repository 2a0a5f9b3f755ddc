// update-device: the simulated board. Boots a device from a board directory
// and runs one command in it, under an init that is process 1 there.
//
//   update-device [--board DIR] [--timeout SEC] [--bind SRC[:DST]] [--bind-ro SRC[:DST]]
//                 [--env NAME=VALUE] [--cwd DIR] [--keep PATH] [--updater PATH] [--pty] [--] CMD...
//   update-device init DIR                         create a board directory (board 9)
//   update-device flash DIR read MTD [OFF LEN]     dump flash contents to stdout
//   update-device flash DIR write MTD OFF FILE     preset flash contents (factory image)
//
// The device has its own PID, mount, network, UTS and IPC namespaces (through
// a user namespace when not started by root), a root made of overlays of the
// host's /usr, /etc and /opt with fresh /tmp, /var, /run and /dev, and the
// board emulation preloaded into every program. See sim/README.md.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <netinet/in.h>
#include <sched.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_conf.h"
#include "confine.h"
#include "flash_state.h"

namespace {

using sim::Board;

// errno is read here, so nothing that could change it may run between the failing call and this
// one. _exit skips atexit handlers and stdio flushing, which keeps a forked child from repeating
// its parent's. 125 stands for a failure of update-device itself; 124 is a timeout, 126 a device
// that went down without its command ending, 127 a command that could not be executed.
[[noreturn]] void Die(const std::string &what)
{
    fprintf(stderr, "update-device: %s: %s\n", what.c_str(), strerror(errno));
    _exit(125);
}

[[noreturn]] void DieMsg(const std::string &what)
{
    fprintf(stderr, "update-device: %s\n", what.c_str());
    _exit(125);
}

// The command is not copied: cmd points into argv of main, whose closing null pointer execvpe
// relies on.
struct Options {
    std::string board;
    unsigned timeout = 60;
    std::vector<std::pair<std::string, std::string>> binds;  // src, dst
    // Runs parallel to binds: ParseOptions appends to both for one option and BuildRoot reads both
    // with the same index, so they must keep equal length.
    std::vector<bool> bindRo;
    std::vector<std::string> env;
    std::vector<std::string> keep;
    std::string cwd = "/";
    std::string updater;
    bool pty = false;
    char **cmd = nullptr;
};

// ---- small file helpers -------------------------------------------------------

bool ReadText(const std::string &path, std::string *out)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        return false;
    }
    char buf[8192];
    size_t n;
    out->clear();
    // Reads until nothing comes instead of asking for the size first, because files below /proc
    // report a size of 0.
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        out->append(buf, n);
    }
    fclose(f);
    return true;
}

// The text goes out in a single write and a short one is fatal; the uid_map and gid_map files that
// EnterUserNamespace fills accept their content only in one piece. The mode counts just when the
// file is created, and the umask still cuts it.
void WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        Die("write " + path);
    }
    close(fd);
}

// Failure is ignored, since a lost log line should not end a run. O_APPEND puts the text at the
// current end even though the launcher and init both add to boot.log.
void AppendText(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, text.data(), text.size());
        (void)n;
        close(fd);
    }
}

// Creates one prefix after the other: for "/a/b" these are the empty string, which is skipped,
// then "/a" and "/a/b". EEXIST passes, so a path that is already there in part or in full is fine.
void MkdirP(const std::string &path, mode_t mode = 0755)
{
    std::string cur;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) {
            j = path.size();
        }
        cur = path.substr(0, j);
        if (!cur.empty() && mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) {
            Die("mkdir " + cur);
        }
        i = j + 1;
    }
}

// lstat does not follow links, so a dangling link counts as existing. IsDir uses stat and judges
// the target of a link instead.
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
    WriteText(to, text, st.st_mode & 07777);
    // The mode given to WriteText is cut by the umask and has no effect on a file that was there
    // before; chmod sets it in both cases.
    chmod(to.c_str(), st.st_mode & 07777);
}

// Copies the tree below `from` into `to`, creating directories.
void CopyTree(const std::string &from, const std::string &to)
{
    // A missing source directory is no error: BuildRoot passes BOARD/root/var, tmp and run without
    // checking for them.
    DIR *d = opendir(from.c_str());
    if (d == nullptr) {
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
        if (lstat(s.c_str(), &st) != 0) {
            continue;
        }
        // The type comes from lstat, so a link to a directory is recreated as a link and not
        // descended into. That keeps the recursion inside the tree and free of loops. Sockets,
        // FIFOs and device nodes match no branch and are left out.
        if (S_ISDIR(st.st_mode)) {
            CopyTree(s, to + "/" + n);
        } else if (S_ISLNK(st.st_mode)) {
            char link[4096];
            ssize_t l = readlink(s.c_str(), link, sizeof(link) - 1);
            if (l > 0) {
                link[l] = '\0';
                // symlink fails with EEXIST on a taken name, so an older entry has to go first.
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
    auto rm = [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); };
    // FTW_DEPTH hands over the content of a directory before the directory itself, which remove
    // can delete only when empty. FTW_PHYS keeps the walk from following links out of the tree.
    // The first failing remove ends the walk and makes the result false.
    return nftw(dir.c_str(), rm, 16, FTW_DEPTH | FTW_PHYS) == 0;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".", so the result can be passed to MkdirP in
// each case.
std::string Dirname(const std::string &p)
{
    size_t i = p.rfind('/');
    return i == std::string::npos ? "." : i == 0 ? "/" : p.substr(0, i);
}

// Empty when the path does not resolve, for example because it does not exist; ParseOptions and
// BuildSim test for that.
std::string RealPath(const std::string &p)
{
    char buf[PATH_MAX];
    return realpath(p.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

// ---- the board directory ------------------------------------------------------

const char *kDefaultConf =
    "# Board description of the simulated device (see sim/README.md).\n"
    "# Without mtd lines the board-9 partition table applies:\n"
    "# 128 MiB NAND, 128 KiB erase blocks, 2 KiB pages.\n"
    "flash nand\n";

void InitBoardDir(const std::string &dir)
{
    MkdirP(dir);
    for (const char *sub : {"/proc", "/proc/rmc", "/root/program", "/runtime", "/store", "/log", "/flash", "/last"}) {
        MkdirP(dir + sub);
    }
    // board.conf is written last and so marks a complete directory. A setup that was interrupted
    // is done again on the next call, while a finished board keeps its edited files and gains only
    // directories that are missing.
    if (Exists(dir + "/board.conf")) {
        return;
    }
    WriteText(dir + "/proc/board_type", "NVR-B9\n");
    WriteText(dir + "/proc/uboot_rev", "1.60.0.9\n");
    WriteText(dir + "/proc/env",
              "bootdelay=1\nbaudrate=115200\nDEVICE_SERIAL_NUMBER=B9SIM0000000001\n"
              "MAC_ADDRESS=02:00:00:00:09:01\nBOARD_SERIAL_NUMBER=B9BRD0000000001\n");
    WriteText(dir + "/proc/cmdline",
              "mem=256M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs mtdparts=nand:...\n");
    WriteText(dir + "/root/program/.version",
              "PUB: V2.01.03.B01\nNEW: V2.01.03.B01\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n");
    WriteText(dir + "/board.conf", kDefaultConf);
}

void LoadBoard(const std::string &dir, Board *b, std::string *text)
{
    // The defaults go in before the parser runs, so that board.conf may leave things out. The raw
    // text is handed back as well, because NoteUpdater searches it and PrepareFlash hashes it.
    sim::DefaultBoard9(b);
    if (!ReadText(dir + "/board.conf", text)) {
        Die("read " + dir + "/board.conf");
    }
    char err[256];
    if (sim::ParseBoard(text->c_str(), b, err, sizeof(err)) != 0) {
        DieMsg(dir + "/" + err);
    }
}

// Creates the chip image and the shared state, applies the power-up state.
uint32_t PrepareFlash(const std::string &dir, const Board &b, const std::string &conf)
{
    std::string chip = dir + "/flash/chip.img";
    int fd = open(chip.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        Die("open " + chip);
    }
    // Bytes added by ftruncate read as 0. As the contents are stored inverted, a new chip image
    // reads as 0xFF throughout, which is erased flash, without a byte being written.
    if (static_cast<uint64_t>(st.st_size) != b.chipSize && ftruncate(fd, static_cast<off_t>(b.chipSize)) != 0) {
        Die("size " + chip);
    }
    close(fd);
    uint32_t nBlocks = static_cast<uint32_t>(b.chipSize / b.eraseSize);
    std::string statePath = dir + "/flash/state";
    fd = open(statePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // One state byte per erase block follows the header: 128 MiB in blocks of 128 KiB make 1024
    // bytes.
    size_t len = sim::kStateHeader + nBlocks;
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(len)) != 0) {
        Die("open " + statePath);
    }
    // The mapping is shared, so the changes below land in the state file, and it outlives the
    // descriptor closed next.
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED) {
        Die("mmap " + statePath);
    }
    auto *s = static_cast<sim::FlashState *>(m);
    auto *blocks = static_cast<uint8_t *>(m) + sim::kStateHeader;
    uint32_t hash = sim::HashText(conf.c_str());
    // A new file, or one made for another number of blocks, starts from zero, including the boot
    // counter and the marks of bad blocks.
    if (memcmp(s->magic, sim::kStateMagic, sizeof(s->magic)) != 0 || s->nBlocks != nBlocks) {
        memset(m, 0, len);
        memcpy(s->magic, sim::kStateMagic, sizeof(s->magic));
        s->nBlocks = nBlocks;
    }
    // The counters belong to one exact text of board.conf. Any edit, even of a comment in it,
    // starts them again, while the boot counter and the block flags stay.
    if (s->confHash != hash) {
        memset(s->faultHits, 0, sizeof(s->faultHits));
        memset(s->toolRuns, 0, sizeof(s->toolRuns));
        memset(s->cutHits, 0, sizeof(s->cutHits));
        s->confHash = hash;
    }
    // Locks do not survive a power-up: the bit is cleared and set anew from lockAll, and the other
    // bits of the byte are carried over. The single locks of the board come on top further down,
    // so this loop has to run first.
    for (uint32_t i = 0; i < nBlocks; ++i) {
        blocks[i] = static_cast<uint8_t>((blocks[i] & ~sim::BLOCK_LOCKED) | (b.lockAll ? sim::BLOCK_LOCKED : 0));
    }
    // Offsets become block numbers by division: 0x40000 with blocks of 128 KiB marks block 2. The
    // bit is only added here, so a block that was already marked bad stays so.
    for (int i = 0; i < b.nBad; ++i) {
        blocks[b.bad[i] / b.eraseSize] |= sim::BLOCK_BAD;
    }
    for (int i = 0; i < b.nLocks; ++i) {
        blocks[b.locks[i] / b.eraseSize] |= sim::BLOCK_LOCKED;
    }
    // The flash subcommand comes through here too and therefore counts as a boot and resets the
    // locks.
    uint32_t boot = ++s->boots;
    munmap(m, len);
    // Entry 0 is the whole card and gives the size of the image. Unlike the chip image, this file
    // only grows: a larger one from an earlier configuration keeps its length.
    if (b.nMmc > 0) {
        std::string mmc = dir + "/flash/mmc.img";
        fd = open(mmc.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0 || fstat(fd, &st) != 0 ||
            (static_cast<uint64_t>(st.st_size) < b.mmc[0].size && ftruncate(fd, static_cast<off_t>(b.mmc[0].size)) != 0)) {
            Die("open " + mmc);
        }
        close(fd);
    }
    return boot;
}

int ParseMtd(const Board &b, const char *s)
{
    const char *p = strncmp(s, "mtd", 3) == 0 ? s + 3 : s;
    char *end = nullptr;
    long n = strtol(p, &end, 10);
    if (*p == '\0' || *end != '\0' || n < 0 || n >= b.nParts) {
        DieMsg(std::string("no partition ") + s + " on this board");
    }
    return static_cast<int>(n);
}

// Host-side access to the flash contents (stored inverted).
int FlashCommand(int argc, char **argv)
{
    if (argc < 5) {
        DieMsg("usage: update-device flash DIR read MTD [OFF LEN] | write MTD OFF FILE");
    }
    std::string dir = argv[2];
    Board b {};
    std::string conf;
    LoadBoard(dir, &b, &conf);
    // Creates the images where they are missing, so that contents can be read or preset before the
    // device has ever run.
    PrepareFlash(dir, b, conf);
    int mtd = ParseMtd(b, argv[4]);
    const sim::Part &p = b.parts[mtd];
    int fd = open((dir + "/flash/chip.img").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Die("open chip image");
    }
    std::vector<uint8_t> buf(1 << 16);
    if (strcmp(argv[3], "read") == 0) {
        uint64_t off = argc > 5 ? strtoull(argv[5], nullptr, 0) : 0;
        // Without LEN the rest of the partition is read: size 0x100000 and OFF 0x20000 give
        // 0xE0000. An OFF behind the end gives 0 here, which avoids an unsigned wrap, and is then
        // refused by the range check.
        uint64_t len = argc > 6 ? strtoull(argv[6], nullptr, 0) : p.size - (off < p.size ? off : p.size);
        if (off + len > p.size) {
            DieMsg("range outside the partition");
        }
        while (len > 0) {
            size_t c = len < buf.size() ? static_cast<size_t>(len) : buf.size();
            ssize_t r = pread(fd, buf.data(), c, static_cast<off_t>(p.off + off));
            size_t got = r > 0 ? static_cast<size_t>(r) : 0;
            // What pread does not deliver is filled with 0 and leaves the loop below as 0xFF, like
            // erased flash. The output thus has the requested length.
            memset(buf.data() + got, 0, c - got);
            for (size_t i = 0; i < c; ++i) {
                buf[i] = static_cast<uint8_t>(~buf[i]);
            }
            if (fwrite(buf.data(), 1, c, stdout) != c) {
                Die("write stdout");
            }
            off += c;
            len -= c;
        }
        return 0;
    }
    if (strcmp(argv[3], "write") == 0 && argc == 7) {
        uint64_t off = strtoull(argv[5], nullptr, 0);
        std::string data;
        if (!ReadText(argv[6], &data)) {
            Die(std::string("read ") + argv[6]);
        }
        if (off + data.size() > p.size) {
            DieMsg("image does not fit the partition");
        }
        // The whole image is inverted in memory first, so that it can go out in one pwrite. The
        // bytes are replaced as they are: no erase comes before, and the block flags in the state
        // file are not touched.
        for (char &c : data) {
            c = static_cast<char>(~c);
        }
        if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(p.off + off)) != static_cast<ssize_t>(data.size())) {
            Die("write chip image");
        }
        return 0;
    }
    DieMsg("usage: update-device flash DIR read MTD [OFF LEN] | write MTD OFF FILE");
}

// ---- namespaces and mounts ----------------------------------------------------

// True for the machine's own root: every user id mapped to itself.
bool FullRoot()
{
    std::string map;
    if (!ReadText("/proc/self/uid_map", &map)) {
        return false;
    }
    unsigned long inside = 1;
    unsigned long outside = 1;
    unsigned long count = 0;
    // The initial user namespace shows "0 0 4294967295", the full range of ids. Root in a user
    // namespace with a shorter or shifted map fails one of the comparisons. The starting values
    // matter to none of them, since sscanf has to fill all three first.
    return sscanf(map.c_str(), "%lu %lu %lu", &inside, &outside, &count) == 3 && inside == 0 && outside == 0 &&
           count == 4294967295UL;
}

void EnterUserNamespace()
{
    // The ids have to be taken before unshare: in the new namespace they are unmapped until
    // uid_map is written, and getuid would return the overflow id.
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0) {
        Die("unshare(user); this kernel does not let unprivileged users create namespaces");
    }
    // The kernel accepts gid_map from an unprivileged process only after setgroups has been
    // denied, so this order is fixed. Each map covers one id: user 1000 writes "0 1000 1" and is
    // root inside, with its own rights outside.
    WriteText("/proc/self/setgroups", "deny");
    WriteText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
    WriteText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

void Mount(const std::string &src, const std::string &dst, const char *type, unsigned long flags, const char *data)
{
    if (mount(src.c_str(), dst.c_str(), type, flags, data) != 0) {
        Die("mount " + dst);
    }
}

void BindFile(const std::string &src, const std::string &dst, bool ro)
{
    // A bind mount of a file needs an existing file to cover, and an empty one will do.
    if (!Exists(dst)) {
        WriteText(dst, "");
    }
    Mount(src, dst, nullptr, MS_BIND, nullptr);
    // The call that creates a bind mount ignores MS_RDONLY, so a second one has to set it. That
    // remount replaces the flags of the mount; nosuid and nodev are named because a user namespace
    // may not drop them where they were inherited.
    if (ro) {
        Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
    }
}

void BindDir(const std::string &src, const std::string &dst, bool ro)
{
    MkdirP(dst);
    // MS_REC takes the mounts below src along. In a user namespace the kernel refuses a plain bind
    // that would uncover what those mounts hide.
    Mount(src, dst, nullptr, MS_BIND | MS_REC, nullptr);
    if (ro) {
        Mount("none", dst, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV, nullptr);
    }
}

void LoopbackUp()
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return;
    }
    struct ifreq ifr {};
    memcpy(ifr.ifr_name, "lo", 3);
    if (ioctl(s, SIOCGIFFLAGS, &ifr) == 0) {
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        ioctl(s, SIOCSIFFLAGS, &ifr);
    }
    // The board's own address, on the loopback only: resolvers asked for
    // configured addresses (AI_ADDRCONFIG) ignore 127.0.0.0/8 and would
    // refuse "127.0.0.1" without it. It reaches nothing outside.
    struct ifreq al {};
    memcpy(al.ifr_name, "lo:0", 5);
    auto *sin = reinterpret_cast<struct sockaddr_in *>(&al.ifr_addr);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0xC0A80109);  // 192.168.1.9
    if (ioctl(s, SIOCSIFADDR, &al) == 0) {
        // sin stays valid for the second call because address and netmask share one place in the
        // ifreq union. The mask of 32 bits keeps this to a single address; a wider one would make
        // the loopback answer for its neighbours too.
        sin->sin_addr.s_addr = htonl(0xFFFFFFFF);
        ioctl(s, SIOCSIFNETMASK, &al);
    }
    close(s);
}

// When /proc/devices cannot be read the answer is yes, which makes BuildDev create no nodes. The
// search includes the blank and the line end, so that "mtdblock" does not match.
bool HostHasMtdDriver()
{
    std::string devs;
    return !ReadText("/proc/devices", &devs) || devs.find(" mtd\n") != std::string::npos || Exists("/proc/mtd");
}

// These are paths of the host. They hold until PivotInto has changed the root; after that the
// board directory is reached as /.sim/board.
struct Layout {
    std::string scratch;  // tmpfs holding the root and the upper layers
    std::string root;
    std::string simBin;   // build/<preset>/sim on the host
    std::string buildDir;
    std::string board;
    bool userns = false;
};

// Where a device path lands before the overlays are mounted: in the upper
// layer of its overlay, or directly in the new root.
std::string Staged(const Layout &l, const std::string &devPath)
{
    // "/usr/bin/mt" becomes SCRATCH/up-usr/bin/mt and "/var/x" becomes ROOT/var/x. The prefix ends
    // in a slash, so "/usrx" is not taken for /usr, and the substr keeps that slash as separator.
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
        // With /bin linked to "usr/bin", "/bin/busybox" becomes "/usr/bin/busybox": the slash that
        // ends the prefix is kept from p. Where /bin is a real directory, readlink fails and the
        // path stays unchanged. Without this step StageLink would stage the file outside the
        // overlay of /usr.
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

// Stand-in board tools, and BusyBox names the host lacks.
void StageTools(const Layout &l)
{
    // These are linked whether or not the host has them. As the links sit in the upper layer they
    // hide the host's programs of the same name, its reboot and busybox among them.
    for (const char *t : {"/usr/sbin/nandwrite", "/usr/sbin/nandwrite_mboot", "/usr/sbin/ubiupdatevol", "/usr/bin/mmcwrite",
                          "/usr/bin/loadtools", "/usr/bin/flash_tool", "/usr/bin/mt", "/usr/bin/pg_ctl", "/bin/busybox",
                          "/usr/bin/tftp", "/usr/sbin/reboot", "/usr/sbin/halt", "/usr/sbin/poweroff",
                          "/usr/bin/flashmap"}) {
        StageLink(l, t, kToolBin);
    }
    // Here the host's program comes first, and a link is staged only when neither directory has
    // the name.
    for (const char *t : {"ftpget", "ftpput", "pidof", "killall", "unzip", "tar", "dd", "mount", "awk", "grep"}) {
        bool found = false;
        for (const char *d : {"/usr/bin/", "/usr/sbin/"}) {
            found = found || Exists(std::string(d) + t);
        }
        if (!found) {
            StageLink(l, std::string("/usr/bin/") + t, kToolBin);
        }
    }
    // The tool copy of the updater looks for the loader in this directory.
    if (!IsDir("/usr/lib/arm-linux-gnueabihf")) {
        std::string d = Staged(l, "/usr/lib/arm-linux-gnueabihf");
        MkdirP(d);
        WriteText(d + "/ld-linux-armhf.so.3", "", 0755);
    }
    // The dynamic loader reads this file for each program it starts. The library named in it
    // appears only once BuildSim has bound /.sim/bin.
    std::string pre = Staged(l, "/etc/ld.so.preload");
    MkdirP(Dirname(pre));
    WriteText(pre, "/.sim/bin/libupdate-board-preload.so\n");
    // Own copies, so that servers can add their users even in a user namespace.
    for (const char *f : {"/etc/passwd", "/etc/group"}) {
        std::string text;
        if (ReadText(f, &text)) {
            WriteText(Staged(l, f), text);
        }
    }
    std::string shadow;
    // An ordinary user cannot read the host's shadow file. The replacement knows root alone, with
    // "*" as a password that matches nothing.
    if (!ReadText("/etc/shadow", &shadow)) {
        shadow = "root:*:19000:0:99999:7:::\n";
    }
    WriteText(Staged(l, "/etc/shadow"), shadow, 0600);
    MkdirP(Staged(l, "/etc/pam.d"));
    WriteText(Staged(l, "/etc/pam.d/vsftpd-sim"),
              "auth required pam_unix.so nodelay\naccount required pam_unix.so\nsession required pam_permit.so\n");
}

// BOARD/root: files of the board's own file system.
void StageBoardRoot(const Layout &l)
{
    std::string src = l.board + "/root";
    DIR *d = opendir(src.c_str());
    if (d == nullptr) {
        return;
    }
    while (struct dirent *e = readdir(d)) {
        std::string n = e->d_name;
        // BuildRoot mounts a fresh tmpfs on these three later, which would hide anything copied
        // now. It copies them itself after those mounts.
        if (n == "." || n == ".." || n == "var" || n == "tmp" || n == "run") {
            continue;
        }
        std::string s = src + "/" + n;
        // These names are overlays later, so their files go to the upper layer, where they take
        // precedence over the host's. Copied into the root, they would vanish under the mount.
        if (n == "usr" || n == "etc" || n == "opt") {
            CopyTree(s, l.scratch + "/up-" + n);
        } else if (IsDir(s)) {
            CopyTree(s, l.root + "/" + n);
        } else {
            CopyFile(s, l.root + "/" + n);
        }
    }
    closedir(d);
}

std::string MmcName(int i) { return i == 0 ? "mmcblk0" : "mmcblk0p" + std::to_string(i); }

void BuildDev(const Layout &l, const Board &b)
{
    std::string dev = l.root + "/dev";
    // There is no MS_NODEV on this mount, because mtd nodes may be created directly on it. The
    // basic devices are bound from the host instead, which also works in a user namespace, where
    // mknod is not permitted.
    Mount("tmpfs", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755,size=1m");
    for (const char *n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        BindFile(std::string("/dev/") + n, dev + "/" + n, false);
    }
    MkdirP(dev + "/pts");
    // The instance is private, so terminals of the device and of the host do not see each other. A
    // failure is tolerated here; with --pty, OpenPty then stops the run.
    if (mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC, "newinstance,ptmxmode=0666,mode=0620") ==
        0) {
        symlink("pts/ptmx", (dev + "/ptmx").c_str());
    }
    MkdirP(dev + "/shm");
    Mount("tmpfs", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    symlink("/proc/self/fd", (dev + "/fd").c_str());
    symlink("/proc/self/fd/0", (dev + "/stdin").c_str());
    symlink("/proc/self/fd/1", (dev + "/stdout").c_str());
    symlink("/proc/self/fd/2", (dev + "/stderr").c_str());
    symlink("/proc/1/fd/1", (dev + "/console").c_str());
    // A program that bypasses the emulation must fail on the node: the real
    // character device (no driver behind it here) or, where no node can be
    // made, a directory.
    bool nodes = !l.userns && !HostHasMtdDriver();
    for (int i = 0; i < b.nParts; ++i) {
        std::string p = dev + "/mtd" + std::to_string(i);
        // MTD character devices have major 90 and two minors each, the even one for reading and
        // writing: mtd3 is 90:6.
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
    // A file of the board takes precedence. Of those it lacks, only mtd is made up, from the
    // partition table; the others stay absent.
    for (const char *f : {"board_type", "uboot_rev", "env", "mtd"}) {
        std::string from = l.board + "/proc/" + f;
        if (Exists(from)) {
            CopyFile(from, s + "/proc/" + f);
        } else if (strcmp(f, "mtd") == 0) {
            char text[4096];
            size_t n = sim::FormatProcMtd(b, text, sizeof(text));
            WriteText(s + "/proc/mtd", std::string(text, n), 0444);
        }
    }
    WriteText(s + "/proc/rmc/test", "", 0644);
    BindDir(l.simBin, s + "/bin", true);
    // The board directory stays writable, since the logs of init and the files kept from the run
    // are written through this path.
    BindDir(l.board, s + "/board", false);
    // StageTools has put a link over /bin/busybox, so the host's real one is made available under
    // another name. The path is resolved here, where / is still the host's root.
    std::string bb = RealPath("/bin/busybox");
    if (!bb.empty()) {
        BindFile(bb, s + "/busybox", true);
    }
}

void BuildProc(const Layout &l)
{
    std::string p = l.root + "/proc";
    // procfs shows the PID namespace of the process that mounts it. This runs in init, which is
    // already process 1 of the device, so the host's processes do not appear.
    Mount("proc", p, "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
    // Many settings below /proc/sys belong to no namespace and would reach the host's kernel.
    // Binding the directory onto itself makes it a mount of its own that can be read-only while
    // the rest of /proc is not.
    BindDir(p + "/sys", p + "/sys", true);
    sim::MaskProc(p.c_str());
    if (!Exists(l.board + "/proc/cmdline")) {
        WriteText(l.board + "/proc/cmdline", "\n");
    }
    BindFile(l.board + "/proc/cmdline", p + "/cmdline", true);
    // Writes to drop_caches end in a file of the board's log directory instead of emptying the
    // host's caches. The bind has to follow the read-only one of /proc/sys; being a separate
    // mount, it stays writable.
    std::string drop = l.board + "/log/drop_caches";
    WriteText(drop, "");
    BindFile(drop, p + "/sys/vm/drop_caches", false);
}

void MountOverlays(const Layout &l)
{
    for (const char *top : {"usr", "etc", "opt"}) {
        std::string host = std::string("/") + top;
        if (!IsDir(host)) {
            continue;
        }
        // overlayfs wants the upper and the work directory on the same file system, and here both
        // lie on the scratch tmpfs. The host's directory is only the lower layer, so changes made
        // in the device never reach it.
        std::string up = l.scratch + "/up-" + top;
        std::string wk = l.scratch + "/wk-" + top;
        MkdirP(up);
        MkdirP(wk);
        MkdirP(l.root + host);
        // Without privilege in the initial user namespace overlayfs cannot use its trusted.*
        // attributes; userxattr makes it keep its marks in user.* ones.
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
        // readlink succeeds on links alone, so real directories of the host's root are passed
        // over, as are "." and "..". A name the board has already staged stays, because symlink
        // then fails and the result is not checked.
        ssize_t len = readlink(("/" + n).c_str(), link, sizeof(link) - 1);
        if (len > 0) {
            link[len] = '\0';
            symlink(link, (l.root + "/" + n).c_str());
        }
    }
}

void BuildRoot(const Layout &l, const Board &b, const Options &o)
{
    // Everything the device changes outside the board directory and the writable binds lives in
    // this tmpfs or in those mounted below it, and goes away with the mount namespace.
    Mount("tmpfs", l.scratch, "tmpfs", 0, "mode=0755");
    MkdirP(l.root);
    // pivot_root accepts only a mount point as the new root, so the directory is bound onto
    // itself.
    Mount(l.root, l.root, nullptr, MS_BIND, nullptr);
    // Staging has to be finished before MountOverlays: the behaviour of a mounted overlay is
    // undefined when its upper layer is changed from outside.
    StageTools(l);
    StageBoardRoot(l);
    MountOverlays(l);
    std::string pre = l.root + "/etc/ld.so.preload";
    // Bound onto itself and made read-only, the preload list cannot be rewritten or deleted from
    // within the device by way of its path, and programs started later still get the emulation.
    Mount(pre, pre, nullptr, MS_BIND, nullptr);
    Mount("none", pre, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr);
    for (const char *d : {"/proc", "/sys", "/tmp", "/var", "/run", "/root", "/.sim", "/dev"}) {
        MkdirP(l.root + d);
    }
    Mount("tmpfs", l.root + "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
    Mount("tmpfs", l.root + "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    Mount("tmpfs", l.root + "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755");
    BuildDev(l, b);
    BuildSim(l, b);
    BuildProc(l);
    // The kernel may refuse a new sysfs, for instance in a user namespace; the host's /sys is then
    // shown read-only instead.
    if (mount("sysfs", (l.root + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        BindDir("/sys", l.root + "/sys", true);
    }
    for (const char *d : {"/var/log", "/var/tmp", "/var/runtime"}) {
        MkdirP(l.root + d);
    }
    chmod((l.root + "/var/tmp").c_str(), 01777);
    BindDir(l.board + "/runtime", l.root + "/var/runtime", false);
    for (const char *d : {"var", "tmp", "run"}) {
        CopyTree(l.board + "/root/" + d, l.root + "/" + d);
    }
    if (!l.buildDir.empty()) {
        // The build directory keeps its host path inside, so absolute paths to programs built
        // there work in the device as well.
        BindDir(l.buildDir, l.root + l.buildDir, true);
    }
    // The binds of the command line come after the mounts of the device and can therefore cover
    // parts of them.
    for (size_t i = 0; i < o.binds.size(); ++i) {
        const std::string &src = o.binds[i].first;
        std::string dst = l.root + o.binds[i].second;
        if (IsDir(src)) {
            BindDir(src, dst, o.bindRo[i]);
        } else {
            MkdirP(Dirname(dst));
            BindFile(src, dst, o.bindRo[i]);
        }
    }
    if (b.tmpReboot) {
        symlink(kToolBin, (l.root + "/tmp/reboot").c_str());
    }
}

void PivotInto(const std::string &root)
{
    // With "." for both arguments the old root ends up stacked on the new one, so no directory is
    // needed to hold it. The umount of "." then takes off the old root, and MNT_DETACH lets that
    // succeed while it is still in use. The chdir before makes "." the new root, and the last one
    // leaves the detached tree.
    if (chdir(root.c_str()) != 0 || syscall(SYS_pivot_root, ".", ".") != 0 || umount2(".", MNT_DETACH) != 0 ||
        chdir("/") != 0) {
        Die("pivot_root");
    }
}

// ---- init ---------------------------------------------------------------------------

std::string CommOf(pid_t pid)
{
    std::string c;
    // The sender of a signal may have ended before its name is looked up, and the log line then
    // carries "?".
    if (!ReadText("/proc/" + std::to_string(pid) + "/comm", &c)) {
        return "?";
    }
    while (!c.empty() && c.back() == '\n') {
        c.pop_back();
    }
    return c;
}

std::vector<std::string> DeviceEnv(const Options &o)
{
    // The environment starts from a fixed list, so a run does not depend on the variables of the
    // caller's shell. Apart from the sanitizer options and --env, nothing is handed on.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/root", "LANG=C", "TERM=dumb",
                                    "UPDATE_DEVICE=1"};
    // AddressSanitizer refuses to start when its runtime is not first among the loaded libraries,
    // which the preloaded emulation would cause. The caller's own options follow after a colon and
    // can override this one.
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

// An empty reason means the device is still up: it is what the loop in Init tests. The code
// becomes the exit code of init and, through main, of the launcher.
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
    // Only a session leader without a terminal can take one with TIOCSCTTY. setsid works because
    // this is a freshly forked child and so no process group leader.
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
    // The command's process closes its copy of the master as well, so the relay is the last holder
    // and its end hangs up the terminal. A failed fork also returns here, and the -1 makes Init
    // skip the wait for the relay.
    if (pid != 0) {
        close(master);
        return pid;
    }
    // The blocked mask is inherited across fork; without this the relay would sit on a SIGTERM
    // instead of ending.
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
                // poll skips entries with a negative descriptor. Left in place, an input at its
                // end would be ready at once in each round and keep the loop spinning.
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

void KeepFiles(const Layout &l, const Options &o)
{
    std::vector<std::string> keep = {"/var/log/update.log", "/tmp/update_rate.log", "/tmp/download_stat.log",
                                     "/tmp/nsinit.signals"};
    keep.insert(keep.end(), o.keep.begin(), o.keep.end());
    for (const std::string &k : keep) {
        // "/tmp/update_rate.log" goes to /.sim/board/last/tmp/update_rate.log, which is BOARD/last
        // on the host. This runs after the other processes have ended, so the files are final, and
        // before init exits, since /tmp and /var disappear with it.
        std::string dst = "/.sim/board/last" + k;
        if (IsDir(k)) {
            CopyTree(k, dst);
        } else if (Exists(k)) {
            MkdirP(Dirname(dst));
            CopyFile(k, dst);
        }
    }
    (void)l;
}

[[noreturn]] void Init(const Layout &l, const Board &b, const Options &o, uint32_t boot)
{
    // Ties the device to the launcher: when that dies, init is killed, and with process 1 the
    // kernel ends the whole PID namespace.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A mount namespace of its own: pivot_root would move the launcher too.
    if (unshare(CLONE_NEWNS) != 0) {
        Die("unshare(mount)");
    }
    // Where the host's root is a shared mount, the mounts made below would otherwise spread back
    // to the host.
    Mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    // BuildRoot works with host paths and has to come before PivotInto; the paths used after it
    // are those of the device.
    BuildRoot(l, b, o);
    sethostname("board9", 6);
    LoopbackUp();
    PivotInto(l.root);
    // Nothing in the device may change the host: its clock, its kernel, its swap.
    if (sim::Confine(l.userns) != 0) {
        DieMsg("cannot load the system call filter");
    }

    const std::string logDir = "/.sim/board/log/";
    int sigFd = open("/tmp/nsinit.signals", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    sigset_t set;
    sigemptyset(&set);
    const int resetSig = SIGRTMIN + sim::kResetSignalOffset;
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGPWR, SIGALRM, resetSig}) {
        sigaddset(&set, sig);
    }
    // Blocked signals stay pending until sigwaitinfo takes them. For process 1 this matters twice:
    // the kernel drops unblocked signals without a handler when they come from its own namespace.
    // Blocking before the fork also makes sure that the SIGCHLD of a very short command is not
    // lost.
    sigprocmask(SIG_BLOCK, &set, nullptr);

    std::vector<std::string> env = DeviceEnv(o);
    // The pointers lead into the strings of env, which must not change or go away before execvpe.
    std::vector<char *> envp;
    for (std::string &e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    int master = o.pty ? OpenPty() : -1;
    pid_t child = fork();
    if (child < 0) {
        Die("fork");
    }
    if (child == 0) {
        // A signal mask survives exec, so the command would otherwise start with SIGTERM, SIGINT
        // and the others blocked.
        sigprocmask(SIG_UNBLOCK, &set, nullptr);
        if (master >= 0) {
            AttachPty(master);
        }
        if (chdir(o.cwd.c_str()) != 0) {
            Die("chdir " + o.cwd);
        }
        // The command is looked up in the PATH of this process, which comes from the launcher; the
        // PATH in envp applies to what the command starts itself.
        execvpe(o.cmd[0], o.cmd, envp.data());
        fprintf(stderr, "update-device: %s: %s\n", o.cmd[0], strerror(errno));
        _exit(127);
    }
    pid_t relay = master >= 0 ? StartRelay(master, set) : -1;
    // The alarm arrives as a blocked SIGALRM and is taken by the loop below. A timeout of 0 sets
    // no alarm and so means no limit.
    alarm(o.timeout);
    // 126 stays when the device goes down by a reset, a reboot, a halt or a power cut; only a
    // timeout or the end of the command replaces it.
    Down down {"", 126};
    while (down.reason.empty()) {
        siginfo_t info {};
        if (sigwaitinfo(&set, &info) < 0) {
            continue;
        }
        int sig = info.si_signo;
        if (sig == SIGALRM) {
            down = {"timeout after " + std::to_string(o.timeout) + " s", 124};
            fprintf(stderr, "update-device: timeout after %u s\n", o.timeout);
        } else if (sig == resetSig && info.si_value.sival_int == sim::kResetPowerCut) {
            down.reason = "power cut";  // a board.conf power cut: as if init were killed
        } else if (sig == resetSig) {
            int why = info.si_value.sival_int;
            down.reason = why == 1 ? "reset: \"r\" written to /proc/rmc/test" : "reboot: /tmp/reboot";
            down.reason += " by pid " + std::to_string(info.si_pid) + " (" + CommOf(info.si_pid) + ")";
        } else if (sig == SIGCHLD) {
            int status = 0;
            pid_t pid;
            // Several children that end close together may leave a single SIGCHLD, so this goes on
            // until none is left. As process 1, init also inherits and reaps orphans; only the end
            // of the command itself brings the device down.
            while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
                if (pid == child) {
                    // Follows the shell's convention: a command killed by signal 11 gives 139.
                    down.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                    down.reason = WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status))
                                                    : "killed by signal " + std::to_string(WTERMSIG(status));
                }
            }
        } else {
            std::string who = "signal " + std::to_string(sig) + " from pid " + std::to_string(info.si_pid) + " (" +
                              CommOf(info.si_pid) + ")";
            std::string line = who + "\n";
            if (sigFd >= 0) {
                ssize_t n = write(sigFd, line.data(), line.size());
                (void)n;
            }
            AppendText(logDir + "signals.log", line);
            // SIGTERM, SIGUSR1 and SIGUSR2 ask init for a reboot, a halt and a power-off. The
            // other signals that reach this branch are only recorded, and so is SIGTERM when the
            // board says so.
            if (sig == SIGTERM && !b.sigtermRecordOnly) {
                down.reason = "reboot: " + who;
            } else if (sig == SIGUSR1 || sig == SIGUSR2) {
                down.reason = std::string(sig == SIGUSR1 ? "halt: " : "poweroff: ") + who;
            }
        }
    }
    if (relay > 0 && down.reason.rfind("exit", 0) == 0) {
        // Let the terminal's last output through before everything ends.
        for (int i = 0; i < 100 && waitpid(relay, nullptr, WNOHANG) == 0; ++i) {
            usleep(10000);
        }
    }
    // From process 1, -1 means every other process of the PID namespace. The loop then reaps until
    // no child is left, so nothing writes any more when KeepFiles copies.
    kill(-1, SIGKILL);
    while (waitpid(-1, nullptr, 0) > 0 || errno == EINTR) {
    }
    KeepFiles(l, o);
    AppendText(logDir + "boot.log", "boot " + std::to_string(boot) + ": " + down.reason + "\n");
    _exit(down.code);
}

void Usage()
{
    fprintf(stderr,
            "usage: update-device [--board DIR] [--timeout SEC] [--bind SRC[:DST]] [--bind-ro SRC[:DST]]\n"
            "                     [--env NAME=VALUE] [--cwd DIR] [--keep PATH] [--updater PATH] [--pty] [--] CMD...\n"
            "       update-device init DIR\n"
            "       update-device flash DIR read MTD [OFF LEN] | write MTD OFF FILE\n");
    _exit(125);
}

Options ParseOptions(int argc, char **argv)
{
    Options o;
    int i = 1;
    for (; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i on to the argument it returns, so the loop's own ++i then steps past it. A
        // missing value ends in Usage, which exits.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                Usage();
            }
            return argv[++i];
        };
        if (a == "--") {
            ++i;
            break;
        }
        // The first word that is not an option starts the command, so options behind it belong to
        // the command. "--" is needed only for a command that itself begins with two dashes.
        if (a.compare(0, 2, "--") != 0) {
            break;
        }
        if (a == "--board") {
            o.board = value();
        } else if (a == "--timeout") {
            o.timeout = static_cast<unsigned>(strtoul(value().c_str(), nullptr, 10));
        } else if (a == "--bind" || a == "--bind-ro") {
            std::string v = value();
            // Splits at the first colon: "/a:/b" shows /a as /b, and "/a" alone keeps its path.
            // The target has to be absolute, so a relative source needs an explicit DST.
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
            Usage();
        }
    }
    if (i >= argc) {
        Usage();
    }
    o.cmd = argv + i;
    return o;
}

// Lets the board tools know which updater /bin/busybox hands flashcp to.
void NoteUpdater(const std::string &board, const std::string &updater, std::string *conf)
{
    // A line already in board.conf wins over --updater. It counts only at the start of the text or
    // right after a line end, so the word inside a comment does not match.
    if (updater.empty() || conf->rfind("updater ", 0) == 0 || conf->find("\nupdater ") != std::string::npos) {
        return;
    }
    std::string path = board + "/board.conf";
    // Ends an unfinished last line first, as the new entry would otherwise become part of it. The
    // line stays in board.conf and also applies to later runs.
    std::string line = (conf->empty() || conf->back() == '\n' ? "" : "\n") + std::string("updater ") + updater + "\n";
    AppendText(path, line);
    *conf += line;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && strcmp(argv[1], "init") == 0) {
        InitBoardDir(argv[2]);
        return 0;
    }
    if (argc >= 2 && strcmp(argv[1], "flash") == 0) {
        return FlashCommand(argc, argv);
    }
    Options o = ParseOptions(argc, argv);
    Layout l;
    // For build/x/sim/update-device, simBin is build/x/sim and buildDir is build/x.
    l.simBin = Dirname(RealPath("/proc/self/exe"));
    l.buildDir = Dirname(l.simBin);
    bool tempBoard = o.board.empty();
    if (tempBoard) {
        char tmpl[] = "/tmp/update-board-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) {
            Die("mkdtemp");
        }
        o.board = tmpl;
    }
    InitBoardDir(o.board);
    // Resolved only now, because realpath needs the directory to exist. The result is absolute, as
    // the later binds and the change of root require.
    l.board = RealPath(o.board);
    if (o.updater.empty() && Exists(l.buildDir + "/update")) {
        o.updater = l.buildDir + "/update";
    }
    Board b {};
    std::string conf;
    LoadBoard(l.board, &b, &conf);
    NoteUpdater(l.board, o.updater, &conf);
    // Loaded again so that the Board includes the updater line and conf is the text now in the
    // file. PrepareFlash hashes that text, and a later run with the same board.conf then keeps its
    // counters.
    LoadBoard(l.board, &b, &conf);
    uint32_t boot = PrepareFlash(l.board, b, conf);
    // These logs cover one boot and start empty. boot.log is not in the list and keeps its
    // history.
    for (const char *log : {"flash.log", "commands.log", "trace.log", "events.log", "signals.log", "init.pid"}) {
        WriteText(l.board + "/log/" + log, "");
    }
    std::string last = l.board + "/last";
    if (Exists(last) && !RemoveTree(last)) {
        DieMsg("cannot clear " + last);
    }
    MkdirP(last);
    AppendText(l.board + "/log/boot.log", "boot " + std::to_string(boot) + ": start\n");

    char tmpl[] = "/tmp/update-device-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        Die("mkdtemp");
    }
    l.scratch = tmpl;
    l.root = l.scratch + "/root";
    // Not the machine's root (or root of a user namespace already): no
    // device nodes, overlays with user xattrs, capabilities already confined.
    l.userns = geteuid() != 0 || !FullRoot();
    // Root of an existing user namespace stays in it, which is why userns and this test differ.
    // userns has to be set first, since the effective uid is 0 after this call.
    if (geteuid() != 0) {
        EnterUserNamespace();
    }
    // CLONE_NEWPID does not move the caller; the next child becomes process 1 of the new
    // namespace. The fork below therefore has to be the first one after this.
    if (unshare(CLONE_NEWPID | CLONE_NEWNET | CLONE_NEWUTS | CLONE_NEWIPC) != 0) {
        Die("unshare");
    }
    pid_t init = fork();
    if (init < 0) {
        Die("fork");
    }
    if (init == 0) {
        Init(l, b, o, boot);
    }
    // Killing this pid cuts the power: the kernel ends every process of the
    // device before init is gone.
    WriteText(l.board + "/log/init.pid", std::to_string(init) + "\n");
    int status = 0;
    while (waitpid(init, &status, 0) < 0 && errno == EINTR) {
    }
    // The tmpfs was mounted in init's own mount namespace, so on this side the directory is still
    // empty and rmdir is enough.
    rmdir(l.scratch.c_str());
    // When init exits by itself it has already written its line to boot.log; killed by a signal it
    // could not, and the launcher writes it instead.
    if (WIFSIGNALED(status)) {
        // reboot(2) inside the device ends its init with SIGHUP (restart) or SIGINT.
        int sig = WTERMSIG(status);
        std::string why = sig == SIGHUP   ? "reboot: reboot(2) restart"
                          : sig == SIGINT ? "poweroff: reboot(2) halt or power off"
                          : sig == SIGKILL ? "power cut"
                                           : "init killed by signal " + std::to_string(sig);
        AppendText(l.board + "/log/boot.log", "boot " + std::to_string(boot) + ": " + why + "\n");
        // Builds a wait status by hand, with the exit code in the second byte, so that WEXITSTATUS
        // at the end gives 126.
        status = 126 << 8;
    }
    // A board directory made up for this run goes away with it, including its logs and kept files;
    // one named with --board stays.
    if (tempBoard) {
        if (!RemoveTree(l.board)) {
            fprintf(stderr, "update-device: cannot remove %s\n", l.board.c_str());
        }
    }
    return WEXITSTATUS(status);
}
