// update-standin-tools: the board's own tools, one program under many names
// (linked into the device's /usr/sbin, /usr/bin, /bin and /tmp). Each does
// its job on the simulated board, records its command line and exit status
// in BOARD/log/commands.log, and fails on request ("tool NAME fail N").
//
// Flash is reached through /dev/mtdN like any program of the device, so the
// board emulation applies its flash rules to these tools as well.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "board_conf.h"
#include "flash_state.h"
#include "mtd_abi.h"

namespace {

using sim::Board;

// Filled once by LoadBoard at the start of main and only read afterwards: fail rules, the
// updater's path and the partition names come from it.
Board g_board;
// Decides which Run function main calls. It comes from argv[0] alone, so a run as "busybox
// flashcp" has the name "busybox" here and a fail rule for flashcp does not match it.
std::string g_name;               // tool name used in records and fail rules
// Element 0 is the path the tool was started by, so option parsing starts at index 1. It stays
// unchanged after main has filled it, which lets Record print the command line as it was typed.
std::vector<std::string> g_args;  // argv as invoked

// Quotes one argument so that a shell would read it back unchanged. Plain words stay bare, "a b"
// becomes 'a b', it's becomes 'it'\''s', and an empty argument becomes '' so that it remains
// visible in the log.
std::string Quote(const std::string &s)
{
    bool plain = !s.empty();
    for (char c : s) {
        // The cast matters: isalnum is undefined for negative values, which bytes above 0x7F have
        // where char is signed.
        plain = plain && (isalnum(static_cast<unsigned char>(c)) || strchr("-_./:=,+@%", c) != nullptr);
    }
    if (plain) {
        return s;
    }
    std::string q = "'";
    for (char c : s) {
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

// Appends one line such as "412 nandwrite -g 0 => 0". The line is built first and goes out in a
// single O_APPEND write, so tools running at the same time add to the end and do not overwrite
// each other. A log that cannot be opened does not change the tool's result.
void Record(const std::string &status)
{
    std::string line = std::to_string(getpid());
    for (const std::string &a : g_args) {
        line += " " + Quote(a);
    }
    line += " => " + status + "\n";
    int fd = open(sim::kCommandLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
}

// The common way out for the tools: it records the status and then ends the process. _exit skips
// the stdio cleanup, so without the fflush any buffered output would be lost.
[[noreturn]] void Finish(int status)
{
    Record(std::to_string(status));
    fflush(stdout);
    _exit(status);
}

// Prints the message with the tool's name and ends the run with status 1 through Finish. It does
// not return, so code after a failed check may rely on the checked value; open descriptors are
// left for the kernel to close.
[[noreturn]] void Fail(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
[[noreturn]] void Fail(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    fprintf(stderr, "%s: ", g_name.c_str());
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    Finish(1);
}

void LoadBoard()
{
    // The defaults go in first and the configuration is parsed over them, so a board without a
    // configuration file runs on the defaults.
    sim::DefaultBoard9(&g_board);
    FILE *f = fopen(sim::kConfPath, "r");
    if (f == nullptr) {
        return;
    }
    // Static keeps the 64 KiB off the stack. One byte is held back for the terminating NUL, so at
    // most 65535 bytes of the file are parsed.
    static char text[65536];
    size_t n = fread(text, 1, sizeof(text) - 1, f);
    text[n] = '\0';
    fclose(f);
    char err[256];
    sim::ParseBoard(text, &g_board, err, sizeof(err));
}

// "tool NAME fail N [status S]": the first N runs fail without doing anything.
void MaybeFailOnRequest()
{
    for (int i = 0; i < g_board.nTools; ++i) {
        if (g_name != g_board.tools[i].name) {
            continue;
        }
        // Without a usable state file there is no run counter, so the rule is passed over and the
        // tool does its normal work.
        int fd = open(sim::kStatePath, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        void *m = mmap(nullptr, sim::kStateHeader, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (m == MAP_FAILED) {
            return;
        }
        // The counter sits in a shared file mapping, so it carries over from one process to the
        // next, and the atomic add gives simultaneous runs different numbers. With "fail 2", runs
        // 1 and 2 end below and run 3 goes on. The slot is the rule's index in the configuration.
        uint32_t run = __atomic_add_fetch(&static_cast<sim::FlashState *>(m)->toolRuns[i], 1, __ATOMIC_ACQ_REL);
        munmap(m, sim::kStateHeader);
        if (run <= g_board.tools[i].fail) {
            fprintf(stderr, "%s: failing on request (run %u of %u)\n", g_name.c_str(), run, g_board.tools[i].fail);
            Finish(g_board.tools[i].status);
        }
    }
}

// Base 0 accepts decimal, 0x and octal forms: "0x800" gives 2048 and "010" gives 8. errno is
// cleared first because strtoul sets it only on error. Empty text, trailing characters as in "12k"
// and values out of range end the tool.
unsigned long Num(const std::string &s)
{
    char *end = nullptr;
    errno = 0;
    unsigned long v = strtoul(s.c_str(), &end, 0);
    if (s.empty() || *end != '\0' || errno != 0) {
        Fail("bad number '%s'", s.c_str());
    }
    return v;
}

// Returns exactly len bytes or ends the tool. pread may deliver less than asked, hence the loop;
// reaching the end of the file early counts as a failure, just like a read error.
std::string ReadStretch(const std::string &file, unsigned long off, unsigned long len)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        Fail("%s: %s", file.c_str(), strerror(errno));
    }
    std::string data(len, '\0');
    size_t done = 0;
    while (done < len) {
        ssize_t r = pread(fd, &data[done], len - done, static_cast<off_t>(off + done));
        if (r <= 0) {
            close(fd);
            Fail("%s: short read at %lu", file.c_str(), off + done);
        }
        done += static_cast<size_t>(r);
    }
    close(fd);
    return data;
}


// Writes len bytes of file from off to the start of the device, skipping bad
// blocks: one write per erase block, the last one filled up to whole pages
// with 0xFF. A file too short for the stretch fails before anything is written.
void NandWrite(const std::string &dev, const std::string &file, unsigned long off, unsigned long len)
{
    int in = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || fstat(in, &st) != 0) {
        Fail("%s: %s", file.c_str(), strerror(errno));
    }
    // Both sides are widened to 64 bits so that the sum does not wrap where unsigned long has 32.
    // The check comes before the device is opened, so an image that is too short leaves the flash
    // untouched.
    if (static_cast<uint64_t>(st.st_size) < static_cast<uint64_t>(off) + len) {
        Fail("%s: short read at %llu", file.c_str(), static_cast<unsigned long long>(st.st_size));
    }
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        Fail("%s: %s", dev.c_str(), strerror(errno));
    }
    sim::MtdInfoUser info {};
    if (ioctl(fd, sim::kMemGetInfo, &info) != 0) {
        Fail("%s: MEMGETINFO: %s", dev.c_str(), strerror(errno));
    }
    // A device that reports no page size is treated as having one-byte pages, so nothing is
    // padded; one without an erase size is written page by page. This also keeps the rounding
    // below from dividing by zero.
    const size_t page = info.writesize != 0 ? info.writesize : 1;
    const size_t block = info.erasesize != 0 ? info.erasesize : page;
    std::vector<char> buf(block);
    // Device position and input progress are counted apart because a bad block moves only the
    // former. With 0x20000-byte blocks, a length of 0x30000 and the second block bad, the first
    // 0x20000 bytes go to 0 and the remaining 0x10000 to 0x40000.
    uint64_t at = 0;
    for (size_t done = 0; done < len;) {
        // Tested again after every block, skipped ones included. When bad blocks use up the spare
        // room the tool fails here, with the earlier blocks already written.
        if (at >= info.size) {
            Fail("not enough space in %s", dev.c_str());
        }
        int64_t o = static_cast<int64_t>(at);
        int bad = ioctl(fd, sim::kMemGetBadBlock, &o);
        if (bad < 0) {
            Fail("%s: MEMGETBADBLOCK: %s", dev.c_str(), strerror(errno));
        }
        if (bad > 0) {
            printf("Bad block at %llx, 1 block(s) will be skipped\n", static_cast<unsigned long long>(at));
            at += block;
            continue;
        }
        size_t n = len - done < block ? len - done : block;
        for (size_t got = 0; got < n;) {
            ssize_t r = pread(in, buf.data() + got, n - got, static_cast<off_t>(off + done + got));
            if (r <= 0) {
                Fail("%s: short read at %lu", file.c_str(), off + done + got);
            }
            got += static_cast<size_t>(r);
        }
        // Rounds up to whole pages: n = 5000 with 2048-byte pages gives 3 pages, 6144 bytes, and
        // bytes 5000 to 6143 become 0xFF. That is the value of erased flash, so the padding
        // programs no bits.
        size_t whole = (n + page - 1) / page * page;
        std::fill(buf.begin() + static_cast<long>(n), buf.begin() + static_cast<long>(whole), '\xff');
        if (pwrite(fd, buf.data(), whole, static_cast<off_t>(at)) != static_cast<ssize_t>(whole)) {
            Fail("%s: write error at 0x%llx: %s", dev.c_str(), static_cast<unsigned long long>(at), strerror(errno));
        }
        done += n;
        at += block;
    }
    close(fd);
    close(in);
}

// Command line values shared by RunNandwrite and RunUbiupdatevol. haveLen tells a length of 0 from
// one that was not given.
struct Opts {
    std::string dev;
    std::string file;
    unsigned long off = 0;
    unsigned long len = 0;
    bool haveLen = false;
};

// With mboot set the device is fixed, so -p and -o are refused as usage errors. The offset
// defaults to 0, but device, file and length must all be known before NandWrite is called.
[[noreturn]] void RunNandwrite(bool mboot)
{
    Opts o;
    for (size_t i = 1; i < g_args.size(); ++i) {
        const std::string &a = g_args[i];
        // An option that takes a value matches only when another argument follows, so a trailing
        // "-g" ends in the usage message and ++i stays within the list.
        bool more = i + 1 < g_args.size();
        if ((a == "-p" || a == "-o") && more && !mboot) {
            o.dev = g_args[++i];
        } else if (a == "-g" && more) {
            o.off = Num(g_args[++i]);
        } else if (a == "-l" && more) {
            o.len = Num(g_args[++i]);
            o.haveLen = true;
        } else if (a == "-m" && more) {
            o.file = g_args[++i];
        } else {
            Fail("usage: %s%s -g OFFSET -l LENGTH -m FILE", g_name.c_str(), mboot ? "" : " -p|-o DEVICE");
        }
    }
    if (mboot) {
        o.dev = "/dev/mtd1";  // the boot loader partition of the board
    }
    if (o.dev.empty() || o.file.empty() || !o.haveLen) {
        Fail("usage: %s%s -g OFFSET -l LENGTH -m FILE", g_name.c_str(), mboot ? "" : " -p|-o DEVICE");
    }
    NandWrite(o.dev, o.file, o.off, o.len);
    Finish(0);
}

// Makes the store directory on each call; when it exists already, mkdir just fails and that is
// ignored. A name with a slash in it needs its subdirectory made by the caller.
std::string StorePath(const std::string &name)
{
    std::string dir = "/.sim/board/store";
    mkdir(dir.c_str(), 0755);
    return dir + "/" + name;
}

// Writes beside the target and renames over it, so the target holds either its old contents or the
// complete new ones. The conditions run in order: the rename happens only after the whole write
// and the close have succeeded.
void Store(const std::string &path, const std::string &data)
{
    std::string tmp = path + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()) || close(fd) != 0 ||
        rename(tmp.c_str(), path.c_str()) != 0) {
        Fail("cannot store %s: %s", path.c_str(), strerror(errno));
    }
}

// Only regular files are accepted, because st_size is used as the length to read. A file that
// shrinks after the stat ends as a short read.
std::string WholeFile(const std::string &file)
{
    struct stat st {};
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        Fail("%s: %s", file.c_str(), errno != 0 ? strerror(errno) : "not a file");
    }
    return ReadStretch(file, 0, static_cast<unsigned long>(st.st_size));
}

// "/usr/sbin/nandwrite" gives "nandwrite"; a name without a slash comes back unchanged.
std::string Base(const std::string &p)
{
    size_t i = p.rfind('/');
    return i == std::string::npos ? p : p.substr(i + 1);
}

// ubiupdatevol /dev/ubiX_Y --skip N -s LEN FILE: the volume's contents are
// kept as BOARD/store/ubiX_Y.
[[noreturn]] void RunUbiupdatevol()
{
    Opts o;
    for (size_t i = 1; i < g_args.size(); ++i) {
        const std::string &a = g_args[i];
        bool more = i + 1 < g_args.size();
        if (a == "--skip" && more) {
            o.off = Num(g_args[++i]);
        } else if ((a == "-s" || a == "--size") && more) {
            o.len = Num(g_args[++i]);
            o.haveLen = true;
        } else if (o.dev.empty() && a.rfind("/dev/ubi", 0) == 0) {
            o.dev = a;
        } else if (o.file.empty() && a[0] != '-') {
            o.file = a;
        } else {
            Fail("usage: ubiupdatevol /dev/ubiX_Y --skip OFFSET -s LENGTH FILE");
        }
    }
    if (o.dev.empty() || o.file.empty()) {
        Fail("usage: ubiupdatevol /dev/ubiX_Y --skip OFFSET -s LENGTH FILE");
    }
    // Without -s the length is what remains after the skipped part: a 1000-byte file with --skip
    // 100 stores 900 bytes.
    if (!o.haveLen) {
        o.len = static_cast<unsigned long>(WholeFile(o.file).size() - o.off);
    }
    Store(StorePath(Base(o.dev)), ReadStretch(o.file, o.off, o.len));
    Finish(0);
}

// mmcwrite FILE OFFSET LENGTH FLASH_OFFSET PART_SIZE (eMMC image BOARD/flash/mmc.img).
[[noreturn]] void RunMmcwrite()
{
    if (g_args.size() != 6) {
        Fail("usage: mmcwrite FILE OFFSET LENGTH FLASH_OFFSET PART_SIZE");
    }
    unsigned long off = Num(g_args[2]);
    unsigned long len = Num(g_args[3]);
    unsigned long flash = Num(g_args[4]);
    unsigned long part = Num(g_args[5]);
    // Checked before the image is read or opened, so one that is too large leaves mmc.img as it
    // was.
    if (len > part) {
        Fail("image of %lu bytes does not fit a partition of %lu bytes", len, part);
    }
    std::string data = ReadStretch(g_args[1], off, len);
    // No O_TRUNC here: the image file holds the whole eMMC, and only the stretch at the flash
    // offset may change. Writing past its present end extends it, and the gap reads as zeros.
    int fd = open("/.sim/board/flash/mmc.img", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || pwrite(fd, data.data(), data.size(), static_cast<off_t>(flash)) != static_cast<ssize_t>(data.size())) {
        Fail("write error: %s", strerror(errno));
    }
    close(fd);
    Finish(0);
}

[[noreturn]] void RunLoadtools()
{
    // The third argument becomes a file name in the store, so only these two words are let
    // through.
    if (g_args.size() != 3 || (g_args[2] != "ManuInfo" && g_args[2] != "CfgInfo")) {
        Fail("usage: loadtools FILE ManuInfo|CfgInfo");
    }
    Store(StorePath(g_args[2]), WholeFile(g_args[1]));
    Finish(0);
}

[[noreturn]] void RunFlashTool()
{
    if (g_args.size() != 3 || g_args[1] != "w") {
        Fail("usage: flash_tool w FILE");
    }
    // Store does not create directories, so this one must exist first. Files are kept by base
    // name, and a later one with the same base name replaces the earlier.
    mkdir(StorePath("flash_tool").c_str(), 0755);
    Store(StorePath("flash_tool/" + Base(g_args[2])), WholeFile(g_args[2]));
    Finish(0);
}

[[noreturn]] void RunService()
{
    Finish(0);
}

// ---- the services the update stops ----
// They are no tools: BOARD/log/services.log, not commands.log, says when
// they started and who stopped them.

void ServiceRecord(const std::string &what)
{
    std::string line = std::to_string(getpid()) + " " + g_name + " " + what + "\n";
    int fd = open(sim::kServiceLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
}

// " (comm)", or nothing once the process is gone.
std::string CommOf(pid_t pid)
{
    // The kernel ends comm with a newline, which is cut off so that the caller's log entry stays
    // on one line. The lookup happens after the signal arrived, so a short-lived sender may
    // already be gone.
    char comm[64] = "";
    int fd = open(("/proc/" + std::to_string(pid) + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, comm, sizeof(comm) - 1);
        comm[n > 0 ? n : 0] = '\0';
        comm[strcspn(comm, "\n")] = '\0';
        close(fd);
    }
    return comm[0] != '\0' ? std::string(" (") + comm + ")" : std::string();
}

// Waits for one of the signals in set (blocked) and records who sent it.
void AwaitStop(const std::string &who, std::initializer_list<int> sigs)
{
    // The signals must be blocked beforehand, as BlockStopSignals does; otherwise their default
    // action would kill the process before sigwaitinfo could report the sender.
    sigset_t set;
    sigemptyset(&set);
    for (int s : sigs) {
        sigaddset(&set, s);
    }
    siginfo_t info {};
    // sigwaitinfo also returns -1 when another signal handler interrupts it, so the wait is simply
    // repeated.
    while (sigwaitinfo(&set, &info) < 0) {
    }
    ServiceRecord(who + "stopped by signal " + std::to_string(info.si_signo) + " from pid " + std::to_string(info.si_pid) +
                  CommOf(info.si_pid));
}

void BlockStopSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGQUIT, SIGHUP}) {
        sigaddset(&set, s);
    }
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// daemon, core: the recorder's applications, running until a signal stops them.
[[noreturn]] void RunDaemon()
{
    // Blocking comes before the start is recorded and the descriptor closed, so a stop signal sent
    // right after either of these is kept pending and still gets recorded.
    BlockStopSignals();
    ServiceRecord("started");
    close(sim::kServiceReadyFd);
    AwaitStop("", {SIGTERM, SIGINT, SIGQUIT, SIGHUP});
    _exit(0);
}

std::string DataDirArg()
{
    for (size_t i = 1; i + 1 < g_args.size(); ++i) {
        if (g_args[i] == "-D") {
            return g_args[i + 1];
        }
    }
    return "";
}

// postgres -D DIR: the database server. pg_ctl finds it through
// DIR/postmaster.pid; its logger stays after it until it is stopped itself,
// which is what the update's "killall postgres" is for.
[[noreturn]] void RunPostgres()
{
    std::string dir = DataDirArg();
    if (dir.empty()) {
        Fail("usage: postgres -D DATADIR");
    }
    // Done before the fork because the child inherits the signal mask. The logger waits for
    // SIGTERM alone, so the other three stay pending and do not end it.
    BlockStopSignals();
    if (fork() == 0) {
        ServiceRecord("logger started");
        close(sim::kServiceReadyFd);
        AwaitStop("logger ", {SIGTERM});
        _exit(0);
    }
    // Creates the parents one by one: for "/var/lib/pg" this makes "/var" and "/var/lib", and the
    // line after the loop makes the directory itself. Errors are ignored here, since a missing
    // directory shows up when the pid file is opened.
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1)) {
        mkdir(dir.substr(0, at).c_str(), 0755);
    }
    mkdir(dir.c_str(), 0700);
    std::string pidFile = dir + "/postmaster.pid";
    // The pid must stay on the first line, where RunPgCtl reads it with strtol.
    std::string text = std::to_string(getpid()) + "\n" + dir + "\n";
    int fd = open(pidFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || close(fd) != 0) {
        Fail("could not write lock file \"%s\": %s", pidFile.c_str(), strerror(errno));
    }
    ServiceRecord("server started");
    close(sim::kServiceReadyFd);
    AwaitStop("server ", {SIGTERM, SIGINT, SIGQUIT});
    // RunPgCtl takes the disappearance of this file as the end of the server. AwaitStop has
    // written its record by then, so the log entry exists before pg_ctl reports success.
    unlink(pidFile.c_str());
    _exit(0);
}

// pg_ctl stop -D DIR [-m smart|fast|immediate]: signals the server named by
// its pid file and waits for the file to go. Other uses are only recorded.
[[noreturn]] void RunPgCtl()
{
    if (g_args.size() < 2 || g_args[1] != "stop") {
        Finish(0);
    }
    std::string dir = DataDirArg();
    std::string mode = "fast";
    for (size_t i = 2; i + 1 < g_args.size(); ++i) {
        if (g_args[i] == "-m") {
            mode = g_args[i + 1];
        }
    }
    // The three modes map to the three signals RunPostgres waits for in its server process. An
    // unknown mode gives 0 and is rejected with the usage message.
    int sig = mode == "smart" || mode == "s" ? SIGTERM : mode == "fast" || mode == "f" ? SIGINT
                                                     : mode == "immediate" || mode == "i" ? SIGQUIT : 0;
    if (dir.empty() || sig == 0) {
        Fail("usage: pg_ctl stop -D DATADIR [-m smart|fast|immediate]");
    }
    std::string pidFile = dir + "/postmaster.pid";
    int fd = open(pidFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "pg_ctl: PID file \"%s\" does not exist\nIs server running?\n", pidFile.c_str());
        Finish(1);
    }
    char buf[64] = {};
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    // strtol stops at the newline after the pid. Zero and negative values are refused below,
    // because kill would take them as process groups rather than one process.
    long pid = n > 0 ? strtol(buf, nullptr, 10) : 0;
    if (pid <= 0 || kill(static_cast<pid_t>(pid), sig) != 0) {
        fprintf(stderr, "pg_ctl: could not send stop signal (PID: %ld): %s\n", pid, strerror(pid <= 0 ? EINVAL : errno));
        Finish(1);
    }
    printf("waiting for server to shut down....");
    fflush(stdout);
    // Polls every 100 ms and gives up at tick 600, after about 60 seconds. A dot is printed on
    // every tenth tick, so about once a second.
    for (int tick = 0; access(pidFile.c_str(), F_OK) == 0; ++tick) {
        if (tick == 600) {
            printf(" failed\n");
            fprintf(stderr, "pg_ctl: server does not shut down\n");
            Finish(1);
        }
        if (tick % 10 == 9) {
            putchar('.');
            fflush(stdout);
        }
        usleep(100000);
    }
    printf(" done\nserver stopped\n");
    Finish(0);
}

// Runs a program; its exit status, or 128 + signal.
int Spawn(const std::string &path, const std::vector<std::string> &argv)
{
    // The pointers refer to the strings in argv, which outlive the exec, and execv needs the
    // closing null pointer. The flush before the fork puts our own buffered output ahead of the
    // program's.
    std::vector<char *> v;
    for (const std::string &a : argv) {
        v.push_back(const_cast<char *>(a.c_str()));
    }
    v.push_back(nullptr);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        execv(path.c_str(), v.data());
        fprintf(stderr, "%s: cannot run %s: %s\n", g_name.c_str(), path.c_str(), strerror(errno));
        _exit(127);
    }
    int st = 0;
    while (pid > 0 && waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (pid < 0) {
        return 127;
    }
    // A program killed by SIGKILL (9) gives 137, as in a shell; 127 stands for one that could not
    // be started.
    return WIFSIGNALED(st) ? 128 + WTERMSIG(st) : WEXITSTATUS(st);
}

// Runs a program and records its exit status as ours.
[[noreturn]] void RunChild(const std::string &path, const std::vector<std::string> &argv)
{
    Finish(Spawn(path, argv));
}

// /bin/busybox: the updater's own flashcp and flash_eraseall, Debian's
// busybox for every other applet.
[[noreturn]] void RunBusybox(bool byName)
{
    // Started through a link such as /bin/ls, argv[0] already names the applet and is kept; for
    // "busybox ls -l" the first word is dropped. Both lead to the same applet call.
    std::vector<std::string> argv(g_args.begin() + (byName ? 0 : 1), g_args.end());
    if (argv.empty()) {
        RunChild(sim::kRealBusybox, {"busybox"});
    }
    std::string applet = Base(argv[0]);
    argv[0] = applet;
    if (applet == "flashcp" || applet == "flash_eraseall") {
        if (g_board.updater[0] == '\0') {
            Fail("no updater on this board for %s", applet.c_str());
        }
        // The updater's path goes in front and the applet name becomes its first argument, so
        // "flashcp A B" runs as "UPDATER flashcp A B".
        argv.insert(argv.begin(), g_board.updater);
        RunChild(g_board.updater, argv);
    }
    if (applet == "reboot" || applet == "halt" || applet == "poweroff") {
        Record("started");  // the device goes down before we could tell
    }
    RunChild(sim::kRealBusybox, argv);
}

// tftp with BusyBox's command line (including -b), over a real TFTP client.
[[noreturn]] void RunTftp()
{
    std::string local;
    std::string remote;
    std::string block;
    bool get = false;
    bool put = false;
    std::vector<std::string> pos;
    for (size_t i = 1; i < g_args.size(); ++i) {
        const std::string &a = g_args[i];
        bool more = i + 1 < g_args.size();
        if (a == "-g") {
            get = true;
        } else if (a == "-p") {
            put = true;
        } else if (a == "-l" && more) {
            local = g_args[++i];
        } else if (a == "-r" && more) {
            remote = g_args[++i];
        } else if (a == "-b" && more) {
            block = g_args[++i];
        } else if (!a.empty() && a[0] != '-') {
            pos.push_back(a);
        } else {
            Fail("usage: tftp [-g|-p] [-l FILE] [-r FILE] [-b SIZE] HOST [PORT]");
        }
    }
    // get == put rejects both a missing direction and a double one. One of the two file names may
    // be left out, but not both.
    if (get == put || pos.empty() || pos.size() > 2 || (local.empty() && remote.empty())) {
        Fail("usage: tftp [-g|-p] [-l FILE] [-r FILE] [-b SIZE] HOST [PORT]");
    }
    if (remote.empty()) {
        remote = local;
    }
    // Must follow the remote default above. A get with only "-r dir/a.img" saves to "a.img" in the
    // current directory; a put with only -l uses the same name on the server.
    if (local.empty()) {
        local = Base(remote);
    }
    std::string url = "tftp://" + pos[0] + (pos.size() == 2 ? ":" + pos[1] : "") + "/" + remote;
    // BusyBox gives a transfer up after 12 unanswered retries, their waits
    // doubling from 100 ms to at most 2 s: about 17 s without a block.
    std::vector<std::string> argv = {"curl", "-s", "--connect-timeout", "5", "-m", "600", "-Y", "1", "-y", "17"};
    if (!block.empty()) {
        argv.insert(argv.end(), {"--tftp-blksize", block});
    }
    if (get) {
        argv.insert(argv.end(), {"-o", local, url});
    } else {
        argv.insert(argv.end(), {"-T", local, url});
    }
    int st = Spawn("/usr/bin/curl", argv);
    // BusyBox's words for what went wrong; a failed get leaves no file.
    if (st != 0 && get) {
        unlink(local.c_str());
    }
    // The cases are curl's exit codes: 68 and 69 for the server's TFTP errors, 28 for a timeout, 7
    // for a failed connection. Whatever curl returned, a failure leaves this tool with status 1.
    // No case falls through, since Finish and Fail do not return.
    switch (st) {
    case 0:
        Finish(0);
    case 68:
        Fail("server error: (1) File not found");
    case 69:
        Fail("server error: (2) Access violation");
    case 28:
    case 7:
        Fail("timeout");
    default:
        Fail("error %d", st);
    }
}

// flashmap: the board's partitions as the MTD driver describes them.
[[noreturn]] void RunFlashmap()
{
    for (int i = 0; i < g_board.nParts; ++i) {
        std::string dev = "/dev/mtd" + std::to_string(i);
        int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
        sim::MtdInfoUser info {};
        if (fd < 0 || ioctl(fd, sim::kMemGetInfo, &info) != 0) {
            Fail("%s: %s", dev.c_str(), strerror(errno));
        }
        unsigned bad = 0;
        // Only type 4, NAND, is scanned for bad blocks, so other types show 0. The counter has 64
        // bits, so stepping past the end of a large device cannot wrap it.
        for (uint64_t o = 0; info.type == 4 && o < info.size; o += info.erasesize) {
            int64_t at = static_cast<int64_t>(o);
            bad += ioctl(fd, sim::kMemGetBadBlock, &at) > 0 ? 1 : 0;
        }
        close(fd);
        printf("  %-10s %-16s at 0x%08llx  size 0x%08x  erase %3u KiB  page %4u  %s  bad blocks %u\n", dev.c_str(),
               g_board.parts[i].name, static_cast<unsigned long long>(g_board.parts[i].off), info.size,
               info.erasesize / 1024, info.writesize, info.type == 4 ? "NAND" : "NOR ", bad);
    }
    Finish(0);
}

[[noreturn]] void RunBoardReboot()
{
    // Recorded before the signal is sent, since the process may be ended before it could report a
    // status.
    Record("started");
    int fd = open(sim::kEventLog, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        std::string line = std::to_string(getpid()) + " reboot reboot: /tmp/reboot\n";
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
    union sigval v {};
    v.sival_int = 2;
    sigqueue(1, SIGRTMIN + sim::kResetSignalOffset, v);
    // Gives process 1 time to act on the signal; the exit below is reached only if this process is
    // still running afterwards.
    sleep(5);
    _exit(1);
}

}  // namespace

int main(int argc, char **argv)
{
    for (int i = 0; i < argc; ++i) {
        g_args.emplace_back(argv[i]);
    }
    std::string invoked = argc > 0 ? argv[0] : "busybox";
    g_name = Base(invoked);
    // The full path is compared because Base would turn this one into "reboot", the same name as
    // the BusyBox applet.
    if (invoked == "/tmp/reboot") {
        g_name = "tmp_reboot";
    }
    // The order matters: the fail rules need both the name and the loaded board, and they must be
    // applied before the tool touches anything.
    LoadBoard();
    MaybeFailOnRequest();
    if (g_name == "tmp_reboot") {
        RunBoardReboot();
    }
    if (g_name == "nandwrite" || g_name == "nandwrite_mboot") {
        RunNandwrite(g_name == "nandwrite_mboot");
    }
    if (g_name == "ubiupdatevol") {
        RunUbiupdatevol();
    }
    if (g_name == "mmcwrite") {
        RunMmcwrite();
    }
    if (g_name == "loadtools") {
        RunLoadtools();
    }
    if (g_name == "flash_tool") {
        RunFlashTool();
    }
    // Only "mt boardagent" is taken over here; other uses of mt go on to BusyBox at the end.
    if (g_name == "mt" && argc > 1 && strcmp(argv[1], "boardagent") == 0) {
        RunService();
    }
    if (g_name == "pg_ctl") {
        RunPgCtl();
    }
    if (g_name == "daemon" || g_name == "core") {
        RunDaemon();
    }
    if (g_name == "postgres") {
        RunPostgres();
    }
    if (g_name == "tftp") {
        RunTftp();
    }
    if (g_name == "flashmap") {
        RunFlashmap();
    }
    // The Run functions above do not return, so only names that none of them claimed arrive here.
    RunBusybox(g_name != "busybox");
}
