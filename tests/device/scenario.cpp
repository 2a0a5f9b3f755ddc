#include "scenario.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <glob.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "board_conf.h"
#include "flash_state.h"

namespace scenario {

namespace {

// A newline at the end of the text adds no empty element and empty text gives an empty vector,
// while blank lines in between are kept.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        out.push_back(line);
    }
    return out;
}

void MkdirP(const std::string &path)
{
    // Starts at 1 so that a leading slash does not ask for an empty path. For "/a/b" it makes "/a"
    // at i = 2 and "/a/b" at i = 4. Results are ignored because parents usually exist already.
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') {
            mkdir(path.substr(0, i).c_str(), 0755);
        }
    }
}

// Undoes the shell quoting of the command record ('...' and '\'').
std::vector<std::string> Unquote(const std::string &s)
{
    std::vector<std::string> words;
    std::string cur;
    bool in = false;
    // Set once a quote or escape has opened a word, so that '' yields an empty argument instead of
    // vanishing: a '' b gives three words.
    bool any = false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (in) {
            if (c == '\'') {
                in = false;
            } else {
                cur += c;
            }
        } else if (c == '\'') {
            in = true;
            any = true;
        } else if (c == '\\' && i + 1 < s.size()) {
            // Only outside quotes does a backslash escape. 'it'\''s' closes the quote after it,
            // takes the next quote literally, reopens, and ends as the single word it's.
            cur += s[++i];
            any = true;
        } else if (c == ' ') {
            if (any || !cur.empty()) {
                words.push_back(cur);
            }
            cur.clear();
            any = false;
        } else {
            cur += c;
        }
    }
    if (any || !cur.empty()) {
        words.push_back(cur);
    }
    return words;
}

std::string FakeTimeLibrary()
{
    glob_t g {};
    std::string lib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
    // The library directory depends on the architecture, so the first match wins and the path
    // above serves as the fallback. The match is copied into lib before globfree releases the
    // list.
    if (glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
        lib = g.gl_pathv[0];
    }
    globfree(&g);
    return lib;
}

// The board directory is the device's board mount: the simulator's own paths
// below it name the same files on this side.
std::string BoardFile(const std::string &dir, const char *devicePath)
{
    // The root is the directory of kConfPath without its final slash, so what remains of
    // devicePath begins with a slash. With a root of "/x", "/x/y" becomes dir + "/y". Only the
    // root's length is used, so devicePath must lie below it.
    const std::string root = std::string(sim::kConfPath).substr(0, std::string(sim::kConfPath).rfind('/'));
    return dir + std::string(devicePath).substr(root.size());
}

// The board 9 defaults are set first and board.conf is parsed over them. A parse error is only
// printed, and the board is still returned as far as it was filled.
sim::Board LoadBoard(const std::string &dir)
{
    sim::Board b {};
    sim::DefaultBoard9(&b);
    std::string text = ReadFile(dir + "/board.conf");
    char err[256];
    if (sim::ParseBoard(text.c_str(), &b, err, sizeof(err)) != 0) {
        fprintf(stderr, "scenario: %s\n", err);
    }
    return b;
}

}  // namespace

std::string Updater() { return UPDATE_BIN; }
std::string Launcher() { return UPDATE_DEVICE_BIN; }
std::string BuildDir() { return UPDATE_BUILD_DIR; }

std::string ToolRun::Line() const
{
    std::string s;
    for (const std::string &a : argv) {
        s += (s.empty() ? "" : " ") + a;
    }
    return s;
}

// The copies live under the Device's own directory, which ~Device removes, so ask for them while
// the Device still exists.
std::string RunResult::Kept(const std::string &devicePath) const { return ReadFile(boardDir + "/last" + devicePath); }

bool RunResult::HasKept(const std::string &devicePath) const
{
    struct stat st {};
    return stat((boardDir + "/last" + devicePath).c_str(), &st) == 0;
}

std::vector<ToolRun> RunResult::CommandsOf(const std::string &tool) const
{
    std::vector<ToolRun> found;
    for (const ToolRun &t : commands) {
        const std::string &a0 = t.argv.empty() ? std::string() : t.argv[0];
        // Compares only the end of argv[0]: "nandwrite" finds "/usr/sbin/nandwrite" but also any
        // longer name with that ending. The size test keeps the subtraction from wrapping.
        if (a0.size() >= tool.size() && a0.compare(a0.size() - tool.size(), tool.size(), tool) == 0) {
            found.push_back(t);
        }
    }
    return found;
}

// With mtd -1 this selects eMMC operations and hal lookups, which op then tells apart.
std::vector<FlashOp> RunResult::FlashOf(int mtd, const std::string &op) const
{
    std::vector<FlashOp> found;
    for (const FlashOp &f : flash) {
        if (f.mtd == mtd && f.op == op) {
            found.push_back(f);
        }
    }
    return found;
}

Device::Device(Flash flash)
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/scenario-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        perror("scenario: mkdtemp");
        abort();
    }
    m_dir = buf.data();
    std::string cmd = Launcher() + " init " + (flash == Flash::blank ? "--blank '" : "'") + m_dir + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "scenario: cannot create a board in %s\n", m_dir.c_str());
        abort();
    }
}

Device::~Device()
{
    // A device still running works in this directory, so it is ended and reaped before the
    // directory is deleted.
    if (m_pid > 0) {
        PowerCut();
    }
    std::string cmd = "rm -rf '" + m_dir + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "scenario: cannot remove %s\n", m_dir.c_str());
    }
}

void Device::Conf(const std::string &line)
{
    std::ofstream out(m_dir + "/board.conf", std::ios::app);
    out << line << "\n";
}

void Device::ResetConf(const std::string &text) { WriteFile(m_dir + "/board.conf", text); }

void Device::Proc(const std::string &name, const std::string &text)
{
    std::string path = m_dir + "/proc/" + name;
    // The name may contain slashes, as in "rmc/test", so its parent directories have to exist
    // before the write.
    MkdirP(path.substr(0, path.rfind('/')));
    WriteFile(path, text);
}

void Device::RemoveProc(const std::string &name) { unlink((m_dir + "/proc/" + name).c_str()); }

void Device::File(const std::string &devicePath, const std::string &text, mode_t mode)
{
    std::string path = m_dir + "/root" + devicePath;
    MkdirP(path.substr(0, path.rfind('/')));
    WriteFile(path, text);
    // chmod is not filtered by the umask and also applies to a file that existed before, so the
    // mode comes out exactly as asked.
    chmod(path.c_str(), mode);
}

void Device::Bind(const std::string &hostPath, const std::string &devicePath, bool readOnly)
{
    // Option and value are kept as two separate words, which Start copies into the launcher's
    // arguments. Nothing removes them, so a bind holds for all later boots of this Device.
    m_binds.push_back(readOnly ? "--bind-ro" : "--bind");
    m_binds.push_back(hostPath + ":" + devicePath);
}

// Call this only when no run is pending, since m_pid is overwritten and the earlier child could no
// longer be waited for.
void Device::Start(const std::vector<std::string> &argv, const RunOptions &opt)
{
    std::vector<std::string> args = {Launcher(), "--board", m_dir, "--timeout", std::to_string(opt.timeout),
                                     "--cwd", opt.cwd};
    args.insert(args.end(), m_binds.begin(), m_binds.end());
    for (const std::string &e : opt.env) {
        args.insert(args.end(), {"--env", e});
    }
    if (opt.pty) {
        args.push_back("--pty");
    }
    // A speed of 10 gives FAKETIME "+0 x10": no offset, ten times the rate. At 1 the library is
    // not preloaded at all.
    if (opt.clockSpeed > 1) {
        args.insert(args.end(), {"--env", "LD_PRELOAD=" + FakeTimeLibrary(), "--env",
                                 "FAKETIME=+0 x" + std::to_string(opt.clockSpeed)});
    }
    for (const std::string &k : opt.keep) {
        args.insert(args.end(), {"--keep", k});
    }
    args.push_back("--");
    args.insert(args.end(), argv.begin(), argv.end());
    m_timeout = opt.timeout;
    WriteFile(m_dir + "/run.in", opt.stdinText);
    fflush(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        int in = open((m_dir + "/run.in").c_str(), O_RDONLY);
        int out = open((m_dir + "/run.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open((m_dir + "/run.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            // Matches the launcher failure code of RunResult. _exit leaves without running the
            // exit handlers that the child copied from the test process.
            _exit(125);
        }
        // execv wants a null-terminated array of pointers. They point into the strings of args,
        // which must therefore not change from here on.
        std::vector<char *> v;
        for (std::string &a : args) {
            v.push_back(a.data());
        }
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(125);
    }
}

RunResult Device::Wait()
{
    int st = 0;
    // The launcher bounds the device; this only guards against the launcher.
    for (unsigned waited = 0; m_pid > 0; waited += 1) {
        pid_t r = waitpid(m_pid, &st, WNOHANG);
        if (r == m_pid) {
            break;
        }
        // Each round sleeps 10 ms, so waited counts hundredths of a second: a timeout of 60 gives
        // (60 + 30) * 100 = 9000 rounds, about 90 seconds. The loop goes on after the kill until
        // waitpid has reaped the child.
        if (waited > (m_timeout + 30) * 100) {
            kill(m_pid, SIGKILL);
        }
        usleep(10000);
    }
    m_pid = -1;
    // Death by signal is reported the way a shell does it, so SIGKILL (9) becomes 137.
    return Collect(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

RunResult Device::PowerCut()
{
    if (m_pid > 0) {
        // The device's init, once the launcher has started it: its end ends
        // every process of the device before the launcher returns.
        pid_t init = 0;
        bool ended = false;
        // Waits about half a second at most for the pid of init to be logged; a file that is
        // absent or empty reads as 0. The launcher may also finish meanwhile, and then it is
        // already reaped and must be neither killed nor waited for again.
        for (int i = 0; i < 500 && init <= 0 && !ended; ++i) {
            ended = waitpid(m_pid, nullptr, WNOHANG) == m_pid;
            init = atoi(ReadFile(m_dir + "/log/init.pid").c_str());
            if (init <= 0 && !ended) {
                usleep(1000);
            }
        }
        if (!ended) {
            // Without a known init the launcher itself is killed. The blocking wait makes sure it
            // has ended before Collect reads the files.
            kill(init > 0 ? init : m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        m_pid = -1;
    }
    RunResult r = Collect(-1);
    r.down = "power cut";
    return r;
}

RunResult Device::Run(const std::vector<std::string> &argv, const RunOptions &opt)
{
    Start(argv, opt);
    return Wait();
}

RunResult Device::Sh(const std::string &script, const RunOptions &opt) { return Run({"/bin/sh", "-c", script}, opt); }

RunResult Device::Collect(int status)
{
    RunResult r;
    r.status = status;
    r.boardDir = m_dir;
    r.out = ReadFile(m_dir + "/run.out");
    r.err = ReadFile(m_dir + "/run.err");
    std::vector<std::string> boots = Boots();
    if (!boots.empty()) {
        const std::string &last = boots.back();
        // Cuts at the first ": " because the reason can contain another one, as in "reboot: signal
        // 15 from pid 7 (update)".
        size_t c = last.find(": ");
        r.down = c == std::string::npos ? last : last.substr(c + 2);
    }
    for (const std::string &l : Lines(ReadFile(m_dir + "/log/flash.log"))) {
        FlashOp f;
        char comm[64] = {};
        char op[32] = {};
        char res[32] = {};
        unsigned long long off = 0;
        unsigned long long len = 0;
        char device[32] = {};
        // The field widths are one below the buffer sizes to leave room for the terminator. "7
        // nandwrite mtd4 write 0x40000 0x20000 ok" fills all seven fields and gives mtd 4; a
        // device such as mmcblk0p4 gets -1.
        if (sscanf(l.c_str(), "%d %63s %31s %31s 0x%llx 0x%llx %31s", &f.pid, comm, device, op, &off, &len, res) == 7) {
            f.device = device;
            f.mtd = strncmp(device, "mtd", 3) == 0 ? atoi(device + 3) : -1;
            f.comm = comm;
            f.op = op;
            f.offset = off;
            f.length = len;
            f.result = res;
            r.flash.push_back(f);
        } else if (sscanf(l.c_str(), "%d %63s hal %31s %31s", &f.pid, comm, op, res) == 4) {
            // A hal line stops the first pattern at its 0x, so comm, op and res are scanned afresh
            // here. What was looked up goes into result along with the outcome, and mtd keeps its
            // default of -1. Lines fitting neither pattern are dropped.
            f.comm = comm;
            f.op = "hal";
            f.result = std::string(op) + " " + res;
            r.flash.push_back(f);
        }
    }
    for (const std::string &l : Lines(ReadFile(m_dir + "/log/commands.log"))) {
        ToolRun t;
        // Searches from the end because an argument may itself contain " => ". In "12 'nandwrite'
        // '-p' => 0" the words between the first blank and the arrow become argv, and the text
        // four characters after the arrow's start becomes the status.
        size_t arrow = l.rfind(" => ");
        size_t sp = l.find(' ');
        if (arrow == std::string::npos || sp == std::string::npos || sp > arrow) {
            continue;
        }
        t.pid = atoi(l.c_str());
        t.argv = Unquote(l.substr(sp + 1, arrow - sp - 1));
        t.status = l.substr(arrow + 4);
        r.commands.push_back(t);
    }
    r.signals = Lines(ReadFile(m_dir + "/log/signals.log"));
    r.trace = Lines(ReadFile(m_dir + "/log/trace.log"));
    r.events = Lines(ReadFile(m_dir + "/log/events.log"));
    return r;
}

std::string Device::ReadFlash(int mtd, uint64_t offset, uint64_t length) const
{
    sim::Board b = LoadBoard(m_dir);
    if (mtd < 0 || mtd >= b.nParts || offset + length > b.parts[mtd].size) {
        return {};
    }
    std::string data(length, '\0');
    const std::string chip = BoardFile(m_dir, sim::kChipPath);
    if (access(chip.c_str(), F_OK) != 0) {
        // Before the first boot: the launcher makes the chip as a boot would.
        std::string cmd = Launcher() + " flash '" + m_dir + "' read " + std::to_string(mtd) + " 0 0";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "scenario: cannot make the chip of %s\n", m_dir.c_str());
        }
    }
    int fd = open(chip.c_str(), O_RDONLY);
    if (fd >= 0) {
        ssize_t n = pread(fd, data.data(), length, static_cast<off_t>(b.parts[mtd].off + offset));
        (void)n;
        close(fd);
    }
    // The chip image is stored inverted (see flash_state.h).
    for (char &c : data) {
        c = static_cast<char>(~c);
    }
    return data;
}

std::string Device::ReadMmc(int part, uint64_t offset, uint64_t length) const
{
    sim::Board b = LoadBoard(m_dir);
    if (part < 0 || part >= b.nMmc || offset + length > b.mmc[part].size) {
        return {};
    }
    // Unlike the chip image, the eMMC image is not inverted, so bytes that are not read stay zero.
    std::string data(length, '\0');
    int fd = open((m_dir + "/flash/mmc.img").c_str(), O_RDONLY);
    if (fd >= 0) {
        ssize_t n = pread(fd, data.data(), length, static_cast<off_t>(b.mmc[part].off + offset));
        (void)n;
        close(fd);
    }
    return data;
}

std::string Device::ReadPartition(int mtd) const { return ReadFlash(mtd, 0, PartSize(mtd)); }

uint64_t Device::PartSize(int mtd) const
{
    sim::Board b = LoadBoard(m_dir);
    return mtd >= 0 && mtd < b.nParts ? b.parts[mtd].size : 0;
}

void Device::WriteFlash(int mtd, uint64_t offset, const std::string &data)
{
    // The data travels through a file because it may hold bytes that a command line cannot carry.
    std::string file = m_dir + "/factory.bin";
    WriteFile(file, data);
    std::string cmd = Launcher() + " flash '" + m_dir + "' write " + std::to_string(mtd) + " " +
                      std::to_string(offset) + " '" + file + "'";
    if (system(cmd.c_str()) != 0) {
        fprintf(stderr, "scenario: cannot preset mtd%d\n", mtd);
    }
    unlink(file.c_str());
}

bool Device::IsBad(int mtd, uint64_t offset) const
{
    sim::Board b = LoadBoard(m_dir);
    std::string state = ReadFile(BoardFile(m_dir, sim::kStatePath));
    // Blocks are counted from the start of the chip, not of the partition: a partition at 0x100000
    // with offset 0x40000 and erase size 0x20000 gives block 10. mtd must be a valid index here.
    uint64_t block = (b.parts[mtd].off + offset) / b.eraseSize;
    for (int i = 0; i < b.nBad; ++i) {
        if (b.bad[i] / b.eraseSize == block) {
            return true;
        }
    }
    // Besides the list from board.conf, the state file holds one entry per block after its header.
    // A file too short to reach the block counts as not bad.
    return state.size() > sim::kStateHeader + block && (state[sim::kStateHeader + block] & sim::BLOCK_BAD) != 0;
}

std::string Device::Store(const std::string &name) const { return ReadFile(m_dir + "/store/" + name); }

std::string Device::Runtime(const std::string &rel) const { return ReadFile(m_dir + "/runtime/" + rel); }

std::vector<std::string> Device::Boots() const { return Lines(ReadFile(m_dir + "/log/boot.log")); }

}  // namespace scenario
