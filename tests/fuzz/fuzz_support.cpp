// The served paths replace the C library's fopen, access, popen and pclose
// in the harness programs: definitions in the program come before the C
// library's (and the sanitizers' weak ones), and the library's calls reach
// them. Paths nobody served pass through to the real functions.
#include "fuzz_support.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_log.h"
#include "in_sandbox.h"

namespace {

struct Served {
    bool bPresent;
    std::string content;
};

std::map<std::string, Served, std::less<>> &Table()
{
    static std::map<std::string, Served, std::less<>> table;
    return table;
}

std::map<std::string, int, std::less<>> &Shells()
{
    static std::map<std::string, int, std::less<>> shells;
    return shells;
}

std::set<FILE *> &OpenPipes()
{
    static std::set<FILE *> pipes;
    return pipes;
}

template <typename Fn>
Fn Real(const char *pszName)
{
    void *p = dlsym(RTLD_NEXT, pszName);
    if (p == nullptr) {
        fuzz::Fail("no real function", pszName);
    }
    return reinterpret_cast<Fn>(p);
}

const Served *Find(std::string_view path)
{
    auto it = Table().find(path);
    return it == Table().end() ? nullptr : &it->second;
}

// A read-only stream over the served text; the text stays put until the
// path is served again, which no harness does while a stream is open.
FILE *OpenServed(const Served &served)
{
    static char empty[1];
    if (served.content.empty()) {
        return fmemopen(empty, 0, "r");
    }
    return fmemopen(const_cast<char *>(served.content.data()), served.content.size(), "r");
}

} // namespace

extern "C" FILE *fopen(const char *pszPath, const char *pszMode)
{
    using Fn = FILE *(*)(const char *, const char *);
    static Fn real = Real<Fn>("fopen");
    if (const Served *p = pszPath != nullptr ? Find(pszPath) : nullptr; p != nullptr) {
        if (!p->bPresent) {
            errno = ENOENT;
            return nullptr;
        }
        if (strcmp(pszMode, "r") != 0) {
            fuzz::Fail("served path opened for writing", pszPath);
        }
        return OpenServed(*p);
    }
    return real(pszPath, pszMode);
}

extern "C" int access(const char *pszPath, int iMode) noexcept
{
    using Fn = int (*)(const char *, int);
    static Fn real = Real<Fn>("access");
    if (const Served *p = Find(pszPath); p != nullptr) {
        if (!p->bPresent || (iMode & (W_OK | X_OK)) != 0) {
            errno = p->bPresent ? EACCES : ENOENT;
            return -1;
        }
        return 0;
    }
    return real(pszPath, iMode);
}

// Only served commands and "cat PATH" of a served path are answered; any
// other command would run on this machine, so it stops the harness instead.
extern "C" FILE *popen(const char *pszCmd, const char *pszMode)
{
    std::string_view cmd(pszCmd);
    const Served *p = Find(std::string("|") + pszCmd);
    if (p == nullptr && cmd.starts_with("cat ")) {
        p = Find(cmd.substr(4));
    }
    if (p == nullptr || strcmp(pszMode, "r") != 0) {
        fuzz::Fail("command would run", pszCmd);
    }
    // As the shell would: a missing file gives an empty pipe.
    FILE *fp = p->bPresent ? OpenServed(*p) : OpenServed(Served{true, {}});
    if (fp != nullptr) {
        OpenPipes().insert(fp);
    }
    return fp;
}

extern "C" int pclose(FILE *fp)
{
    if (OpenPipes().erase(fp) == 0) {
        fuzz::Fail("pclose of a stream no served popen opened");
    }
    fclose(fp);
    return 0;
}

// The harnesses link with --wrap for the command runner, so that the code
// under test reaches this first: a served command ends at once with its
// status, without a process (a process start alone costs more than a whole
// input); any other command runs as it would.
extern "C" int __real__Z13UPDATE_SystemPKcS0_(const char *pszCmd, const char *pszShow);
extern "C" int __wrap__Z13UPDATE_SystemPKcS0_(const char *pszCmd, const char *pszShow)
{
    if (pszCmd != nullptr) {
        auto it = Shells().find(std::string_view(pszCmd));
        if (it != Shells().end()) {
            return it->second;
        }
    }
    return __real__Z13UPDATE_SystemPKcS0_(pszCmd, pszShow);
}

// A harness that needs more than the common set-up defines its own, which
// calls fuzz::Init() first; the others get this one.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Init();
    return 0;
}

namespace fuzz {

void ServeShell(const char *pszCmd, int iStatus)
{
    Shells()[pszCmd] = iStatus;
}

void Serve(const char *pszPath, std::string_view content)
{
    Table()[pszPath] = Served{true, std::string(content)};
}

void ServeCommand(const char *pszCmd, std::string_view output)
{
    // Kept apart from paths by a character no path the code opens starts with.
    Table()[std::string("|") + pszCmd] = Served{true, std::string(output)};
}

void Hide(const char *pszPath)
{
    Table()[pszPath] = Served{false, {}};
}

void Init()
{
    if (!UpdateInSandbox()) {
        fprintf(stderr, "refusing to run: not inside the update sandbox (run through update-nsrun)\n");
        exit(1);
    }
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) {
        Fail("cannot silence standard output");
    }
    close(fd);
    if (UPDATE_OpenLogAt("/dev/null") != 0) {
        Fail("cannot open the log on /dev/null");
    }
}

std::vector<std::string> Split(const uint8_t *pData, size_t ulSize, char cSep, size_t nMax)
{
    std::vector<std::string> pieces;
    std::string_view rest(reinterpret_cast<const char *>(pData), ulSize);
    while (pieces.size() + 1 < nMax) {
        size_t pos = rest.find(cSep);
        if (pos == std::string_view::npos) {
            break;
        }
        pieces.emplace_back(rest.substr(0, pos));
        rest.remove_prefix(pos + 1);
    }
    pieces.emplace_back(rest);
    return pieces;
}

MemFile::MemFile(const char *pszName, std::string_view content)
{
    fd = memfd_create(pszName, MFD_CLOEXEC);
    if (fd < 0 || write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
        Fail("cannot hold a file in memory", pszName);
    }
    path = "/proc/self/fd/" + std::to_string(fd);
}

MemFile::~MemFile()
{
    close(fd);
}

std::string MemFile::Read() const
{
    struct stat st {};
    std::string now;
    if (fstat(fd, &st) == 0) {
        now.resize(static_cast<size_t>(st.st_size));
    }
    if (pread(fd, now.data(), now.size(), 0) != static_cast<ssize_t>(now.size())) {
        Fail("cannot read a file back");
    }
    return now;
}

Argv::Argv(const char *pszProg, std::vector<std::string> words)
{
    text.emplace_back(pszProg);
    text.insert(text.end(), words.begin(), words.end());
    for (std::string &t : text) {
        ptrs.push_back(t.data());
    }
    ptrs.push_back(nullptr);
    argc = static_cast<int>(text.size());
    argv = ptrs.data();
}

void Fail(const char *pszWhat, const char *pszDetail)
{
    fprintf(stderr, "fuzz check failed: %s %s\n", pszWhat, pszDetail);
    abort();
}

void CheckSplitOnly(const char *pszBefore, const char *pszAfter, size_t nSize)
{
    for (size_t i = 0; i < nSize; ++i) {
        if (pszAfter[i] != pszBefore[i] && !(pszBefore[i] == '$' && pszAfter[i] == '\0')) {
            Fail("the board check changed more than a separator");
        }
    }
}

void CheckCode(int ret, std::initializer_list<int> codes, const char *pszWhat)
{
    for (int c : codes) {
        if (ret == c) {
            return;
        }
    }
    char szDetail[128];
    snprintf(szDetail, sizeof(szDetail), "%s returned %d", pszWhat, ret);
    Fail("result outside its codes:", szDetail);
}

} // namespace fuzz
