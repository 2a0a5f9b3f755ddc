// The boot environment: whether a boot-loader update must rewrite the CRCs of
// the environment and its backup, and the rewrite.
#pragma once

#include <cstdint>

#define UPDATE_ENV_DEV "/dev/mtd2"
#define UPDATE_BAKENV_DEV "/dev/mtd7"

// Erase request of the MTD driver, in the kernel's erase_info_user layout.
struct FLASH_ERASE_INFO_S {
    uint32_t ulStart;
    uint32_t ulLength;
};

// 1 when the environment must be rewritten before the boot loader, else 0.
// Reads the version record, the boot-loader revision and the board type.
int UPDATE_NeedUpdateEnv(void);
// Gives both copies a CRC over the environment size that the package's
// public version asks for, their data unchanged, one copy at a time so that
// a power cut always leaves one valid copy. A copy whose CRC holds over
// neither size takes the other copy's data and is rewritten first; with
// neither copy valid nothing is touched (one log line) and the result is 0.
// 0, or the result of the step that failed.
int UPDATE_UpdateEnvCrc(void);
