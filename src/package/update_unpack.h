// Sub-image bytes out of the package without touching the flash: a byte
// range into a file of its own, the embedded updater, and the clearing of
// the encryption mark once the sub-images are plain.
#pragma once

#include <cstdint>

#include "package/update_package.h"

#define UPDATE_BUSYBOX_FILE "/tmp/busybox"

// Copies ulLength bytes from ulOffset of the package into pszUnpackFileName
// (created or truncated, mode 0777). A range past the end of the package
// copies up to the end and succeeds. 0, -2 no memory, -3 package or output
// not opened, -4 seek, -5 read, -6 write.
int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulOffset, uint32_t ulLength, const char *pszUnpackFileName);

// Extracts the embedded updater's entry to /tmp/busybox: 0 or the code of
// UPDATE_UnpackFile.
int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S *pstEntry, const char *pszBinFile);

// Zeroes the last head field (the encryption mark) in place: 0 or -1.
int UPDATE_DelEncryptFlag(const char *pszBinFile);
