// The MTD applets through the real executable, on what is not an MTD
// device: every such path must end with one message and status 1.
#include <gtest/gtest.h>

#include <string>

#include "test_util.h"

namespace {

const std::string kBin = UPDATE_TEST_BIN;

struct AppletRun {
    int status;
    std::string out;
    std::string err;
};

// Keeps the two streams apart: stdout comes back through RunCmd, stderr through a fixed file that
// each run overwrites. Two runs must therefore not overlap.
AppletRun Applet(const std::string &args)
{
    CmdResult r = RunCmd(kBin + " " + args + " 2>/tmp/applet.err");
    return {r.status, r.out, ReadFile("/tmp/applet.err")};
}

struct RefusalCase {
    const char *pszArgs;
    const char *pszErr;
};

// The rows follow the order of the checks. A bad option ends in the usage line, then the image is
// opened, then the device, and a missing argument shows up as an open of ''. /dev/null is a
// character device, so flash_eraseall passes its type check and fails only at the ioctl, while a
// plain file is stopped earlier.
const RefusalCase kRefusals[] = {
    {"flashcp -h", "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
    {"flashcp -v /tmp/img.bin /tmp/plain.bin", "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
    {"flashcp /tmp/img.bin -o", "Usage: flashcp [-v] -g file_offset -l file_length -o flash_offset\n"},
    {"flashcp /tmp/missing.bin /tmp/plain.bin", "update: can't open '/tmp/missing.bin' (error No such file or directory)\n"},
    {"flashcp /tmp/img.bin", "update: can't open '' (error No such file or directory)\n"},
    {"flashcp /tmp/img.bin /tmp", "update: can't open '/tmp' (error Is a directory)\n"},
    {"flashcp /tmp/img.bin /tmp/plain.bin", "update: /tmp/plain.bin is not a MTD flash device\n"},
    {"flashcp -l 0x10 /tmp/img.bin /dev/null", "update: /dev/null is not a MTD flash device\n"},
    {"flash_eraseall", "update: can't open '' (error No such file or directory)\n"},
    {"flash_eraseall /tmp/missing.bin", "update: can't open '/tmp/missing.bin' (error No such file or directory)\n"},
    {"flash_eraseall /tmp/plain.bin", "update: /tmp/plain.bin: not a char device\n"},
    {"flash_eraseall /dev/null", "update: ioctl 0x80204d01 failed (error Inappropriate ioctl for device)\n"},
};

} // namespace

TEST(MtdAppletsCli, RefuseWhatIsNoMtdDevice)
{
    WriteFile("/tmp/img.bin", std::string(3000, 'i'));
    const std::string plain(5000, 'p');
    for (const RefusalCase &c : kRefusals) {
        // The target is written afresh for every row and compared afterwards, so a refusal that
        // had already changed the file shows up in its own row.
        WriteFile("/tmp/plain.bin", plain);
        AppletRun r = Applet(c.pszArgs);
        EXPECT_EQ(r.status, 1) << c.pszArgs;
        EXPECT_EQ(r.err, UnknownIoctlText(c.pszErr)) << c.pszArgs;
        EXPECT_EQ(r.out, "") << c.pszArgs;
        EXPECT_EQ(ReadFile("/tmp/plain.bin"), plain) << c.pszArgs;
    }
}
