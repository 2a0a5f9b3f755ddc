// The decryption hand-off: the encrypted sub-images of an "ECI" package are
// decrypted in place by aes_decrypt children, one per byte range.
#pragma once

#include <cstdint>

#include "package/update_package.h"

// 0 when every job succeeded, otherwise non-zero.
int UPDATE_DecryptBin(const char *pszBinFile, uint32_t ulFileNum, const UPDATE_FILE_STRUCT_S *pstFileStruct,
                      const char *pszImageIdent);
