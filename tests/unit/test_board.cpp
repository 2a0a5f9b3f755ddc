/*
 * Compares the board profiles, one flash layout and the probes of the running system with values
 * written out here. Profiles are looked up by id and their partition slots flattened into one
 * string, so a single comparison covers a whole table. The layout check goes through the normal
 * board selection, which must arrive at board 9 here. The probes run inside WithFakeProc with
 * chosen file contents; each callback packs its return value and text into a string, and the
 * comparison is made on that outside.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "flash/update_board.h"
#include "test_util.h"

namespace {

// Writes each slot in use as slot:image index:device, in slot order and joined by ", ", for
// example "9:9:/dev/mtd7". A slot without a device is left out of the string, but its image index
// is still checked to be 0. That check has to be an EXPECT, as ASSERT cannot be used in a function
// that returns a value.
std::string Slots(const BOARD_PROFILE_S *p)
{
    std::string s;
    for (int i = 0; i < BOARD_PART_NUM; ++i) {
        if (p->astPart[i].pszDevName != nullptr) {
            s += (s.empty() ? "" : ", ") + std::to_string(i) + ":" + std::to_string(p->astPart[i].lImageIndex) + ":" +
                 p->astPart[i].pszDevName;
        } else {
            EXPECT_EQ(p->astPart[i].lImageIndex, 0) << "slot " << i;
        }
    }
    return s;
}

// slots must match the output of Slots to the character, separators and order included.
struct ProfileCase {
    int id;
    uint32_t flag, type, mask;
    const char *slots;
};

// Slot number and image index are separate numberings: slot 10 carries image 1 in profile 3 and
// image 6 in profile 11. One device may also serve several slots, as /dev/mtd2 does for slots 2,
// 10 and 11 of profile 3. Some rows differ only in a detail, such as 17, which has mmcblk0p14
// where 15 and 18 have mmcblk0p15.
const ProfileCase kProfiles[] = {
    {0, 1, 2, 0xFF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd6, 9:9:/dev/mtd7"},
    {1, 1, 2, 0x1F, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 9:9:/dev/mtd6"},
    {2, 1, 2, 0x1F, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd6, 9:9:/dev/mtd7"},
    {3, 0, 1, 0x7FF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd6, 9:9:/dev/mtd8, 10:1:/dev/mtd2, 11:7:/dev/mtd2, 12:11:/dev/mtd9, 13:12:/dev/mtd10, 14:13:/dev/mtd11"},
    {4, 1, 1, 0xFF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd7, 9:9:/dev/mtd8, 10:1:/dev/mtd2, 11:7:/dev/mtd2"},
    {5, 1, 1, 0x107F, "0:0:/dev/parttable, 1:1:/dev/sda1, 2:10:/dev/bootlogo_zh, 3:2:/dev/sda7, 4:3:/dev/sda3, 6:4:/dev/sda8, 8:5:/dev/sda6, 10:6:/dev/bootlogo_en, 11:7:/dev/bootlogo_non, 13:15:/dev/sda5"},
    {6, 1, 2, 0x8FF, "1:0:/dev/mtd1, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd6, 9:9:/dev/mtd7, 15:14:/dev/mtd9"},
    {7, 1, 2, 0x27FF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd6, 9:9:/dev/mtd8, 10:1:/dev/mtd2, 11:7:/dev/mtd2, 12:11:/dev/mtd9, 13:12:/dev/mtd10, 14:13:/dev/mtd11"},
    {8, 1, 2, 0x20FF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 8:5:/dev/mtd6, 9:9:/dev/mtd7"},
    {9, 1, 2, 0xDF, "1:0:/dev/mtd1, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 9:9:/dev/mtd7"},
    {10, 1, 1, 0x107F, "0:0:/dev/parttable, 1:1:/dev/sda1, 2:10:/dev/bootlogo_zh, 3:2:/dev/sda7, 4:3:/dev/sda3, 6:4:/dev/sda8, 7:16:/dev/sda9, 8:5:/dev/sda6, 10:6:/dev/bootlogo_en, 11:7:/dev/bootlogo_non, 13:15:/dev/sda5"},
    {11, 1, 3, 0xFF, "1:0:/dev/mmcblk0p1, 2:1:/dev/mmcblk0p3, 3:2:/dev/mmcblk0p6, 4:3:/dev/mmcblk0p7, 6:4:/dev/mmcblk0p8, 8:5:/dev/mmcblk0p9, 9:9:/dev/mmcblk0p12, 10:6:/dev/mmcblk0p4, 11:7:/dev/mmcblk0p5"},
    {12, 1, 1, 0xDF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 9:9:/dev/mtd7, 10:6:/dev/mtd2, 11:7:/dev/mtd2"},
    {13, 1, 1, 0xDF, "1:0:/dev/mtd1, 2:1:/dev/mtd2, 3:2:/dev/mtd3, 4:3:/dev/mtd4, 6:4:/dev/mtd5, 9:9:/dev/mtd7, 10:6:/dev/mtd2, 11:7:/dev/mtd2"},
    {14, 1, 2, 0xC0DF, "1:0:/dev/mtd2, 3:2:/dev/mtd8, 4:3:/dev/mtd9, 6:4:/dev/mtd13, 9:9:/dev/mtd7, 16:15:/dev/mtd0, 17:16:/dev/mtd1"},
    {15, 1, 3, 0x40FF, "1:0:/dev/mmcblk0p1, 3:2:/dev/mmcblk0p3, 4:3:/dev/mmcblk0p4, 6:4:/dev/mmcblk0p5, 8:5:/dev/mmcblk0p6, 9:9:/dev/mmcblk0p8, 16:15:/dev/mmcblk0p15"},
    {16, 1, 3, 0x100FF, "1:0:/dev/mmcblk0p1, 3:2:/dev/mmcblk0p3, 4:3:/dev/mmcblk0p4, 6:4:/dev/mmcblk0p5, 8:5:/dev/mmcblk0p6, 9:9:/dev/mmcblk0p8, 18:17:/dev/mmcblk0p15"},
    {17, 1, 3, 0x40FF, "1:0:/dev/mmcblk0p1, 3:2:/dev/mmcblk0p3, 4:3:/dev/mmcblk0p4, 6:4:/dev/mmcblk0p5, 8:5:/dev/mmcblk0p6, 9:9:/dev/mmcblk0p8, 16:15:/dev/mmcblk0p14"},
    {18, 1, 3, 0x40FF, "1:0:/dev/mmcblk0p1, 3:2:/dev/mmcblk0p3, 4:3:/dev/mmcblk0p4, 6:4:/dev/mmcblk0p5, 8:5:/dev/mmcblk0p6, 9:9:/dev/mmcblk0p8, 16:15:/dev/mmcblk0p15"},
};

} // namespace

TEST(Board, EveryProfileAsTabled)
{
    for (const ProfileCase &c : kProfiles) {
        const BOARD_PROFILE_S *p = TestProfile(c.id);
        // Stops the test at an unknown id, because the pointer is used right after.
        ASSERT_NE(p, nullptr) << "id " << c.id;
        EXPECT_EQ(p->ulFlag, c.flag) << "id " << c.id;
        EXPECT_EQ(p->ulFlashType, c.type) << "id " << c.id;
        EXPECT_EQ(p->ulTargetMask, c.mask) << "id " << c.id;
        EXPECT_EQ(Slots(p), c.slots) << "id " << c.id;
    }
}

TEST(Board, SelectionAttachesTheBoard9Layout)
{
    BOARD_PROFILE_S *p = nullptr;
    ASSERT_EQ(UPDATE_SelectBoardProfile(&p), 0);
    // Compares pointers, not contents: selection has to hand out the very profile that the lookup
    // by id finds, and the layout below is likewise shared, not copied.
    ASSERT_EQ(p, TestProfile(9));
    ASSERT_NE(p->pstLayout, nullptr);
    EXPECT_EQ(p->pstLayout, UPDATE_FindFlashLayout(9)->pstLayout);
    // The lookup has two ways to say that there is no layout: an entry whose layout is null, as
    // for 0, and no entry at all, as for 3. A caller has to check both before using a layout.
    ASSERT_NE(UPDATE_FindFlashLayout(0), nullptr);
    EXPECT_EQ(UPDATE_FindFlashLayout(0)->pstLayout, nullptr) << "unused pairs are {0, null}";
    EXPECT_EQ(UPDATE_FindFlashLayout(3), nullptr);

    // i is the index in the layout's array, which follows neither the offsets nor an unbroken
    // count.
    struct Entry {
        int i;
        const char *name;
        uint64_t off, size;
        uint32_t flag;
    };
    // Entry 0 spans the whole chip and overlaps the others. Sorted by offset, the rest follow one
    // another without a gap from uboot at 0x2C0000 to the end of program, 0x2180000 + 0x5E80000 =
    // 0x8000000. Changing one size therefore means moving its neighbours, in steps of the erase
    // size 0x20000.
    const Entry expected[] = {
        {0, "chip", 0x0, 0x8000000, 1},          {1, "uboot", 0x2C0000, 0xC0000, 1},
        {2, "env", 0x4C0000, 0x80000, 1},        {3, "config", 0x6C0000, 0x1000000, 1},
        {4, "kernel", 0x16C0000, 0x800000, 1},   {5, "program", 0x2180000, 0x5E80000, 1},
        {7, "backenv", 0x1EC0000, 0x80000, 1},   {8, "custom", 0x2080000, 0xC0000, 1},
        {12, "bootlogo_zh.gz", 0x640000, 0x80000, 0}, {13, "bootlogo_en.gz", 0x5C0000, 0x80000, 0},
        {14, "bootlogo_non.gz", 0x540000, 0x80000, 0}, {15, "fenv", 0x440000, 0x80000, 1},
        {17, "erasecnt", 0x2040000, 0x40000, 1}, {18, "panic", 0x1F40000, 0x100000, 1},
        {19, "ubootbak", 0x380000, 0xC0000, 1},  {22, "previewlogo.gz", 0x2140000, 0x40000, 1},
    };
    // Remembers which entries the table names, so that the second loop can demand that the others
    // are empty.
    bool filled[FLASH_LAYOUT_NUM] = {};
    for (const Entry &e : expected) {
        const FLASH_PART_S &part = p->pstLayout->astPart[e.i];
        filled[e.i] = true;
        EXPECT_STREQ(part.szName, e.name);
        EXPECT_EQ(part.ullOffset, e.off) << e.name;
        EXPECT_EQ(part.ullSize, e.size) << e.name;
        EXPECT_EQ(part.ulEraseSize, 0x20000u) << e.name;
        EXPECT_EQ(part.ulFlag, e.flag) << e.name;
    }
    for (int i = 0; i < FLASH_LAYOUT_NUM; ++i) {
        if (!filled[i]) {
            const FLASH_PART_S &part = p->pstLayout->astPart[i];
            // The OR is 0 only if all four numbers are 0, so one check covers them.
            EXPECT_EQ(part.ullSize | part.ullOffset | part.ulEraseSize | part.ulFlag, 0u) << "entry " << i;
            EXPECT_EQ(part.szName[0], '\0') << "entry " << i;
        }
    }
}

TEST(Board, BoardTypeProbe)
{
    struct Case {
        const char *file; // null: no file at all
        int ret;
        // The text is checked on failure too: the buffer then holds "Unknown", not whatever was in
        // it before.
        std::string type;
    };
    const Case cases[] = {
        {"NVR-9816\n", 0, "NVR-9816"},
        {"NVR-9816", 0, "NVR-981"}, // no newline: the last character goes
        {"", -1, "Unknown"},
        {nullptr, -1, "Unknown"},
    };
    for (const Case &c : cases) {
        std::vector<std::pair<std::string, std::string>> files;
        // A null entry leaves the file out altogether, unlike an empty file. Both must give -1.
        if (c.file != nullptr) {
            files.push_back({"board_type", c.file});
        }
        std::string got = WithFakeProc(files, [] {
            char sz[128];
            int ret = UPDATE_GetBoardType(sz);
            return std::to_string(ret) + "|" + sz;
        });
        EXPECT_EQ(got, std::to_string(c.ret) + "|" + c.type) << (c.file ? c.file : "(none)");
    }
    // An overlong name is cut to 127 characters and a terminator, so callers need 128 bytes. The
    // buffer here is larger so that the full 200 characters would still fit and show up as a wrong
    // length.
    std::string got = WithFakeProc({{"board_type", std::string(200, 'b') + "\n"}}, [] {
        char sz[256];
        memset(sz, 'x', sizeof(sz));
        int ret = UPDATE_GetBoardType(sz);
        return std::to_string(ret) + "|" + std::to_string(strlen(sz));
    });
    EXPECT_EQ(got, "0|127");
}

TEST(Board, CommandLineProbes)
{
    struct Case {
        const char *cmdline;
        const char *expect; // yaffs2 jffs2 squashfs ext4, 0 or - per probe
    };
    const Case cases[] = {
        {"console=ttyS0 root=/dev/mtdblock5 rootfstype=yaffs2\n", "0---"},
        {"rootfstype=jffs2 mem=64M\n", "-0--"},
        {"root=/dev/mtdblock4 rootfstype=squashfs\n", "--0-"},
        {"root=/dev/mmcblk0p7 rootfstype=ext4\n", "---0"},
        {"ubi.mtd=5 root=ubi0:rootfs rootfstype=ubifs\n", "----"},
        {"rootfstype=notjffs2x\n", "-0--"},
    };
    for (const Case &c : cases) {
        std::string got = WithFakeProc({{"cmdline", c.cmdline}}, [] {
            std::string s;
            // A braced list is evaluated from left to right, so the characters come out in the
            // order that expect uses.
            for (int r : {UPDATE_CmdlineHasYaffs2(), UPDATE_CmdlineHasJffs2(), UPDATE_CmdlineHasSquashfs(),
                          UPDATE_CmdlineHasExt4()}) {
                // Only 0 and -1 are valid answers. Another value becomes '?', which no expected
                // string contains, and so fails the case.
                s += r == 0 ? '0' : (r == -1 ? '-' : '?');
            }
            return s;
        });
        EXPECT_EQ(got, c.expect) << c.cmdline;
    }
    // Without a command line file the answer is the same -1 as for a file system that is not
    // named.
    EXPECT_EQ(WithFakeProc({}, [] { return std::to_string(UPDATE_CmdlineHasSquashfs()); }), "-1");
}

TEST(Board, UbiRuntimeProbe)
{
    const std::string mounted = "rootfs / rootfs rw 0 0\nubi1_0 /var/runtime ubifs rw,relatime 0 0\n";
    // 40 characters before the device name put "ubi1_0 /var/runtime" across the 49-character piece.
    const std::string straddling = std::string(40, 'x') + " ubi1_0 /var/runtime ubifs rw 0 0\n";
    // In straddling, 41 characters precede the device name, so the first piece of 49 ends after
    // "ubi1_0 /" and neither piece holds the whole text. The expected -1 records that pieces are
    // searched one at a time. In mounted, the line starts a piece of its own and fits into it.
    struct Case {
        const char *name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string expect;
    };
    const Case cases[] = {
        {"mounted", {{"mounts", mounted}}, "0"},
        {"not mounted", {{"mounts", "ubi0_0 / ubifs rw 0 0\n"}}, "-1"},
        {"straddles a piece", {{"mounts", straddling}}, "-1"},
        {"no mounts file", {}, "-1|fopen /proc/mounts is error \r\n"},
    };
    for (const Case &c : cases) {
        std::string got = WithFakeProc(c.files, [] {
            std::string printed;
            int ret = 0;
            // ret is set through the reference while the output is being captured, so it has to be
            // read in a later statement, as it is here.
            printed = CaptureStdout([&] { ret = UPDATE_IsUbiRuntimeMounted(); });
            // Printed text is added only when there is some. This separates a quiet -1, where the
            // mount is absent, from the -1 of a mounts file that could not be opened.
            return std::to_string(ret) + (printed.empty() ? "" : "|" + printed);
        });
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

// Relies on /dev/hal_misc being absent where the tests run; the lookup then ends at opening it,
// with -1 and a message. The request is zeroed first, so the fields not set here have known
// values.
TEST(Board, PartIndexWithoutDriver)
{
    HAL_PART_INFO_S st{};
    st.lFlashType = FLASH_TYPE_EMMC;
    strcpy(st.szPartName, "mdc.bin");
    std::string out = CaptureStdout([&] { EXPECT_EQ(UPDATE_GetPartIndex(&st), -1); });
    EXPECT_EQ(out, "open /dev/hal_misc failed\n");
}
