// The update decision: may this package be installed on this device? With
// the board compatibility check and the model copy rule.
#pragma once

#include <cstdint>

// Splits pszHead (read up to its NUL or its 256th byte) and pszCompatList in
// place and fills g_stVersionInfo (local versions, image public version,
// encryption mark, image identity). *pulImageCrc gets the package CRC of head
// field 4. 0, -7 (no version file, or the package is not newer), -8 (board
// not listed) or -13 (a refused special inner-version pair).
int UPDATE_CheckUpdateValid(uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType, char *pszHead,
                            char *pszCompatList, uint32_t *pulImageCrc);

// The same decision for another board: its version file at pszVersionFile
// and its board type pszBoardType (at most 127 characters); a null one is
// the device's own.
int UPDATE_CheckUpdateValidFor(uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType, char *pszHead,
                               char *pszCompatList, const char *pszVersionFile, const char *pszBoardType,
                               uint32_t *pulImageCrc);

// pszCompatList (read up to its NUL or its 1280th byte) is split in place at
// each '$' up to the matching entry; only its first 64 entries count, each on
// its first 19 characters. 0 compatible, -1 not.
int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType);

// 1 when the model copy rule holds for g_stVersionInfo, else 0.
int UPDATE_NeedCopyModel(void);
