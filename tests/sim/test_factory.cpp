// A new board as it leaves the factory: an old boot loader, both
// environment copies valid over that boot loader's span, an old kernel and
// program named by the version file; or erased, when the test asks for it.
#include <gtest/gtest.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "scenario.h"

using scenario::Device;
using scenario::Flash;

namespace {

constexpr uint32_t kEnvSpan = 0x20000;  // what a 1.58 or later boot loader reads

uint32_t LittleEndian(const std::string &s)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[0])) | static_cast<uint32_t>(static_cast<uint8_t>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[2])) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[3])) << 24;
}

std::string Value(const std::string &text, const std::string &key)
{
    size_t at = text.find(key + " ");
    return at == std::string::npos ? "" : text.substr(at + key.size() + 1, text.find('\n', at) - at - key.size() - 1);
}

struct Case {
    const char *name;
    Flash flash;
    std::vector<std::string> conf;
    bool factory;       // images expected, else every partition erased
    uint64_t kernelAt;  // where the kernel image begins in its partition
};

const std::vector<std::string> kNorTable = {
    "flash nor", "erasesize 0x10000", "chipsize 0x2000000", "mtd 0 0x0 0x2000000 chip", "mtd 1 0x40000 0x40000 uboot",
    "mtd 2 0x80000 0x40000 env", "mtd 3 0xC0000 0x100000 config", "mtd 4 0x1C0000 0x400000 kernel",
    "mtd 5 0x5C0000 0x1A00000 program"};

std::vector<std::string> With(std::vector<std::string> v, const std::string &line)
{
    v.insert(v.begin(), line);
    return v;
}

}  // namespace

TEST(DeviceBoard, NewBoardsCarryTheFactoryImageUnlessBlank)
{
    const Case cases[] = {
        {"board 9 out of the factory", Flash::factory, {}, true, 0},
        {"init --blank", Flash::blank, {}, false, 0},
        {"init --blank, then another table", Flash::blank, kNorTable, false, 0},
        {"another table: images by partition name", Flash::factory, kNorTable, true, 0},
        {"the statement on another table", Flash::factory, With(kNorTable, "factory blank"), false, 0},
        {"a block bad from the factory is skipped", Flash::factory, {"bad 4 0x0"}, true, 0x20000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Device dev(c.flash);
        for (const std::string &line : c.conf) {
            dev.Conf(line);
        }
        scenario::RunResult r = dev.Sh("cat /program/.version; echo rev $(cat /proc/uboot_rev)");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int> parts = dev.PartSize(7) > 0 ? std::vector<int>{1, 2, 4, 5, 7} : std::vector<int>{1, 2, 4, 5};
        if (!c.factory) {
            for (int mtd : parts) {
                EXPECT_EQ(dev.ReadPartition(mtd), std::string(dev.PartSize(mtd), '\xff')) << "mtd" << mtd;
            }
            continue;
        }
        const std::string pub = Value(r.out, "PUB:"), inn = Value(r.out, "INN:"), rev = Value(r.out, "rev");
        ASSERT_FALSE(pub.empty() || inn.empty() || rev.empty()) << r.out;
        const std::string kernel = "factory kernel " + pub + " " + inn + "\n";
        const std::string program = "factory program " + pub + " " + inn + "\n";
        const std::string uboot = "factory boot loader " + rev + "\n";
        EXPECT_EQ(dev.ReadFlash(4, c.kernelAt, kernel.size()), kernel);
        EXPECT_EQ(dev.ReadFlash(5, 0, program.size()), program);
        EXPECT_EQ(dev.ReadFlash(1, 0, uboot.size()), uboot);
        for (int mtd : {2, 7}) {
            if (dev.PartSize(mtd) == 0) {
                continue;
            }
            const std::string copy = dev.ReadFlash(mtd, 0, kEnvSpan);
            EXPECT_EQ(LittleEndian(copy),
                      crc32(0, reinterpret_cast<const Bytef *>(copy.data()) + 4, static_cast<uInt>(kEnvSpan - 4)))
                << "mtd" << mtd;
            EXPECT_EQ(copy.substr(4, 12), std::string("bootdelay=1\0", 12)) << "mtd" << mtd;
            EXPECT_NE(copy.find(std::string("\0MAC_ADDRESS=", 13)), std::string::npos);
            const uint64_t rest = dev.PartSize(mtd) - kEnvSpan;
            EXPECT_EQ(dev.ReadFlash(mtd, kEnvSpan, rest), std::string(rest, '\xff')) << "mtd" << mtd;
        }
        if (dev.PartSize(7) > 0) {
            EXPECT_EQ(dev.ReadPartition(2), dev.ReadPartition(7));
        }
    }
}
