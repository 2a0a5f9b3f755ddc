// What every harness shares: the board's fixed paths and the popen probes
// served from the fuzz input, the sandbox check, and small checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

// From now on fopen(path, "r"), access(path) and popen("cat path") see
// content instead of the machine's file; nothing is read from or written to
// the machine at that path.
void Serve(const char *pszPath, std::string_view content);
// From now on popen(pszCmd, "r") reads output; the command does not run.
void ServeCommand(const char *pszCmd, std::string_view output);
// The path reads as missing (ENOENT) until served again.
void Hide(const char *pszPath);
// From now on UPDATE_System(pszCmd) returns iStatus at once; the command
// does not run. Its effect, if one matters,
// is the harness's to make.
void ServeShell(const char *pszCmd, int iStatus);

// Refuses to go on outside the sandbox; silences standard output (every
// message is still formatted) and opens the update log on /dev/null, so
// that logged-only messages are formatted too. Called by the common
// LLVMFuzzerInitialize, and first by any a harness defines itself.
void Init();

// The input cut at each separator byte, at most nMax pieces (the last one
// keeps the rest, separators included).
std::vector<std::string> Split(const uint8_t *pData, size_t ulSize, char cSep, size_t nMax);

// A file in memory holding content, at a path the code under test opens;
// closed on scope exit.
struct MemFile {
    MemFile(const char *pszName, std::string_view content);
    ~MemFile();
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;
    // The whole file as it is now.
    std::string Read() const;

    int fd = -1;
    std::string path;
};

// An argument vector: the program name, then the words; argv[argc] is null.
struct Argv {
    Argv(const char *pszProg, std::vector<std::string> words);
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;

    std::vector<std::string> text;
    std::vector<char *> ptrs;
    int argc;
    char **argv;
};

[[noreturn]] void Fail(const char *pszWhat, const char *pszDetail = "");

// A fixed text must end inside its array.
inline void CheckTerminated(const char *psz, size_t nSize, const char *pszWhat)
{
    if (memchr(psz, '\0', nSize) == nullptr) {
        Fail("text not terminated inside its array", pszWhat);
    }
}
template <size_t N>
void CheckTerminated(const char (&sz)[N], const char *pszWhat)
{
    CheckTerminated(sz, N, pszWhat);
}

// The compatible-board list after its check: only "$" became terminators.
void CheckSplitOnly(const char *pszBefore, const char *pszAfter, size_t nSize);

// A result must be one of the codes the function may return.
void CheckCode(int ret, std::initializer_list<int> codes, const char *pszWhat);

} // namespace fuzz
