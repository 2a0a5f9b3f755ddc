// Board profiles, flash layout, and the probes of the running system.
#pragma once

#include <cstdint>

#define FLASH_TYPE_NOR 1
#define FLASH_TYPE_NAND 2
#define FLASH_TYPE_EMMC 3

// Partition roles: the slot positions of BOARD_PROFILE_S.astPart.
#define MTD_BOOTLOAD 1
#define MTD_CONFIG 3
#define MTD_KERNEL 4
#define MTD_PROGRAM 6
#define MTD_ACTIVEX 8
#define MTD_SLAVE_BOOTLOAD 12
#define MTD_SLAVE_KERNEL 13
#define MTD_SLAVE_PROGRAM 14
#define MTD_TVCONFIG 15
#define MTD_PARTINFO 18

#define BOARD_PART_NUM 19
#define FLASH_LAYOUT_NUM 29
#define BOARD_PROFILE_NUM 19
#define FLASH_LAYOUT_TABLE_NUM 30

// Entries of FLASH_LAYOUT_S that operations index.
#define FLASH_PART_BOOTLOAD 1
#define FLASH_PART_CONFIG 3
#define FLASH_PART_KERNEL 4
#define FLASH_PART_PROGRAM 5
#define FLASH_PART_ACTIVEX 6
#define FLASH_PART_SLAVE_BOOTLOAD 9
#define FLASH_PART_SLAVE_KERNEL 10
#define FLASH_PART_SLAVE_PROGRAM 11
#define FLASH_PART_TVCONFIG 16

#define HAL_MISC_DEV "/dev/hal_misc"
// A NOR board's whole chip: the unlock and the NOR writers address it.
#define NOR_CHIP_DEV "/dev/mtd0"
#define HAL_MISC_GET_PART_INDEX 0x40D02

struct FLASH_PART_S {
    char szName[16];
    uint64_t ullOffset;
    uint64_t ullSize;
    uint32_t ulEraseSize;
    uint32_t ulFlag;
};

struct FLASH_LAYOUT_S {
    FLASH_PART_S astPart[FLASH_LAYOUT_NUM];
};

struct BOARD_PART_S {
    int32_t lImageIndex;
    const char *pszDevName;
};

struct BOARD_PROFILE_S {
    uint32_t ulFlag;
    uint32_t ulFlashType;
    uint32_t ulTargetMask;
    BOARD_PART_S astPart[BOARD_PART_NUM];
    FLASH_LAYOUT_S *pstLayout;
};

struct BOARD_PROFILE_PAIR_S {
    int32_t lBoardId;
    BOARD_PROFILE_S *pstProfile;
};

struct FLASH_LAYOUT_PAIR_S {
    int32_t lBoardId;
    FLASH_LAYOUT_S *pstLayout;
};

struct HAL_PART_INFO_S {
    int32_t lFlashType;
    char szPartName[36];
    char szDevName[64];
};

extern BOARD_PROFILE_S *g_pstBoardProfile;

int UPDATE_SelectBoardProfile(BOARD_PROFILE_S **ppstProfile);
FLASH_LAYOUT_PAIR_S *UPDATE_FindFlashLayout(int32_t lBoardId);
// Read-only views of the static tables (BOARD_PROFILE_NUM rows).
const BOARD_PROFILE_PAIR_S *UPDATE_GetProfileTable(void);

int UPDATE_GetPartIndex(HAL_PART_INFO_S *pstInfo);
int UPDATE_GetBoardType(char *pszBuf);
int UPDATE_CmdlineHasYaffs2(void);
int UPDATE_CmdlineHasJffs2(void);
int UPDATE_CmdlineHasSquashfs(void);
int UPDATE_CmdlineHasExt4(void);
int UPDATE_IsUbiRuntimeMounted(void);
