/*
 * Holds the static flash descriptions of the boards, picks the one for BOARD_ID, and probes the
 * running system for its board type, boot command line and mounts. Compile-time helpers expand
 * short lists into full profiles and layouts, and two tables map board ids to them.
 * UPDATE_SelectBoardProfile joins the two by storing the layout pointer in the shared profile, so
 * a profile read straight from the table has no layout until then. The probes keep no state; the
 * command-line and mount ones answer 0 for yes and -1 for no or unreadable.
 */
#include "flash/update_board.h"

#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/ioctl.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"
#include "update_settings.h"

// Starts null, and UPDATE_SelectBoardProfile does not set it: the chosen profile goes out through
// the parameter only.
BOARD_PROFILE_S *g_pstBoardProfile = nullptr;

namespace {

struct SlotDef {
    int slot;
    int32_t index;
    const char *dev;
};

// Slots left out stay {0, null}. Image index 0 is also a real value, so only the device name tells
// a filled slot from an empty one.
constexpr BOARD_PROFILE_S MakeProfile(uint32_t flag, uint32_t type, uint32_t mask, std::initializer_list<SlotDef> slots)
{
    BOARD_PROFILE_S st{};
    st.ulFlag = flag;
    st.ulFlashType = type;
    st.ulTargetMask = mask;
    for (const SlotDef &d : slots) {
        // The slot must be below BOARD_PART_NUM; when one is listed twice, the later entry wins.
        st.astPart[d.slot] = BOARD_PART_S{d.index, d.dev};
    }
    st.pstLayout = nullptr;
    return st;
}

// Shared by boards 12 and 13, each of which gets its own copy. Slots 2, 10 and 11 name the same
// device, /dev/mtd2, and differ in the image index (1, 6 and 7).
constexpr BOARD_PROFILE_S Profile12()
{
    return MakeProfile(1, 1, 0xDF,
                       {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                        {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd7"}, {10, 6, "/dev/mtd2"}, {11, 7, "/dev/mtd2"}});
}

// Shared by boards 15 and 18; board 17 differs from it only in the device of slot 16,
// /dev/mmcblk0p14 instead of /dev/mmcblk0p15.
constexpr BOARD_PROFILE_S Profile15()
{
    return MakeProfile(1, 3, 0x40FF,
                       {{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"}, {4, 3, "/dev/mmcblk0p4"},
                        {6, 4, "/dev/mmcblk0p5"}, {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                        {16, 15, "/dev/mmcblk0p15"}});
}

// Selection stores the layout pointer into the chosen profile, so the
// profiles are writable data built from constant descriptions.
BOARD_PROFILE_S s_astProfiles[BOARD_PROFILE_NUM] = {
    MakeProfile(1, 2, 0xFF,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd7"}}),
    MakeProfile(1, 2, 0x1F,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {9, 9, "/dev/mtd6"}}),
    MakeProfile(1, 2, 0x1F,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd7"}}),
    MakeProfile(0, 1, 0x7FF,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd8"}, {10, 1, "/dev/mtd2"},
                 {11, 7, "/dev/mtd2"}, {12, 11, "/dev/mtd9"}, {13, 12, "/dev/mtd10"}, {14, 13, "/dev/mtd11"}}),
    MakeProfile(1, 1, 0xFF,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd7"}, {9, 9, "/dev/mtd8"}, {10, 1, "/dev/mtd2"},
                 {11, 7, "/dev/mtd2"}}),
    MakeProfile(1, 1, 0x107F,
                {{0, 0, "/dev/parttable"}, {1, 1, "/dev/sda1"}, {2, 10, "/dev/bootlogo_zh"}, {3, 2, "/dev/sda7"},
                 {4, 3, "/dev/sda3"}, {6, 4, "/dev/sda8"}, {8, 5, "/dev/sda6"}, {10, 6, "/dev/bootlogo_en"},
                 {11, 7, "/dev/bootlogo_non"}, {13, 15, "/dev/sda5"}}),
    MakeProfile(1, 2, 0x8FF,
                {{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"},
                 {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd7"}, {15, 14, "/dev/mtd9"}}),
    MakeProfile(1, 2, 0x27FF,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd8"}, {10, 1, "/dev/mtd2"},
                 {11, 7, "/dev/mtd2"}, {12, 11, "/dev/mtd9"}, {13, 12, "/dev/mtd10"}, {14, 13, "/dev/mtd11"}}),
    MakeProfile(1, 2, 0x20FF,
                {{1, 0, "/dev/mtd1"}, {2, 1, "/dev/mtd2"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"},
                 {6, 4, "/dev/mtd5"}, {8, 5, "/dev/mtd6"}, {9, 9, "/dev/mtd7"}}),
    MakeProfile(1, 2, 0xDF,
                {{1, 0, "/dev/mtd1"}, {3, 2, "/dev/mtd3"}, {4, 3, "/dev/mtd4"}, {6, 4, "/dev/mtd5"},
                 {9, 9, "/dev/mtd7"}}),
    MakeProfile(1, 1, 0x107F,
                {{0, 0, "/dev/parttable"}, {1, 1, "/dev/sda1"}, {2, 10, "/dev/bootlogo_zh"}, {3, 2, "/dev/sda7"},
                 {4, 3, "/dev/sda3"}, {6, 4, "/dev/sda8"}, {7, 16, "/dev/sda9"}, {8, 5, "/dev/sda6"},
                 {10, 6, "/dev/bootlogo_en"}, {11, 7, "/dev/bootlogo_non"}, {13, 15, "/dev/sda5"}}),
    MakeProfile(1, 3, 0xFF,
                {{1, 0, "/dev/mmcblk0p1"}, {2, 1, "/dev/mmcblk0p3"}, {3, 2, "/dev/mmcblk0p6"},
                 {4, 3, "/dev/mmcblk0p7"}, {6, 4, "/dev/mmcblk0p8"}, {8, 5, "/dev/mmcblk0p9"},
                 {9, 9, "/dev/mmcblk0p12"}, {10, 6, "/dev/mmcblk0p4"}, {11, 7, "/dev/mmcblk0p5"}}),
    Profile12(),
    Profile12(),
    MakeProfile(1, 2, 0xC0DF,
                {{1, 0, "/dev/mtd2"}, {3, 2, "/dev/mtd8"}, {4, 3, "/dev/mtd9"}, {6, 4, "/dev/mtd13"},
                 {9, 9, "/dev/mtd7"}, {16, 15, "/dev/mtd0"}, {17, 16, "/dev/mtd1"}}),
    Profile15(),
    MakeProfile(1, 3, 0x100FF,
                {{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"}, {4, 3, "/dev/mmcblk0p4"},
                 {6, 4, "/dev/mmcblk0p5"}, {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                 {18, 17, "/dev/mmcblk0p15"}}),
    MakeProfile(1, 3, 0x40FF,
                {{1, 0, "/dev/mmcblk0p1"}, {3, 2, "/dev/mmcblk0p3"}, {4, 3, "/dev/mmcblk0p4"},
                 {6, 4, "/dev/mmcblk0p5"}, {8, 5, "/dev/mmcblk0p6"}, {9, 9, "/dev/mmcblk0p8"},
                 {16, 15, "/dev/mmcblk0p14"}}),
    Profile15(),
};

// The id is also the index into s_astProfiles, so the order of that array decides which board a
// profile belongs to: its tenth entry is board 9. A profile inserted in the middle would renumber
// those behind it.
constexpr BOARD_PROFILE_PAIR_S MakeProfilePair(int32_t id)
{
    return BOARD_PROFILE_PAIR_S{id, &s_astProfiles[id]};
}

BOARD_PROFILE_PAIR_S s_astProfileTable[BOARD_PROFILE_NUM] = {
    MakeProfilePair(0),  MakeProfilePair(1),  MakeProfilePair(2),  MakeProfilePair(3),  MakeProfilePair(4),
    MakeProfilePair(5),  MakeProfilePair(6),  MakeProfilePair(7),  MakeProfilePair(8),  MakeProfilePair(9),
    MakeProfilePair(10), MakeProfilePair(11), MakeProfilePair(12), MakeProfilePair(13), MakeProfilePair(14),
    MakeProfilePair(15), MakeProfilePair(16), MakeProfilePair(17), MakeProfilePair(18),
};

// The entry numbers follow FLASH_LAYOUT_S, not the profile slots: the program partition is entry 5
// here (FLASH_PART_PROGRAM) but slot 6 in a profile (MTD_PROGRAM).
struct PartDef {
    int entry;
    const char *name;
    uint64_t offset;
    uint64_t size;
    uint32_t flag;
};

// Gives the listed partitions one common erase size; the others stay zeroed, with an empty name
// and size 0.
constexpr FLASH_LAYOUT_S MakeLayout(uint32_t eraseSize, std::initializer_list<PartDef> parts)
{
    FLASH_LAYOUT_S st{};
    for (const PartDef &d : parts) {
        FLASH_PART_S &p = st.astPart[d.entry];
        // Copies at most 15 characters, so the zeroed last byte ends the name; "bootlogo_non.gz"
        // fits exactly.
        for (size_t i = 0; d.name[i] != '\0' && i < sizeof(p.szName) - 1; ++i) {
            p.szName[i] = d.name[i];
        }
        p.ullOffset = d.offset;
        p.ullSize = d.size;
        p.ulEraseSize = eraseSize;
        p.ulFlag = d.flag;
    }
    return st;
}

// Board 9: 128 MiB NAND, 128 KiB erase blocks.
FLASH_LAYOUT_S s_stLayout9 = MakeLayout(0x20000, {
    {0, "chip", 0x0, 0x8000000, 1},
    {1, "uboot", 0x2C0000, 0xC0000, 1},
    {2, "env", 0x4C0000, 0x80000, 1},
    {3, "config", 0x6C0000, 0x1000000, 1},
    {4, "kernel", 0x16C0000, 0x800000, 1},
    {5, "program", 0x2180000, 0x5E80000, 1},
    {7, "backenv", 0x1EC0000, 0x80000, 1},
    {8, "custom", 0x2080000, 0xC0000, 1},
    {12, "bootlogo_zh.gz", 0x640000, 0x80000, 0},
    {13, "bootlogo_en.gz", 0x5C0000, 0x80000, 0},
    {14, "bootlogo_non.gz", 0x540000, 0x80000, 0},
    {15, "fenv", 0x440000, 0x80000, 1},
    {17, "erasecnt", 0x2040000, 0x40000, 1},
    {18, "panic", 0x1F40000, 0x100000, 1},
    {19, "ubootbak", 0x380000, 0xC0000, 1},
    {22, "previewlogo.gz", 0x2140000, 0x40000, 1},
});

// One row is filled and the other 29 are {0, null}. As it stands, UPDATE_SelectBoardProfile can
// succeed only for board 9.
FLASH_LAYOUT_PAIR_S s_astLayoutTable[FLASH_LAYOUT_TABLE_NUM] = {{9, &s_stLayout9}};

} // namespace

const BOARD_PROFILE_PAIR_S *UPDATE_GetProfileTable(void)
{
    return s_astProfileTable;
}

// Hands out the table's own pair, not a copy, so a change made through the pointer is seen by
// later lookups.
FLASH_LAYOUT_PAIR_S *UPDATE_FindFlashLayout(int32_t lBoardId)
{
    for (FLASH_LAYOUT_PAIR_S &pair : s_astLayoutTable) {
        if (pair.lBoardId == lBoardId) {
            return &pair;
        }
    }
    return nullptr;
}

// Gives 0 with the profile in *ppstProfile, or -1 with both the output and the tables untouched,
// as nothing is stored before both lookups have succeeded.
int UPDATE_SelectBoardProfile(BOARD_PROFILE_S **ppstProfile)
{
    BOARD_PROFILE_S *pstProfile = nullptr;
    for (BOARD_PROFILE_PAIR_S &pair : s_astProfileTable) {
        if (pair.lBoardId == BOARD_ID) {
            pstProfile = pair.pstProfile;
            break;
        }
    }
    if (pstProfile == nullptr) {
        return -1;
    }
    // The unused pairs are {0, null}: a matching pair without a layout is no layout.
    FLASH_LAYOUT_PAIR_S *pstPair = UPDATE_FindFlashLayout(BOARD_ID);
    if (pstPair == nullptr || pstPair->pstLayout == nullptr) {
        return -1;
    }
    pstProfile->pstLayout = pstPair->pstLayout;
    *ppstProfile = pstProfile;
    return 0;
}

int UPDATE_GetPartIndex(HAL_PART_INFO_S *pstInfo)
{
    UPDATE_Fd fd(open(HAL_MISC_DEV, O_RDWR));
    if (!fd.Valid()) {
        UPDATE_REPORT("open %s failed\n", HAL_MISC_DEV);
        return -1;
    }
    // The driver works on the caller's struct directly; a result other than 0 counts as failure, a
    // positive one included.
    if (ioctl(fd.Get(), HAL_MISC_GET_PART_INDEX, pstInfo) == 0) {
        return 0;
    }
    UPDATE_REPORT("Failed to get %s part index\n", pstInfo->szPartName);
    return -1;
}

// pszBuf needs room for 128 bytes and is filled in both cases: with the first line of the file, or
// with "Unknown" and a result of -1.
int UPDATE_GetBoardType(char *pszBuf)
{
    UPDATE_Pipe pipe(popen("cat /proc/board_type", "r"));
    char szLine[256];
    if (pipe.Valid() && fgets(szLine, sizeof(szLine), pipe.Get()) != nullptr) {
        // For "ABC" and a newline len is 4 and three characters are copied; the test for 0 keeps
        // len - 1 from wrapping.
        size_t len = strlen(szLine);
        // The line's last character is its newline (or, without one, lost).
        UPDATE_StrCopy(pszBuf, 128, std::string_view(szLine, len > 0 ? len - 1 : 0));
        return 0;
    }
    UPDATE_StrCopy(pszBuf, 128, "Unknown");
    return -1;
}

namespace {

// Searches for the word anywhere in the text, so "ext4" is found inside "rootfstype=ext4". The
// result is 0 for found, hence not usable as a truth value.
int CmdlineHas(const char *pszWord)
{
    UPDATE_Pipe pipe(popen("cat /proc/cmdline", "r"));
    if (!pipe.Valid()) {
        return -1;
    }
    char szLine[256];
    if (fgets(szLine, sizeof(szLine), pipe.Get()) == nullptr) {
        return -1;
    }
    return strstr(szLine, pszWord) != nullptr ? 0 : -1;
}

} // namespace

int UPDATE_CmdlineHasYaffs2(void)
{
    return CmdlineHas("yaffs2");
}

int UPDATE_CmdlineHasJffs2(void)
{
    return CmdlineHas("jffs2");
}

int UPDATE_CmdlineHasSquashfs(void)
{
    return CmdlineHas("squashfs");
}

int UPDATE_CmdlineHasExt4(void)
{
    return CmdlineHas("ext4");
}

// A mount table that cannot be opened gives the same -1 as a missing mount; only the log tells
// them apart.
int UPDATE_IsUbiRuntimeMounted(void)
{
    UPDATE_File fp(fopen("/proc/mounts", "r"));
    if (!fp.Valid()) {
        UPDATE_REPORT("fopen /proc/mounts is error \r\n");
        return -1;
    }
    char szPiece[50];
    // Longer lines arrive in pieces of 49 characters. The device and mount point open the line, so
    // the searched text lies within the first piece and is not split.
    while (fgets(szPiece, sizeof(szPiece), fp.Get()) != nullptr) {
        if (strstr(szPiece, "ubi1_0 /var/runtime") != nullptr) {
            return 0;
        }
    }
    return -1;
}
