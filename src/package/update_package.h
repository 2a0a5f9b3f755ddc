// The firmware package "Program.bin": its layout and the readers of its head,
// its sub-image table and its directory. Every integer in the file is an
// unsigned 32-bit little-endian number.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "base/update_transfer.h"

#define UPDATE_PUB_KEY_FILE "/.pub_key"
#define UPDATE_PRI_KEY_FILE "pri_key"

// Offsets and sizes of the package head (the first 4096 bytes).
constexpr uint32_t UPDATE_HEAD_TEXT_OFFSET = 0;
constexpr uint32_t UPDATE_HEAD_TEXT_SIZE = 256;
constexpr uint32_t UPDATE_COMPAT_OFFSET = 256;
constexpr uint32_t UPDATE_COMPAT_SIZE = 1280;
constexpr uint32_t UPDATE_SIGN_OFFSET = 1536;
constexpr uint32_t UPDATE_SIGN_SIZE = 512;
constexpr uint32_t UPDATE_FILE_NUM_OFFSET = 2048;
constexpr uint32_t UPDATE_FILE_STRUCT_OFFSET = 2052;
constexpr uint32_t UPDATE_PACKAGE_HEAD_SIZE = 4096;

// The signed digest: 32 bytes, held in buffers of 33.
constexpr uint32_t UPDATE_DIGSIG_LEN = 32;
constexpr uint32_t UPDATE_DIGSIG_SIZE = 33;

// Both integrity passes and every unpack stream through buffers of this size.
constexpr uint32_t UPDATE_STREAM_BLOCK = 262144;

// Entries found relative to the program's table position P.
constexpr uint32_t UPDATE_POS_UPDATER = 4; // P + 4: embedded updater
constexpr uint32_t UPDATE_POS_CUSTOM = 6;  // P + 6: customization archive

constexpr uint32_t UPDATE_FILE_NAME_SIZE = 128;

struct UPDATE_FILE_STRUCT_S {
    char szFileName[UPDATE_FILE_NAME_SIZE]; // NUL-terminated sub-image name
    uint32_t ulFileLength;                  // 0: optional entry absent
    uint32_t ulFileOffset;                  // absolute offset in the package
    uint32_t ulFlashOffset;                 // offset inside the target partition
    uint32_t ulReserved;
};
static_assert(sizeof(UPDATE_FILE_STRUCT_S) == 144, "table entries are 144 bytes on disk");
static_assert(std::endian::native == std::endian::little, "the table is read as it lies in the file");

// The table lies between the count and the end of the head: 14 entries.
constexpr uint32_t UPDATE_FILE_STRUCT_MAX =
    (UPDATE_PACKAGE_HEAD_SIZE - UPDATE_FILE_STRUCT_OFFSET) / static_cast<uint32_t>(sizeof(UPDATE_FILE_STRUCT_S));

// Head text fields, separated by '$' and taken by position. Each array holds
// the field's character limit plus a terminator.
constexpr uint32_t UPDATE_HEAD_FIELD_NUM = 6;
constexpr uint32_t UPDATE_HEAD_INNER_VER_LEN = 128;
constexpr uint32_t UPDATE_HEAD_FIELD2_LEN = 32;
constexpr uint32_t UPDATE_HEAD_PUB_VER_LEN = 128;
constexpr uint32_t UPDATE_HEAD_CRC_LEN = 10;
constexpr uint32_t UPDATE_HEAD_SUFFIX_LEN = 128;
constexpr uint32_t UPDATE_HEAD_ENCRYPT_LEN = 16;
#define UPDATE_ENCRYPT_MARK "ECI"

struct UPDATE_HEAD_FIELDS_S {
    char szInnerVer[UPDATE_HEAD_INNER_VER_LEN + 1];  // field 1
    char szField2[UPDATE_HEAD_FIELD2_LEN + 1];       // field 2, not used
    char szPubVer[UPDATE_HEAD_PUB_VER_LEN + 1];      // field 3
    char szCrc[UPDATE_HEAD_CRC_LEN + 1];             // field 4, decimal text
    char szSuffix[UPDATE_HEAD_SUFFIX_LEN + 1];       // field 5
    char szEncryptFlag[UPDATE_HEAD_ENCRYPT_LEN + 1]; // field 6
    uint32_t ulCrc;                                  // field 4 modulo 2^32
};

// Splits a head text (read up to its NUL or its 256th byte) without changing
// it. Missing fields read as empty, a missing field 4 as CRC 0.
void UPDATE_SplitHead(const char *pszHead, UPDATE_HEAD_FIELDS_S *pstFields);

// Sub-image count of the last table read; the decryption hand-off walks it.
extern uint32_t g_ulSubImageNum;

int UPDATE_GetImageHead(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                        const char *pszSource, const char *pszUrl, const char *pszBinPath, char *pszHead,
                        char *pszCompatList, unsigned char *pucDigSig);

// The reading part of UPDATE_GetImageHead, on a package already in place:
// the signature block is decrypted with pszKeyFile, or not read when it is
// null (the package builder judges a package as a board with that key would).
int UPDATE_ReadImageHead(const char *pszFile, char *pszHead, char *pszCompatList, unsigned char *pucDigSig,
                         const char *pszKeyFile);

// Returns the table (g_ulSubImageNum entries, freed by the caller with free())
// or nullptr.
UPDATE_FILE_STRUCT_S *UPDATE_GetFileStruct(const char *pszBinPath);

// The entry at a table position, or nullptr when the position is at or beyond
// the count (an absent entry).
const UPDATE_FILE_STRUCT_S *UPDATE_GetFileEntry(const UPDATE_FILE_STRUCT_S *pstTable, uint32_t ulNum,
                                                int32_t lPos);

// True when the entry's bytes lie inside a package of ullFileSize bytes, its
// end reachable in 32 bits; an absent entry (length 0) always does.
bool UPDATE_EntryInPackage(const UPDATE_FILE_STRUCT_S *pstEntry, uint64_t ullFileSize);

constexpr uint32_t UPDATE_BIN_DIR_SIZE = 512;
int UPDATE_GetBinDir(const char *pszBinPath, char *pszDir);
