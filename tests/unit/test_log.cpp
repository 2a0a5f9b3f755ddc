/*
 * Runs the logging forms, command runners, process counter, cleanup calls and reboot for real, and
 * judges them by return codes, captured standard output, files under /tmp and signals.
 * CaptureStdout returns what a call printed, so message wording is part of what is checked. Signal
 * handlers and standard input belong to the whole process, so a test that changes them resets them
 * before it ends. The /tmp paths are fixed: two runs must not share that directory.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "test_util.h"
#include "wait_for.h"
#include "base/update_log.h"

namespace {

std::string FormatLine(const struct tm &tm, const char *file, int line, const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    UPDATE_FormatLogLine(buf, sizeof(buf), &tm, file, line, fmt, ap);
    va_end(ap);
    return buf;
}

} // namespace

TEST(Log, LineFormatFromFixedTime)
{
    struct tm tm {};
    tm.tm_year = 2024 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 7;
    tm.tm_hour = 9;
    tm.tm_min = 5;
    tm.tm_sec = 3;
    // The path is cut to its last part and no newline is added: the first line ends with one
    // because its format does, the second ends at 5.
    EXPECT_EQ(FormatLine(tm, "/src/update/update.cpp", 4149, "done!\n"), "2024-03-07 09:05:03[update.cpp 4149]done!\n");
    EXPECT_EQ(FormatLine(tm, "plain.cpp", 7, "%s %d", "no break", 5), "2024-03-07 09:05:03[plain.cpp 7]no break 5");
}

TEST(Log, FormsReachLogAndStdout)
{
    const char *path = "/tmp/forms.log";
    unlink(path);
    std::string out = CaptureStdout([] { UPDATE_REPORT("closed %d\n", 1); });
    EXPECT_EQ(out, "closed 1\n") << "with the log closed only stdout gets it";

    ASSERT_EQ(UPDATE_OpenLogAt(path), 0);
    out = CaptureStdout([] {
        UPDATE_REPORT("reported %s\n", "a");
        UPDATE_LOGONLY("logged %s\n", "b");
        UPDATE_PRINT("printed %s\n", "c");
    });
    UPDATE_CloseLog();
    EXPECT_EQ(out, "reported a\nprinted c\n");
    std::string log = ReadFile(path);
    EXPECT_NE(log.find("[test_log.cpp "), std::string::npos);
    EXPECT_NE(log.find("]reported a\n"), std::string::npos);
    EXPECT_NE(log.find("]logged b\n"), std::string::npos);
    EXPECT_EQ(log.find("printed"), std::string::npos);

    out = CaptureStdout([] { EXPECT_EQ(UPDATE_OpenLogAt("/nonexistent-dir/update.log"), -1); });
    EXPECT_EQ(out, "Open log file /nonexistent-dir/update.log failed\n");
}

TEST(System, StatusesAndReports)
{
    struct Case {
        const char *cmd;
        int ret;
        const char *printed;
    };
    // An exit code comes back as it is, a fatal signal as its number plus a message. $$ is the
    // shell's own pid, so kill -9 ends the shell itself; 127, the shell's code for a command not
    // found, counts as an ordinary exit.
    const Case cases[] = {
        {"exit 3", 3, ""},
        {"kill -9 $$", 9, "system: Abnormal signal termination, exit status: 9 cmd: kill -9 $$\n"},
        {"/no/such/program", 127, ""},
        {"true", 0, ""},
    };
    for (const Case &c : cases) {
        int ret = 0;
        std::string out = CaptureStdout([&] { ret = UPDATE_System(c.cmd); });
        EXPECT_EQ(ret, c.ret) << c.cmd;
        EXPECT_EQ(out, c.printed) << c.cmd;
    }
    EXPECT_EQ(UPDATE_System(nullptr), -1);
    std::string out = CaptureStdout([] { UPDATE_System("kill -9 $$", "shown copy"); });
    EXPECT_EQ(out, "system: Abnormal signal termination, exit status: 9 cmd: shown copy\n");
}

namespace {
volatile sig_atomic_t g_intCount = 0;
void OnInt(int)
{
    g_intCount = g_intCount + 1;
}
} // namespace

// Interrupts typed while a command runs must not reach the updater, and
// several threads running commands at once must leave the handlers as found.
TEST(System, SignalsShieldedAndRestoredAcrossThreads)
{
    struct sigaction sa {};
    sa.sa_handler = OnInt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    g_intCount = 0;

    // $PPID is this process, the parent of the shell. OnInt would count the SIGINT, and the
    // default action of SIGQUIT would end the whole test run, so both must be held off while the
    // command lasts.
    EXPECT_EQ(UPDATE_System("kill -INT $PPID; kill -QUIT $PPID; sleep 0.1; exit 0"), 0);
    EXPECT_EQ(g_intCount, 0);

    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element without a lock; -1 matches
    // none of the expected codes 0 to 5.
    std::vector<int> results(6, -1);
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([i, &results] {
            char cmd[64];
            // Staggered sleeps let some commands end while others still run: i = 4 gives "sleep
            // 0.2; exit 4". Handlers put back at the first end would leave the rest exposed.
            snprintf(cmd, sizeof(cmd), "sleep 0.%d; exit %d", 1 + i % 3, i);
            results[i] = UPDATE_System(cmd);
        });
    }
    for (auto &t : threads) {
        t.join();
    }
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(results[i], i);
    }
    struct sigaction now {};
    sigaction(SIGINT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, OnInt);
    sigaction(SIGQUIT, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    // raise returns after the handler has run, so the count can be read at once; 1 rather than 2
    // also shows that the earlier SIGINT was not delivered late.
    raise(SIGINT);
    EXPECT_EQ(g_intCount, 1);
    // A shell that starts with SIGINT ignored cannot reset it with trap, so in the next check an
    // ignored signal passed on to the command would give 0 instead of SIGINT.
    signal(SIGINT, SIG_DFL);

    // The command itself sees the dispositions the caller had.
    EXPECT_EQ(UPDATE_System("trap - INT; kill -INT $$; exit 0"), SIGINT);
}

TEST(Exec, WordLimits)
{
    auto words = [](int n, size_t len) {
        std::string line = "/bin/true";
        for (int i = 1; i < n; ++i) {
            line += " " + std::string(len, 'w');
        }
        return line;
    };
    struct Case {
        std::string line;
        int ret;
        std::string printed;
    };
    // The length check comes before the word check: "/bin/true " is 10 characters, so 501 more
    // make 511 and fail on the word, while 502 make 512 and fail on the length. A program that
    // cannot be started gives 1 here, not the 127 of UPDATE_System.
    const Case cases[] = {
        {words(30, 5), 0, ""},
        {words(31, 5), -1, "Invalid argument: arg num 30 arg len 5\n"},
        {"/bin/true " + std::string(63, 'a'), 0, ""},
        {"/bin/true " + std::string(64, 'a'), -1, "Invalid argument: arg num 1 arg len 64\n"},
        {"/bin/true " + std::string(501, 'a'), -1, "Invalid argument: arg num 1 arg len 501\n"}, // 511: length accepted
        {"/bin/true " + std::string(502, 'a'), -1, "Invalid argument: cmd len 512\n"},
        {"  /bin/sh\t-c   'exit'  ", 0, ""},
        {"/bin/false", 1, ""},
        {"/no/such/program x", 1, ""},
    };
    for (const Case &c : cases) {
        int ret = 0;
        std::string out = CaptureStdout([&] { ret = UPDATE_Exec(c.line.c_str()); });
        EXPECT_EQ(ret, c.ret) << c.line.substr(0, 60);
        EXPECT_EQ(out, c.printed) << c.line.substr(0, 60);
    }
}

TEST(Exec, ArgvPassesWordsAndReportsSignals)
{
    // After the script, sh -c takes the next word as $0, so 7 proves that the script arrived as
    // one word, blanks included, with "one" behind it.
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"),
                    const_cast<char *>("[ \"$0\" = one ] && exit 7"), const_cast<char *>("one"), nullptr};
    EXPECT_EQ(UPDATE_ExecArgv(argv), 7);
    char *argvKill[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>("kill -TERM $$"),
                        nullptr};
    int ret = 0;
    std::string out = CaptureStdout([&] { ret = UPDATE_ExecArgv(argvKill); });
    // UPDATE_System returns the signal number; here a killed child gives -1 and the number appears
    // in the message.
    EXPECT_EQ(ret, -1);
    EXPECT_NE(out.find(" killed by signal 15\n"), std::string::npos) << out;
}

// Standard input of this process: a pipe holding "typed" (what an operator
// typed ahead), or closed; restored afterwards.
class TypedInput {
public:
    // The initializer runs before the body, so standard input is duplicated before it is closed.
    explicit TypedInput(bool closed) : m_saved(dup(STDIN_FILENO))
    {
        close(STDIN_FILENO);
        if (closed) {
            return;
        }
        int p[2];
        // pipe hands out the lowest free descriptors, so with 0 just closed its read end becomes
        // standard input.
        if (pipe(p) != 0 || p[0] != STDIN_FILENO || write(p[1], "typed", 5) != 5) {
            ADD_FAILURE() << "pipe on stdin";
        }
        // With the write end closed a reader gets end of file after "typed"; left open, cat could
        // wait forever.
        close(p[1]);
    }
    ~TypedInput()
    {
        dup2(m_saved, STDIN_FILENO);
        close(m_saved);
    }
    TypedInput(const TypedInput &) = delete;
    TypedInput &operator=(const TypedInput &) = delete;

private:
    int m_saved;
};

TEST(System, ChildrenReadAnEmptyInputButTheLaunchKeepsTheTerminal)
{
    // Exits 0 if cat reads nothing; a child that inherited the pipe would read "typed" and exit 1.
    const char *empty = "test \"$(cat)\" = ''";
    char *argv[] = {const_cast<char *>("/bin/sh"), const_cast<char *>("-c"), const_cast<char *>(empty), nullptr};
    for (bool closed : {false, true}) {
        TypedInput in(closed);
        EXPECT_EQ(UPDATE_System(empty), 0) << "closed=" << closed;
        EXPECT_EQ(UPDATE_ExecArgv(argv), 0) << "closed=" << closed;
    }
    TypedInput in(false);
    EXPECT_EQ(UPDATE_SystemOnTerminal("test \"$(cat)\" = typed"), 0);
}

TEST(CountPid, CountsRunningProcesses)
{
    ASSERT_EQ(system("cp /bin/sleep /tmp/cntsleeper && chmod +x /tmp/cntsleeper"), 0);
    pid_t apid[2];
    for (pid_t &pid : apid) {
        pid = fork();
        if (pid == 0) {
            execl("/tmp/cntsleeper", "cntsleeper", "30", static_cast<char *>(nullptr));
            // Reached if execl fails: without it the child would go on running the tests as a
            // second copy.
            _exit(127);
        }
    }
    // Counted once both have become the program, not while still forks of this test.
    for (pid_t pid : apid) {
        const std::string comm = "/proc/" + std::to_string(pid) + "/comm";
        ASSERT_TRUE(WaitFor([&] { return ReadFile(comm) == "cntsleeper\n"; })) << ReadFile(comm);
    }
    EXPECT_EQ(FUNC_CountPid("cntsleeper"), 2);
    EXPECT_NE(access("/tmp/psResult", F_OK), 0) << "removed after a count";
    for (pid_t pid : apid) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // No match gives -1, not 0, the same as a null or a 235-character name, so callers cannot tell
    // these apart.
    EXPECT_EQ(FUNC_CountPid("no-such-process"), -1);
    EXPECT_EQ(FUNC_CountPid(nullptr), -1);
    EXPECT_EQ(FUNC_CountPid(std::string(235, 'n').c_str()), -1);
}

TEST(Clean, ClearTmpAndAll)
{
    WriteFile("/tmp/Program.bin", "x");
    WriteFile("/tmp/psResult", "1");
    WriteFile("/tmp/update_rate.log", "5");
    EXPECT_EQ(UPDATE_ClearTmp(), 0);
    EXPECT_NE(access("/tmp/Program.bin", F_OK), 0);
    EXPECT_EQ(access("/tmp/update_rate.log", F_OK), 0);
    EXPECT_EQ(UPDATE_ClearAll(), 0);
    EXPECT_NE(access("/tmp/update_rate.log", F_OK), 0);
}

// The sandbox's init is process 1: it records the three SIGTERMs.
TEST(Reboot, SignalsReachTheSandboxInit)
{
    // Truncate, not unlink: the init keeps its record open.
    int fd = open("/tmp/nsinit.signals", O_WRONLY | O_TRUNC);
    if (fd >= 0) {
        close(fd);
    }
    UPDATE_Reboot();
    // The blank after the pid keeps 12 from matching 123.
    const std::string me = "signal 15 from pid " + std::to_string(getpid()) + " ";
    auto count = [&] {
        const std::string rec = ReadFile("/tmp/nsinit.signals");
        size_t n = 0;
        for (size_t pos = rec.find(me); pos != std::string::npos; pos = rec.find(me, pos + 1)) {
            ++n;
        }
        return n;
    };
    // Ends early at three records. Its result is not needed: the exact check below fails on a
    // timeout and on a fourth record already written.
    WaitFor([&] { return count() >= 3; });
    EXPECT_EQ(count(), 3u) << ReadFile("/tmp/nsinit.signals");
}
