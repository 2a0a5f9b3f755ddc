#include "base/update_log.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "base/update_raii.h"
#include "base/update_text.h"

extern char **environ;

namespace {

FILE *g_pLogFile = nullptr;

const char *BaseName(const char *pszPath)
{
    if (pszPath == nullptr) {
        return "";
    }
    const char *p = std::strrchr(pszPath, '/');
    return p != nullptr ? p + 1 : pszPath;
}

} // namespace

size_t UPDATE_FormatLogLine(char *pszDst, size_t nSize, const struct tm *pstTm, const char *pszFile,
                            int iLine, const char *pszFmt, va_list ap)
{
    char szDate[12];
    char szTime[12];
    // struct tm counts years from 1900 and months from 0, so tm_year 125 and tm_mon 0 become
    // 2025-01.
    UPDATE_StrFormat(szDate, sizeof(szDate), "%.4d-%.2d-%.2d", pstTm->tm_year + 1900, pstTm->tm_mon + 1,
                     pstTm->tm_mday);
    UPDATE_StrFormat(szTime, sizeof(szTime), "%.2d:%.2d:%.2d", pstTm->tm_hour, pstTm->tm_min, pstTm->tm_sec);
    // The message follows the bracket directly, and no newline is added: the line ends only where
    // pszFmt brings one. A result looks like "2025-01-02 03:04:05[update_log.cpp 12]text".
    size_t n = UPDATE_StrFormat(pszDst, nSize, "%s %s[%s %d]", szDate, szTime, BaseName(pszFile), iLine);
    return n + UPDATE_StrFormatV(pszDst + n, nSize - n, pszFmt, ap);
}

void UPDATE_Log(int iForm, const char *pszFile, int iLine, const char *pszFmt, ...)
{
    if (iForm != UPDATE_LOG_PRINT && g_pLogFile != nullptr) {
        time_t now = time(nullptr);
        struct tm stTm {};
        localtime_r(&now, &stTm);
        va_list ap;
        va_start(ap, pszFmt);
        va_list apLen;
        va_copy(apLen, ap);
        // Measures the message first so that a long one is not cut. vsnprintf uses up its argument
        // list, hence the copy; ap itself is still needed for the real formatting.
        int msgLen = vsnprintf(nullptr, 0, pszFmt, apLen);
        va_end(apLen);
        // Room for the prefix (date, time, file name, line) and the message.
        size_t size = static_cast<size_t>(msgLen < 0 ? 0 : msgLen) + std::strlen(BaseName(pszFile)) + 64;
        std::string line(size, '\0');
        size_t n = UPDATE_FormatLogLine(line.data(), line.size(), &stTm, pszFile, iLine, pszFmt, ap);
        va_end(ap);
        // One write and a flush per line keeps the two threads' lines whole.
        fwrite(line.data(), 1, n, g_pLogFile);
        fflush(g_pLogFile);
    }
    if (iForm != UPDATE_LOG_ONLY) {
        va_list ap;
        va_start(ap, pszFmt);
        vfprintf(stdout, pszFmt, ap);
        va_end(ap);
        fflush(stdout);
    }
}

int UPDATE_OpenLogAt(const char *pszPath)
{
    // Closes the old stream first, so after a failed open there is no log at all, and the message
    // can go to stdout only.
    UPDATE_CloseLog();
    g_pLogFile = fopen(pszPath, "a+");
    if (g_pLogFile == nullptr) {
        UPDATE_PRINT("Open log file %s failed\n", pszPath);
        return -1;
    }
    return 0;
}

int UPDATE_OpenLog(void)
{
    return UPDATE_OpenLogAt(UPDATE_LOG_FILE);
}

void UPDATE_CloseLog(void)
{
    if (g_pLogFile != nullptr) {
        fclose(g_pLogFile);
        g_pLogFile = nullptr;
    }
}

bool UPDATE_LogIsOpen(void)
{
    return g_pLogFile != nullptr;
}

namespace {

// SIGINT and SIGQUIT dispositions are process-wide while the mask is per
// thread. Commands may run from several threads at once (the parallel
// decryption), so the first runner saves and ignores, the last restores.
struct SignalShield {
    std::mutex mutex;
    int users = 0;
    struct sigaction quit {};
    struct sigaction intr {};
};
SignalShield g_stShield;

void ShieldEnter(struct sigaction *pstQuit, struct sigaction *pstIntr)
{
    std::lock_guard<std::mutex> lock(g_stShield.mutex);
    // Only the first user saves. A second thread would read back SIG_IGN as the old setting, and
    // the last one out would then leave both signals ignored for good.
    if (g_stShield.users++ == 0) {
        struct sigaction ign {};
        ign.sa_handler = SIG_IGN;
        sigemptyset(&ign.sa_mask);
        sigaction(SIGQUIT, &ign, &g_stShield.quit);
        sigaction(SIGINT, &ign, &g_stShield.intr);
    }
    *pstQuit = g_stShield.quit;
    *pstIntr = g_stShield.intr;
}

void ShieldLeave()
{
    std::lock_guard<std::mutex> lock(g_stShield.mutex);
    // Threads may leave in any order; the one that brings the count to 0 restores. Each
    // ShieldEnter needs exactly one ShieldLeave.
    if (--g_stShield.users == 0) {
        sigaction(SIGQUIT, &g_stShield.quit, nullptr);
        sigaction(SIGINT, &g_stShield.intr, nullptr);
    }
}

// A child that reads its standard input (unzip asking whether to replace a
// file, a tool waiting for a key) must find its end at once instead of the
// operator's terminal, where the run would wait for ever. Opened close-on-exec
// in the caller, so that commands started by other threads do not inherit it.
UPDATE_Fd EmptyInput(void)
{
    UPDATE_Fd fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        // Without /dev/null, a pipe whose write end is closed serves as well: the first read gives
        // end of file. If this fails too, the descriptor stays invalid and the child keeps the
        // caller's input.
        int aiPipe[2];
        if (pipe2(aiPipe, O_CLOEXEC) == 0) {
            close(aiPipe[1]);
            fd.Reset(aiPipe[0]);
        }
    }
    return fd;
}

// In the vfork child: iInput becomes standard input (-1: the caller's stays).
void TakeInput(int iInput)
{
    // The descriptor is already 0 when the caller runs with its standard input closed. dup2 onto
    // itself would leave close-on-exec set and the input would vanish at exec, so the flag is
    // cleared instead. In the other case the duplicate does not carry the flag.
    if (iInput == STDIN_FILENO) {
        fcntl(STDIN_FILENO, F_SETFD, 0);
    } else if (iInput >= 0) {
        dup2(iInput, STDIN_FILENO);
    }
}

// vfork in a frame of its own: the child shares this stack until it execs,
// so nothing of the caller's frame may change in between.
__attribute__((noinline)) pid_t SpawnShell(const char *pszCmd, const struct sigaction *pstQuit,
                                           const struct sigaction *pstIntr, const sigset_t *pstMask, int iInput,
                                           int iKeepFd)
{
    pid_t pid = vfork();
    if (pid == 0) {
        sigaction(SIGQUIT, pstQuit, nullptr);
        sigaction(SIGINT, pstIntr, nullptr);
        sigprocmask(SIG_SETMASK, pstMask, nullptr);
        TakeInput(iInput);
        // The child's descriptor table is its own: the caller's stays
        // close-on-exec for commands other threads start.
        if (iKeepFd >= 0) {
            fcntl(iKeepFd, F_SETFD, 0);
        }
        execl("/bin/sh", "sh", "-c", pszCmd, static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

__attribute__((noinline)) pid_t SpawnArgv(char *const apszArgv[], int iInput)
{
    pid_t pid = vfork();
    if (pid == 0) {
        TakeInput(iInput);
        // No PATH search takes place, so the first word must be a path. A failed exec shows as
        // exit status 1, just like a program that returns 1 itself.
        execve(apszArgv[0], apszArgv, environ);
        _exit(1);
    }
    return pid;
}

int RunShell(const char *pszCmd, const char *pszShow, bool bTerminal, int iKeepFd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    UPDATE_Fd input;
    if (!bTerminal) {
        input = EmptyInput();
    }
    const char *pszName = pszShow != nullptr ? pszShow : pszCmd;

    struct sigaction stQuit {};
    struct sigaction stIntr {};
    ShieldEnter(&stQuit, &stIntr);
    sigset_t stBlock;
    sigset_t stOld;
    sigemptyset(&stBlock);
    sigaddset(&stBlock, SIGCHLD);
    pthread_sigmask(SIG_BLOCK, &stBlock, &stOld);

    int status = -1;
    pid_t pid = SpawnShell(pszCmd, &stQuit, &stIntr, &stOld, input.Get(), iKeepFd);
    int savedErrno = errno;
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                savedErrno = errno;
                break;
            }
        }
    }

    pthread_sigmask(SIG_SETMASK, &stOld, nullptr);
    ShieldLeave();

    if (status == -1) {
        UPDATE_REPORT("system: Failed to execute %s error-%s\n", pszName, strerror(savedErrno));
        return -1;
    }
    if (WIFSIGNALED(status)) {
        UPDATE_REPORT("system: Abnormal signal termination, exit status: %d cmd: %s\n", WTERMSIG(status),
                      pszName);
        return WTERMSIG(status);
    }
    return WEXITSTATUS(status);
}

} // namespace

int UPDATE_System(const char *pszCmd, const char *pszShow)
{
    return RunShell(pszCmd, pszShow, false, -1);
}

int UPDATE_SystemOnTerminal(const char *pszCmd, int iKeepFd)
{
    return RunShell(pszCmd, nullptr, true, iKeepFd);
}

namespace {
// With the terminator a line may have 511 characters and a word 63. The last word slot is not
// used, so 30 words are the limit.
constexpr size_t EXEC_LINE_MAX = 512;
constexpr int EXEC_WORDS = 31;
constexpr size_t EXEC_WORD_SIZE = 64;
} // namespace

int UPDATE_Exec(const char *pszCmd)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    size_t len = strlen(pszCmd);
    if (len >= EXEC_LINE_MAX) {
        UPDATE_REPORT("Invalid argument: cmd len %d\n", static_cast<int>(len));
        return -1;
    }
    UPDATE_Block<char> words(static_cast<char *>(calloc(EXEC_WORDS, EXEC_WORD_SIZE)));
    if (!words.Valid()) {
        return errno;
    }
    char szLine[EXEC_LINE_MAX];
    UPDATE_StrCopy(szLine, pszCmd);

    char *apszArgv[EXEC_WORDS + 1] = {};
    int count = 0;
    char *pSave = nullptr;
    // Splits at blanks and tabs only: quotes, variables and redirections have no meaning here,
    // unlike in UPDATE_System. strtok_r writes into its input, which is why it works on a copy.
    for (char *pWord = strtok_r(szLine, " \t", &pSave); pWord != nullptr; pWord = strtok_r(nullptr, " \t", &pSave)) {
        size_t wordLen = strlen(pWord);
        if (count == EXEC_WORDS - 1 || wordLen > EXEC_WORD_SIZE - 1) {
            UPDATE_REPORT("Invalid argument: arg num %d arg len %d\n", count, static_cast<int>(wordLen));
            return -1;
        }
        // Words lie at fixed distances of 64 bytes, the third one at offset 128. The block must
        // outlive the child's exec, which it does, as it is freed only after UPDATE_ExecArgv has
        // returned.
        char *pSlot = words.Get() + static_cast<size_t>(count) * EXEC_WORD_SIZE;
        UPDATE_StrCopy(pSlot, EXEC_WORD_SIZE, pWord);
        apszArgv[count++] = pSlot;
    }
    apszArgv[count] = nullptr;
    if (count == 0) {
        return -1;
    }
    return UPDATE_ExecArgv(apszArgv);
}

int UPDATE_ExecArgv(char *const apszArgv[])
{
    if (apszArgv == nullptr || apszArgv[0] == nullptr) {
        return -1;
    }
    UPDATE_Fd input = EmptyInput();
    pid_t pid = SpawnArgv(apszArgv, input.Get());
    if (pid < 0) {
        UPDATE_REPORT("Failed to vfork %s\n", strerror(errno));
        return -1;
    }
    for (;;) {
        int status = 0;
        // With these flags waitpid also returns when the child stops or continues. Those cases are
        // logged and waited through; only an exit or a fatal signal ends the loop.
        pid_t got = waitpid(pid, &status, WUNTRACED | WCONTINUED);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != pid) {
            UPDATE_REPORT("Failed to waitpid %s\n", strerror(errno));
            return -1;
        }
        if (WIFSIGNALED(status)) {
            UPDATE_REPORT("%d killed by signal %d\n", static_cast<int>(pid), WTERMSIG(status));
            return -1;
        }
        if (WIFSTOPPED(status)) {
            UPDATE_REPORT("%d stopped by signal %d\n", static_cast<int>(pid), WSTOPSIG(status));
            continue;
        }
        if (WIFCONTINUED(status)) {
            UPDATE_REPORT("%d continued by signal\n", static_cast<int>(pid));
            continue;
        }
        return WEXITSTATUS(status);
    }
}

int FUNC_CountPid(const char *pszName)
{
    if (pszName == nullptr) {
        return -1;
    }
    // "pidof " and " > /tmp/psResult" leave 234 characters of a 256-byte line.
    if (strlen(pszName) > 234) {
        return -1;
    }
    char szCmd[512];
    UPDATE_StrFormat(szCmd, sizeof(szCmd), "pidof %s > /tmp/psResult", UPDATE_ShellQuote(pszName).c_str());
    (void)UPDATE_System(szCmd);

    UPDATE_Pipe pipe(popen("cat /tmp/psResult", "r"));
    if (!pipe.Valid()) {
        UPDATE_LOGONLY("FUNC_CountPid(),open pipeline err");
        return -1;
    }
    char szLine[500];
    if (fgets(szLine, sizeof(szLine), pipe.Get()) == nullptr) {
        UPDATE_LOGONLY("fgets psResult file failed");
        return -1;
    }
    pipe.Reset();

    // pidof prints the process numbers on one line with a space between them, so "12 34 56" has
    // two spaces and gives 3. With no such process the file is empty, fgets fails above and the
    // result is -1, not 0.
    int count = szLine[0] != '\0' ? 1 : 0;
    for (const char *p = szLine; *p != '\0'; ++p) {
        if (*p == ' ') {
            ++count;
        }
    }
    UPDATE_LOGONLY("Runing %s count is: %d\n", pszName, count);
    (void)UPDATE_System("rm -rf /tmp/psResult");
    return count;
}

void UPDATE_Reboot(void)
{
    // Syncs before each request to process 1, so that written data reaches the disk before the
    // system goes down. Code after the loop runs only if the system is still up after these 9
    // seconds of waiting.
    static constexpr unsigned int aDelays[] = {6, 2, 1};
    for (unsigned int delay : aDelays) {
        sleep(delay);
        sync();
        kill(1, SIGTERM);
    }
    UPDATE_Fd fd(open("/proc/rmc/test", O_WRONLY));
    if (fd.Valid()) {
        ssize_t n = write(fd.Get(), "r", 1);
        (void)n;
    }
}

int UPDATE_ClearTmp(void)
{
    return UPDATE_System("rm -rf /tmp/Program.bin /tmp/psResult");
}

int UPDATE_ClearAll(void)
{
    (void)UPDATE_System("rm -rf /tmp/Program.bin /tmp/psResult");
    // Only the result of this second command is returned; the first one does not stop it from
    // running.
    return UPDATE_System("rm -rf /tmp/update_rate.log");
}
