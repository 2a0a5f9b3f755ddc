/*
 * Checks copying a byte range out of a package into a file, and wiping the last field of a
 * package's text head. The fixture rebuilds /tmp/unpack with a fresh package for each test, and
 * Run() brackets one unpack with a log of its own. Expected contents are cut from the same
 * in-memory bytes that were written to disk, so offsets and lengths are compared exactly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_log.h"
#include "package/update_unpack.h"
#include "test_package_util.h"

using namespace pkgtest;

namespace {

const std::string kPkg = "/tmp/unpack/Program.bin";
const std::string kOut = "/tmp/unpack/out.bin";

class Unpack : public ::testing::Test {
protected:
    void SetUp() override
    {
        RunCmd("rm -rf /tmp/unpack && mkdir -p /tmp/unpack");
        // Three whole blocks and a partial one, so that a range can cross block borders and still
        // end inside the file.
        pkg = RandomBytes(3 * UPDATE_STREAM_BLOCK + 1000, 7);
        WriteFile(kPkg, pkg);
    }
    void TearDown() override { RunCmd("rm -rf /tmp/unpack"); }
    // Unpacks one range and leaves that run's messages in log. The log file is deleted each time,
    // so a message from an earlier call cannot satisfy a later check.
    int Run(const std::string &in, uint32_t off, uint32_t len, const std::string &out = kOut)
    {
        UPDATE_OpenLogAt("/tmp/unpack/update.log");
        int rc = UPDATE_UnpackFile(in.c_str(), off, len, out.c_str());
        UPDATE_CloseLog();
        log = ReadFile("/tmp/unpack/update.log");
        unlink("/tmp/unpack/update.log");
        return rc;
    }
    std::string pkg;
    std::string log;
};

TEST_F(Unpack, CopiesTheRangeAcrossBuffersAndReplacesTheOutput)
{
    // The old output is longer than the new range, so leftover x bytes would show if the file were
    // not truncated.
    WriteFile(kOut, std::string(4 * UPDATE_STREAM_BLOCK, 'x'));
    // Neither the offset nor the length is a multiple of the block size, so the last piece is a
    // partial one.
    const uint32_t off = 4096 + 3, len = 2 * UPDATE_STREAM_BLOCK + 17;
    ASSERT_EQ(Run(kPkg, off, len), 0) << log;
    EXPECT_TRUE(ReadFile(kOut) == pkg.substr(off, len));

    // A fresh output is executable: /tmp/busybox is made this way.
    unlink(kOut.c_str());
    ASSERT_EQ(Run(kPkg, 0, 10), 0);
    struct stat st {};
    ASSERT_EQ(stat(kOut.c_str(), &st), 0);
    // umask() can only be read by setting it, hence the set to 0 and the immediate restore. With a
    // umask of 022 the expected mode is 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777 & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

TEST_F(Unpack, RangePastTheEndStopsAtTheEndAndSucceeds)
{
    // The offset plus 0xFFFFFFFF does not fit in 32 bits, yet the result must be just the last
    // 5000 bytes.
    const uint32_t off = static_cast<uint32_t>(pkg.size()) - 5000;
    EXPECT_EQ(Run(kPkg, off, 0xFFFFFFFFU), 0) << log;
    EXPECT_TRUE(ReadFile(kOut) == pkg.substr(off));
    // Beyond the end there is nothing to copy, and that is no failure either.
    EXPECT_EQ(Run(kPkg, static_cast<uint32_t>(pkg.size()) + 10, 100), 0);
    EXPECT_EQ(ReadFile(kOut), "");
}

TEST_F(Unpack, FailureCodes)
{
    // A FIFO cannot seek; a second opener keeps the product's open from waiting.
    ASSERT_EQ(mkfifo("/tmp/unpack/fifo", 0600), 0);
    // On Linux, opening a FIFO with O_RDWR does not wait for a peer. The descriptor has to stay
    // open until the table is done.
    int keep = open("/tmp/unpack/fifo", O_RDWR);
    ASSERT_GE(keep, 0);
    struct Case {
        const char *what;
        std::string in;
        std::string out;
        int rc;
        std::string message;
    } const cases[] = {
        {"no package", "/tmp/unpack/none.bin", kOut, -3, "Get Binfile: /tmp/unpack/none.bin failed\n"},
        {"no output dir", kPkg, "/tmp/unpack/no/out", -3, "open pszUnpackFileName file:/tmp/unpack/no/out. fail\n"},
        {"seek", "/tmp/unpack/fifo", kOut, -4, "lseek image file failed. BinFile:/tmp/unpack/fifo\n"},
        {"read", "/tmp/unpack", kOut, -5, "read bin file fail\n"},
        {"write", kPkg, "/dev/full", -6, "write new file fail\n"},
    };
    // Each row fails one step later than the one before: open, seek, read, write. A directory
    // opens for reading but its read fails, and /dev/full refuses every write with ENOSPC.
    for (const Case &c : cases) {
        EXPECT_EQ(Run(c.in, 4096, 100000, c.out), c.rc) << c.what;
        EXPECT_NE(log.find("]" + c.message), std::string::npos) << c.what << ": " << log;
    }
    close(keep);
}

TEST_F(Unpack, ReplaceUpdateWritesTheEntryToBusybox)
{
    UPDATE_FILE_STRUCT_S e{};
    e.ulFileOffset = 5000;
    e.ulFileLength = 300000;
    ASSERT_EQ(UPDATE_ReplaceUpdate(&e, kPkg.c_str()), 0);
    EXPECT_TRUE(ReadFile(UPDATE_BUSYBOX_FILE) == pkg.substr(5000, 300000));
    // The output lies outside the fixture's directory, so TearDown would leave it behind.
    unlink(UPDATE_BUSYBOX_FILE);
    EXPECT_EQ(UPDATE_ReplaceUpdate(&e, "/tmp/unpack/none.bin"), -3);
}

// The last field starts after the second '$' from the end, so a head with fewer than two is
// refused and left as it was. In the first row that '$' is byte 31, and zeroes run from 32 for 16
// bytes. In the second the field starts at 251 and only 5 bytes are left before the board list at
// 256. Sixteen would overwrite the list, which the comparison of the whole file would show.
TEST(DelEncryptFlag, ZeroesTheLastFieldOnly)
{
    // This is a plain TEST without the fixture, so it makes and removes the directory itself.
    RunCmd("mkdir -p /tmp/unpack");
    const std::string compat = "DVX-K310-T27@32-B";
    struct Case {
        const char *what;
        std::string head;
        int rc;
        size_t from; // where zeroes start; npos: nothing changes
        size_t count;
    } const cases[] = {
        {"six fields", "KTBQV300R003B03$x$V3.0.12$123$S$ECI$", 0, 32, 16},
        {"last field at the end of the head", std::string(250, 'v') + "$ECI$", 0, 251, 5},
        {"one dollar", "KTBQV300R003B03$ECI", -1, std::string::npos, 0},
        {"no dollar", "KTBQV300R003B03", -1, std::string::npos, 0},
    };
    for (const Case &c : cases) {
        std::string file = MakeHead(c.head, compat, {}, 1) + RandomBytes(100, 3);
        WriteFile(kPkg, file);
        EXPECT_EQ(UPDATE_DelEncryptFlag(kPkg.c_str()), c.rc) << c.what;
        std::string want = file;
        if (c.from != std::string::npos) {
            want.replace(c.from, c.count, std::string(c.count, '\0'));
        }
        EXPECT_TRUE(ReadFile(kPkg) == want) << c.what;
    }
    EXPECT_EQ(UPDATE_DelEncryptFlag("/tmp/unpack/none.bin"), -1);
    RunCmd("rm -rf /tmp/unpack");
}

} // namespace
