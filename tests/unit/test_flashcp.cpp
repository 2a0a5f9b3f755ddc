// flashcp and flash_eraseall: progress lines, option parsing and the
// fail-fast wrappers, in process.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "flash/update_eraseall.h"
#include "flash/update_flashcp.h"
#include "flash/update_xfuncs.h"
#include "test_util.h"

namespace {

// One expected progress line. iPhase picks the wording: 0 erases and counts blocks, 1 writes and 2
// verifies, both counting kb.
struct FlashcpLine {
    const char *pszName;
    int iPhase;
    uint32_t ulDone;
    uint32_t ulTotal;
    const char *pszLine;
};

// The percentage is done x 100 / total, cut to a whole number. With a total of 0 the product is
// printed undivided, so 3 of 0 gives 300%. In the last row the wrapped product 705032704 /
// 100000000 gives 7, not 50.
constexpr FlashcpLine kFlashcpLines[] = {
    {"first of four blocks", 0, 1, 4, "\rErasing block: 1/4 (25%) "},
    {"last of four blocks", 0, 4, 4, "\rErasing block: 4/4 (100%) "},
    {"write before first chunk", 1, 0, 16, "\rWriting kb: 0/16 (0%) "},
    {"verify before second chunk", 2, 8, 16, "\rVerifying kb: 8/16 (50%) "},
    {"under one kb", 1, 0, 0, "\rWriting kb: 0/0 (0%) "},
    {"zero total is not divided", 2, 3, 0, "\rVerifying kb: 3/0 (300%) "},
    // done x 100 wraps at 32 bits: 5000000000 mod 2^32 = 705032704.
    {"product wraps at 32 bits", 1, 50000000, 100000000, "\rWriting kb: 50000000/100000000 (7%) "},
};

// The percentage is start x 100 / size, rounded down, and the block size is shown in units of 1024
// bytes. For example 0x1000 x 100 / 0x3000 = 409600 / 12288 = 33, and 0x1800 bytes are 6 Kibyte.
struct EraseLine {
    const char *pszName;
    uint32_t ulStart;
    uint32_t ulEraseSize;
    uint32_t ulSize;
    const char *pszLine;
};

constexpr EraseLine kEraseLines[] = {
    {"first block pads to two", 0, 0x20000, 0x800000, "\rErasing 128 Kibyte @ 0 -  0% complete."},
    {"last block of kernel", 0x7E0000, 0x20000, 0x800000, "\rErasing 128 Kibyte @ 7e0000 - 98% complete."},
    {"after the last block", 0x800000, 0x20000, 0x800000, "\rErasing 128 Kibyte @ 800000 - 100% complete."},
    {"small blocks truncate", 0x1000, 0x1800, 0x3000, "\rErasing 6 Kibyte @ 1000 - 33% complete."},
    // start x 100 needs more than 32 bits here.
    {"product needs 64 bits", 0x8000000, 0x20000, 0x10000000, "\rErasing 128 Kibyte @ 8000000 - 50% complete."},
};

// stWant is compared only when iResult is 0, so the rows that expect -1 leave it empty.
struct ParseCase {
    const char *pszName;
    std::vector<const char *> args;
    int iResult;
    UPDATE_FLASHCP_OPT_S stWant;
};

// Numbers follow C prefixes: 0x10 is 16 and 010 is octal 8. 0x100000001 is 2^32 + 1 and must
// become 0xFFFFFFFF, since keeping the low 32 bits would give a length of 1. Missing positionals
// are no parse error: they come back as empty strings.
const ParseCase kParseCases[] = {
    {"positionals only", {"img", "/dev/mtd1"}, 0, {0, 0, 0, "img", "/dev/mtd1"}},
    {"hex octal decimal", {"-g", "0x10", "-l", "010", "-o", "4096", "img", "dev"}, 0, {16, 8, 4096, "img", "dev"}},
    {"upper hex and attached values", {"-g0X20", "-l0", "-o0", "img", "dev"}, 0, {32, 0, 0, "img", "dev"}},
    {"options after positionals", {"img", "dev", "-o", "0x20000"}, 0, {0, 0, 0x20000, "img", "dev"}},
    {"saturates at 32 bits", {"-l", "0x100000001", "img", "dev"}, 0, {0, 0xFFFFFFFF, 0, "img", "dev"}},
    {"missing device", {"img"}, 0, {0, 0, 0, "img", ""}},
    {"nothing", {}, 0, {0, 0, 0, "", ""}},
    {"help", {"-h", "img", "dev"}, -1, {}},
    {"listed but not accepted", {"-v", "img", "dev"}, -1, {}},
    {"unknown option", {"-x", "img", "dev"}, -1, {}},
    {"value missing", {"img", "dev", "-g"}, -1, {}},
};

} // namespace

TEST(FlashcpProgress, LinesAndPercentages)
{
    for (const FlashcpLine &c : kFlashcpLines) {
        std::string out = CaptureStdout([&] { UPDATE_FlashcpProgress(c.iPhase, c.ulDone, c.ulTotal); });
        EXPECT_EQ(out, c.pszLine) << c.pszName;
    }
}

TEST(EraseAllProgress, LinesAndPercentages)
{
    for (const EraseLine &c : kEraseLines) {
        std::string out = CaptureStdout([&] { UPDATE_EraseAllProgress(c.ulStart, c.ulEraseSize, c.ulSize); });
        EXPECT_EQ(out, c.pszLine) << c.pszName;
    }
}

TEST(FlashcpOptions, Table)
{
    for (const ParseCase &c : kParseCases) {
        // store owns writable copies of the arguments and begins with the program name, as argv[0]
        // does. It must be complete before the pointers are taken, because a growing vector moves
        // its strings and would leave argv dangling.
        std::vector<std::string> store = {"flashcp"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        for (std::string &s : store) {
            argv.push_back(s.data());
        }
        // argv ends with a null pointer as in main, but the null is not counted: argc comes from
        // store.size().
        argv.push_back(nullptr);
        // Nothing is preset here, so the zeros and empty strings wanted for absent options must
        // come from the parser itself.
        UPDATE_FLASHCP_OPT_S st;
        int rc = UPDATE_FlashcpParseArgs(static_cast<int>(store.size()), argv.data(), &st);
        ASSERT_EQ(rc, c.iResult) << c.pszName;
        if (rc != 0) {
            continue;
        }
        EXPECT_EQ(st.ulFileOffset, c.stWant.ulFileOffset) << c.pszName;
        EXPECT_EQ(st.ulFileLength, c.stWant.ulFileLength) << c.pszName;
        EXPECT_EQ(st.ulFlashOffset, c.stWant.ulFlashOffset) << c.pszName;
        EXPECT_STREQ(st.pszImage, c.stWant.pszImage) << c.pszName;
        EXPECT_STREQ(st.pszDevice, c.stWant.pszDevice) << c.pszName;
    }
}

TEST(FailFast, MessagesAndExitStatus)
{
    // EXPECT_EXIT runs its statement in a child process, so the exit call ends only that child.
    // The pattern is matched against the child's stderr.
    const auto exit1 = testing::ExitedWithCode(1);
    EXPECT_EXIT(UPDATE_XOpen("/tmp/no-such-image", O_RDONLY), exit1,
                "^update: can't open '/tmp/no-such-image' \\(error No such file or directory\\)\n$");

    WriteFile("/tmp/ff.bin", "abc");
    int fd = open("/tmp/ff.bin", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[64];
    const unsigned long ulGetInfo = MEMGETINFO;
    // The file holds 3 bytes and 4 are asked for, so the read meets the end of the file, which is
    // no system error: the message carries no error text.
    EXPECT_EXIT(UPDATE_XRead(fd, buf, 4), exit1, "^update: short read\n$");
    EXPECT_EXIT(UPDATE_XIoctl(fd, ulGetInfo, buf), exit1,
                UnknownIoctlText("^update: ioctl 0x80204d01 failed \\(error Inappropriate ioctl for device\\)\n$"));
    close(fd);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Pipes cannot seek, so both calls fail with ESPIPE. The expected texts differ: the first
    // names the offset 4096, the second leaves it out.
    EXPECT_EXIT(UPDATE_XLseek(fds[0], 4096, SEEK_SET), exit1, "^update: lseek\\(4096\\) \\(error Illegal seek\\)\n$");
    EXPECT_EXIT(UPDATE_XLseek(fds[0], 0, SEEK_END), exit1, "^update: lseek \\(error Illegal seek\\)\n$");
    close(fds[0]);
    close(fds[1]);
}

TEST(FailFast, ReadsAndWritesWhole)
{
    // A pipe hands data over in pieces: the read must gather them.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    if (pid == 0) {
        for (const char *piece : {"ab", "cde", "f"}) {
            (void)!write(fds[1], piece, strlen(piece));
            // The pause keeps the pieces apart, so that a single read call would tend to return
            // only "ab".
            usleep(20000);
        }
        // _exit skips the exit handlers and stdio buffers that the child copied from the test
        // process.
        _exit(0);
    }
    // The parent gives up its write end before reading. If the child wrote too little, the read
    // would then meet end of file instead of waiting forever.
    close(fds[1]);
    // Six bytes of data and one that stays zero, so the string comparison finds its end.
    char buf[7] = {};
    UPDATE_XRead(fds[0], buf, 6);
    EXPECT_STREQ(buf, "abcdef");
    // A real read on descriptor -1 would fail with EBADF, so returning normally shows that a
    // length of 0 does not reach the failing path.
    UPDATE_XRead(-1, buf, 0); // nothing asked, nothing read
    close(fds[0]);
    waitpid(pid, nullptr, 0);

    // A full non-blocking pipe takes part of the data, then nothing more.
    ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
    int cap = fcntl(fds[1], F_GETPIPE_SZ);
    // Twice the pipe's capacity, so the first call cannot finish. It reports the cap bytes it did
    // write. Nobody drains the pipe, so the second call writes nothing and returns -1 with errno
    // still set.
    std::vector<char> big(static_cast<size_t>(cap) * 2, 'x');
    EXPECT_EQ(UPDATE_WriteAll(fds[1], big.data(), big.size()), cap);
    EXPECT_EQ(UPDATE_WriteAll(fds[1], big.data(), big.size()), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fds[0]);
    close(fds[1]);
}

TEST(FailFast, AllocationThatFailsEndsTheTool)
{
    // A fresh process, so that a sanitizer's allocator gives null as libc does.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    const char *pszAsan = getenv("ASAN_OPTIONS");
    const std::string asan = pszAsan != nullptr ? pszAsan : "";
    // The threadsafe style starts the test executable anew for the child. ASAN_OPTIONS is read at
    // start-up, so it must be set before EXPECT_EXIT.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Options already present are kept and a colon joins the new one: "a=1" becomes
    // "a=1:allocator_may_return_null=1". An empty value gets no leading colon.
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "allocator_may_return_null=1").c_str(), 1);
    // volatile keeps the compiler from seeing the constant, so it can neither warn about the size
    // nor remove the allocation.
    volatile size_t huge = SIZE_MAX / 2;
    // (A sanitizer's own warning may come first.)
    EXPECT_EXIT(UPDATE_XMalloc(huge), testing::ExitedWithCode(1), "(^|\n)update: out-of-memory\n$");
    // An unset variable and an empty one are told apart, so the environment ends exactly as it
    // was.
    if (pszAsan != nullptr) {
        setenv("ASAN_OPTIONS", asan.c_str(), 1);
    } else {
        unsetenv("ASAN_OPTIONS");
    }
    GTEST_FLAG_SET(death_test_style, style);
}
