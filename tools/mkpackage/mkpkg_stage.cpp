// The updater a package carries: what it is, and its own check-only second
// stage, run under user-mode emulation in a sandbox of its own. It is code
// from outside: it sees nothing of this machine it could change, and it
// cannot signal anything outside its sandbox.
#include <cerrno>
#include <climits>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "base/update_raii.h"
#include "mkpkg.h"
#include "package/update_fileio.h"

namespace {

// A check-only run of a large package under emulation takes a while; one
// that hangs must not hang the build server.
constexpr int SECOND_STAGE_LIMIT_S = 300;
// The board's loader directory: the tool copy looks its loader up there.
constexpr const char *BOARD_LOADER_DIR = "/lib/arm-linux-gnueabihf";
constexpr const char *BOARD_LOADER = "/lib/arm-linux-gnueabihf/ld-linux-armhf.so.3";

std::string MachineName(uint16_t usMachine, bool b64)
{
    switch (usMachine) {
    case EM_X86_64:
        return "an x86-64";
    case EM_386:
        return "an x86";
    case EM_AARCH64:
        return "a 64-bit ARM";
    case EM_ARM:
        return b64 ? "a 64-bit ARM" : "an ARM";
    case EM_RISCV:
        return "a RISC-V";
    case EM_MIPS:
        return "a MIPS";
    case EM_PPC:
    case EM_PPC64:
        return "a PowerPC";
    default:
        return "a machine " + std::to_string(usMachine);
    }
}

// The 32-bit program headers: whether one asks for an interpreter, and
// whether the dynamic section names a shared library.
std::string CheckSegments(const std::vector<unsigned char> &elf)
{
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof(eh));
    const uint64_t ullEnd = static_cast<uint64_t>(eh.e_phoff) + static_cast<uint64_t>(eh.e_phnum) * sizeof(Elf32_Phdr);
    if (eh.e_phnum == 0 || eh.e_phentsize != sizeof(Elf32_Phdr) || ullEnd > elf.size()) {
        return "the carried updater is no executable (no program headers)";
    }
    for (uint32_t i = 0; i < eh.e_phnum; i++) {
        Elf32_Phdr ph;
        std::memcpy(&ph, &elf[eh.e_phoff + i * sizeof(ph)], sizeof(ph));
        if (ph.p_type == PT_INTERP) {
            return "the carried updater is a dynamically linked ARM executable: it asks for a program interpreter";
        }
        if (ph.p_type != PT_DYNAMIC) {
            continue;
        }
        const uint64_t ullDynEnd = static_cast<uint64_t>(ph.p_offset) + ph.p_filesz;
        for (uint64_t at = ph.p_offset; at + sizeof(Elf32_Dyn) <= ullDynEnd && at + sizeof(Elf32_Dyn) <= elf.size();
             at += sizeof(Elf32_Dyn)) {
            Elf32_Dyn d;
            std::memcpy(&d, &elf[at], sizeof(d));
            if (d.d_tag == DT_NULL) {
                break;
            }
            if (d.d_tag == DT_NEEDED) {
                return "the carried updater is a dynamically linked ARM executable: it needs shared libraries";
            }
        }
    }
    return "";
}

} // namespace

std::string MKPKG_UpdaterForm(const std::vector<unsigned char> &elf, bool *pbRunnable)
{
    *pbRunnable = false;
    if (elf.size() < EI_NIDENT || std::memcmp(elf.data(), ELFMAG, SELFMAG) != 0) {
        return "the carried updater is no executable";
    }
    const bool b64 = elf[EI_CLASS] == ELFCLASS64;
    const bool bLittle = elf[EI_DATA] == ELFDATA2LSB;
    if (elf.size() < (b64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)) || (!b64 && elf[EI_CLASS] != ELFCLASS32)) {
        return "the carried updater is no executable (a cut ELF header)";
    }
    // e_type and e_machine lie at the same place in both classes.
    uint16_t usType = 0;
    uint16_t usMachine = 0;
    std::memcpy(&usType, &elf[16], sizeof(usType));
    std::memcpy(&usMachine, &elf[18], sizeof(usMachine));
    if (!bLittle) {
        usType = static_cast<uint16_t>((usType >> 8) | (usType << 8));
        usMachine = static_cast<uint16_t>((usMachine >> 8) | (usMachine << 8));
    }
    if (usType != ET_EXEC && usType != ET_DYN) {
        return "the carried updater is no executable (an ELF file of type " + std::to_string(usType) + ")";
    }
    if (usMachine != EM_ARM || b64) {
        return "the carried updater is " + MachineName(usMachine, b64) + " executable";
    }
    if (!bLittle) {
        return "the carried updater is a big-endian ARM executable";
    }
    Elf32_Ehdr eh;
    std::memcpy(&eh, elf.data(), sizeof(eh));
    if ((eh.e_flags & EF_ARM_EABIMASK) != EF_ARM_EABI_VER5 || (eh.e_flags & EF_ARM_ABI_FLOAT_HARD) == 0) {
        return "the carried updater is a soft-float ARM executable";
    }
    std::string why = CheckSegments(elf);
    if (!why.empty()) {
        return why;
    }
    *pbRunnable = true;
    return "a 32-bit ARM little-endian hard-float executable with no interpreter and no shared library";
}

namespace {

bool IsExecutable(const std::string &path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string FindInPath(const char *pszName)
{
    const char *pszPath = std::getenv("PATH");
    std::string rest = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find(':', start);
        end = end == std::string::npos ? rest.size() : end;
        std::string dir = rest.substr(start, end - start);
        if (!dir.empty() && IsExecutable(dir + "/" + pszName)) {
            return dir + "/" + pszName;
        }
        start = end + 1;
    }
    return "";
}

// A registration that opened its interpreter when it was made ('F') runs
// ARM executables in any root.
bool BinfmtRunsArm(void)
{
    UPDATE_Fd fd(::open("/proc/sys/fs/binfmt_misc/qemu-arm", O_RDONLY | O_CLOEXEC));
    char sz[512] = {};
    if (!fd.Valid() || ::read(fd.Get(), sz, sizeof(sz) - 1) <= 0) {
        return false;
    }
    std::string text = sz;
    size_t flags = text.find("\nflags: ");
    return text.rfind("enabled", 0) == 0 && flags != std::string::npos &&
           text.substr(flags + 8, text.find('\n', flags + 8) - flags - 8).find('F') != std::string::npos;
}

// A file whose content bwrap copies into the sandbox, inherited by it.
int DataFd(const std::string &content)
{
    int fd = ::memfd_create("mkpackage-stage", 0);
    if (fd >= 0 && UPDATE_WriteFull(fd, content.data(), content.size()) < 0) {
        ::close(fd);
        return -1;
    }
    if (fd >= 0) {
        ::lseek(fd, 0, SEEK_SET);
    }
    return fd;
}

struct SANDBOX_S {
    std::vector<std::string> args;
    std::vector<UPDATE_Fd> fds; // closed once bwrap holds them
};

void Add(SANDBOX_S *pstBox, std::initializer_list<std::string> words)
{
    pstBox->args.insert(pstBox->args.end(), words);
}

// Copied in through a descriptor: the sandbox writes only its own copy.
bool AddFile(SANDBOX_S *pstBox, int fd, const std::string &dest, const char *pszPerms = nullptr)
{
    if (fd < 0) {
        return false;
    }
    if (pszPerms != nullptr) {
        Add(pstBox, {"--perms", pszPerms});
    }
    Add(pstBox, {"--file", std::to_string(fd), dest});
    pstBox->fds.emplace_back(fd);
    return true;
}

// The host's programs for the board's shell commands, read-only; the
// board's own /lib loader directory instead of the host's.
void AddHostPrograms(SANDBOX_S *pstBox, const std::string &emulator)
{
    Add(pstBox, {"--ro-bind", "/usr", "/usr", "--dir", "/lib"});
    for (const char *pszTop : {"bin", "sbin", "lib64", "lib32", "libx32"}) {
        std::string host = std::string("/") + pszTop;
        struct stat st {};
        if (::lstat(host.c_str(), &st) != 0) {
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            char sz[256] = {};
            if (::readlink(host.c_str(), sz, sizeof(sz) - 1) > 0) {
                Add(pstBox, {"--symlink", sz, host});
            }
        } else {
            Add(pstBox, {"--ro-bind", host, host});
        }
    }
    char szLib[PATH_MAX] = {};
    const bool bMerged = ::realpath("/lib", szLib) != nullptr && std::strncmp(szLib, "/usr/", 5) == 0;
    std::unique_ptr<DIR, int (*)(DIR *)> dir(::opendir("/lib"), ::closedir);
    for (dirent *e = dir ? ::readdir(dir.get()) : nullptr; e != nullptr; e = ::readdir(dir.get())) {
        std::string name = e->d_name;
        if (name != "." && name != ".." && name != "arm-linux-gnueabihf" && name != "ld-linux-armhf.so.3") {
            if (bMerged) {
                Add(pstBox, {"--symlink", std::string(szLib) + "/" + name, "/lib/" + name});
            } else {
                Add(pstBox, {"--ro-bind", "/lib/" + name, "/lib/" + name});
            }
        }
    }
    // Debian reaches awk and friends through its alternatives.
    if (::access("/etc/alternatives", F_OK) == 0) {
        Add(pstBox, {"--ro-bind", "/etc/alternatives", "/etc/alternatives"});
    }
    if (!emulator.empty() && emulator.rfind("/usr/", 0) != 0) {
        Add(pstBox, {"--ro-bind", emulator, emulator});
    }
}

bool BuildSandbox(const MKPKG_STAGE_S &in, const std::string &bwrap, const std::string &emulator,
                  SANDBOX_S *pstBox)
{
    // Every namespace but the cgroup one: the sandbox has no /proc or /sys
    // through which the cgroup tree shows, and sandboxed build servers
    // refuse it. The PID namespace keeps process 1 out of reach.
    Add(pstBox, {bwrap, "--unshare-user-try", "--unshare-ipc", "--unshare-pid", "--unshare-net", "--unshare-uts",
                 "--die-with-parent", "--new-session", "--cap-drop", "ALL", "--clearenv", "--setenv", "PATH",
                 "/usr/sbin:/usr/bin:/sbin:/bin", "--dev", "/dev", "--tmpfs", "/tmp", "--tmpfs", "/var", "--dir",
                 "/var/log", "--dir", "/var/runtime/log", "--dir", "/program", "--dir", "/proc", "--dir",
                 BOARD_LOADER_DIR});
    AddHostPrograms(pstBox, emulator);
    bool bOk = AddFile(pstBox, DataFd(""), BOARD_LOADER);
    bOk = bOk && AddFile(pstBox, DataFd(in.board + "\n"), "/proc/board_type");
    bOk = bOk && AddFile(pstBox, DataFd(in.ubootRev + "\n"), "/proc/uboot_rev");
    if (!in.versionFile.empty()) {
        bOk = bOk && AddFile(pstBox, ::open(in.versionFile.c_str(), O_RDONLY), "/program/.version");
    }
    if (!in.key.empty()) {
        bOk = bOk && AddFile(pstBox, ::open(in.key.c_str(), O_RDONLY), "/.pub_key");
    }
    bOk = bOk && AddFile(pstBox, ::open(in.package.c_str(), O_RDONLY), "/tmp/Program.bin", "0644");
    bOk = bOk && AddFile(pstBox, DataFd(std::string(in.updater.begin(), in.updater.end())), "/tmp/busybox", "0755");
    if (!bOk) {
        return false;
    }
    Add(pstBox, {"--chdir", "/"});
    if (!emulator.empty()) {
        Add(pstBox, {emulator});
    }
    // As the first stage starts it: the extracted copy, through its applet.
    Add(pstBox, {"/tmp/busybox"});
    pstBox->args.insert(pstBox->args.end(), in.words.begin(), in.words.end());
    return true;
}

// Reads what the sandbox prints until it ends or its time is up.
int Collect(pid_t pid, int fdOut, std::string *pOut)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(SECOND_STAGE_LIMIT_S);
    bool bTimedOut = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            bTimedOut = true;
            ::kill(pid, SIGKILL); // its sandbox dies with it
            break;
        }
        pollfd p = {fdOut, POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        char buf[4096];
        ssize_t got = n > 0 ? ::read(fdOut, buf, sizeof(buf)) : 0;
        if (n > 0 && got <= 0) {
            break;
        }
        pOut->append(buf, static_cast<size_t>(got > 0 ? got : 0));
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return bTimedOut ? -1 : status;
}

} // namespace

int MKPKG_RunSecondStage(const MKPKG_STAGE_S &in, MKPKG_STAGE_RUN_S *pstRun)
{
    std::string bwrap = FindInPath("bwrap");
    std::string emulator = FindInPath("qemu-arm-static");
    emulator = emulator.empty() ? FindInPath("qemu-arm") : emulator;
    if (bwrap.empty()) {
        pstRun->why = "no bubblewrap (bwrap) on this machine";
        return 1;
    }
    if (emulator.empty() && !BinfmtRunsArm()) {
        pstRun->why = "no user-mode emulation of 32-bit ARM (qemu-arm) on this machine";
        return 1;
    }
    SANDBOX_S box;
    if (!BuildSandbox(in, bwrap, emulator, &box)) {
        pstRun->why = std::string("the sandbox's files cannot be made: ") + std::strerror(errno);
        return 1;
    }
    int aiPipe[2];
    if (::pipe2(aiPipe, O_CLOEXEC) != 0) {
        pstRun->why = std::string("no pipe: ") + std::strerror(errno);
        return 1;
    }
    UPDATE_Fd readEnd(aiPipe[0]);
    UPDATE_Fd writeEnd(aiPipe[1]);
    std::vector<char *> argv;
    for (std::string &a : box.args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, STDIN_FILENO);
        ::dup2(writeEnd.Get(), STDOUT_FILENO);
        ::dup2(writeEnd.Get(), STDERR_FILENO);
        ::execv(argv[0], argv.data());
        _exit(127);
    }
    writeEnd.Reset();
    box.fds.clear();
    if (pid < 0) {
        pstRun->why = std::string("cannot start bwrap: ") + std::strerror(errno);
        return 1;
    }
    int status = Collect(pid, readEnd.Get(), &pstRun->output);
    if (status == -1) {
        pstRun->why = "the second stage did not end within " + std::to_string(SECOND_STAGE_LIMIT_S) + " s";
        return 1;
    }
    // The sandbox's or the emulator's own failure is no verdict on the package.
    std::string emulatorName = emulator.substr(emulator.rfind('/') + 1) + ": ";
    bool bNotStarted = WIFEXITED(status) && WEXITSTATUS(status) == 127 && pstRun->output.empty();
    if (pstRun->output.rfind("bwrap: ", 0) == 0 || (!emulator.empty() && pstRun->output.rfind(emulatorName, 0) == 0) ||
        bNotStarted || !WIFEXITED(status)) {
        std::vector<std::string> lines = MKPKG_Lines(pstRun->output);
        pstRun->why = "the sandbox failed: " + (!lines.empty()   ? lines.front()
                                                : bNotStarted    ? "bwrap did not start"
                                                                 : "signal " + std::to_string(WTERMSIG(status)));
        return 1;
    }
    int iExit = WEXITSTATUS(status);
    pstRun->iCode = iExit > 127 ? iExit - 256 : iExit;
    return 0;
}
