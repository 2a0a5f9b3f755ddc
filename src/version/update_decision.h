// The update decision: may this package be installed on this device? With
// the board compatibility check and the model copy rule.
#pragma once

#include <cstdint>

// Splits pszHead and pszCompatList in place and fills g_stVersionInfo
// (image public version, encryption mark, image identity). *pulImageCrc gets
// the package CRC of head field 4. 0, -7, -8 or -13.
int UPDATE_CheckUpdateValid(uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType, char *pszHead,
                            char *pszCompatList, uint32_t *pulImageCrc);

// pszCompatList is split in place at every '$'. 0 compatible, -1 not.
int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType);

// 1 when the model copy rule holds for g_stVersionInfo, else 0.
int UPDATE_NeedCopyModel(void);
