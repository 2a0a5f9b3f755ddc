// The decryption hand-off: the encrypted sub-images of an "ECI" package are
// decrypted in place by aes_decrypt children, one per byte range.
#pragma once

#include <cstdint>

#include "crypt/aes_decrypt.h"
#include "package/update_package.h"

constexpr uint32_t DECRYPT_JOB_NUM = 6;

struct DECRYPT_JOB_S {
    const char *pszBinFile;       // decrypted in place
    UPDATE_FILE_STRUCT_S *pstFile; // the range: a table entry or a program part
    const char *pszKeyFile;
    uint32_t ulKeyPos;            // i * 192 + 128 for job i
    int iResult;                  // what the applet run gave, for the waiting hand-off
};

// Cuts the program into four parts of whole 272-byte groups; the last
// L mod 272 bytes belong to none.
void UPDATE_SplitProgram(const UPDATE_FILE_STRUCT_S *pstProgram, UPDATE_FILE_STRUCT_S astParts[AES_PART_NUM]);

// Whether a sample of range A's last group, past A's end, is also a sample
// of range B: the applet runs of both then decrypt that byte.
bool UPDATE_SharesSample(uint32_t ulOffA, uint32_t ulLenA, uint32_t ulOffB, uint32_t ulLenB);

// Runs one job's applet; its result lands in iResult.
void *UPDATE_DecryptThread(void *pArg);

// 0 when every job succeeded, otherwise non-zero.
int UPDATE_DecryptBin(const char *pszBinFile, uint32_t ulFileNum, const UPDATE_FILE_STRUCT_S *pstFileStruct,
                      const char *pszImageIdent);
