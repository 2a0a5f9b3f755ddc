// The MTD applets on a block device: refused before any read or write.
// Runs in a sandbox with a loop device of its own (update-nsrun
// --block-device), on a file in memory: never a disk of the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "test_util.h"

namespace {

const std::string kBin = UPDATE_TEST_BIN;

std::string Err(const std::string &args, int *status)
{
    *status = RunCmd(kBin + " " + args + " 2>/tmp/applet.err").status;
    return ReadFile("/tmp/applet.err");
}

} // namespace

TEST(MtdAppletsCli, RefuseBlockDevice)
{
    const char *dev = getenv("UPDATE_BLOCK_DEVICE");
    struct stat st = {};
    if (dev == nullptr) {
        GTEST_SKIP() << "no block device of the sandbox's own (update-nsrun --block-device needs a root launch)";
    }
    ASSERT_EQ(stat(dev, &st), 0) << dev;
    ASSERT_TRUE(S_ISBLK(st.st_mode)) << dev;
    WriteFile("/tmp/img.bin", std::string(3000, 'i'));
    int status = -1;
    EXPECT_EQ(Err(std::string("flashcp /tmp/img.bin ") + dev, &status), std::string("update: ") + dev + " is not a MTD flash device\n");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(Err(std::string("flash_eraseall ") + dev, &status), std::string("update: ") + dev + ": not a char device\n");
    EXPECT_EQ(status, 1);
}
