// The aes_decrypt applet, the key derivation it shares with the hand-off and
// the package builder, and the part keys for decrypting one image in parallel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/update_package.h"

#define UPDATE_KEY_FILE "/var/tmp/update_keyfac"

constexpr uint32_t AES_KEY_RECORD_LEN = 64;
constexpr uint32_t AES_WORK_KEY_LEN = 32;
constexpr uint32_t AES_BLOCK_LEN = 16;
constexpr uint32_t AES_KEY_NAME_LEN = 128;
constexpr uint32_t AES_KEY_ENTRY_LEN = AES_KEY_NAME_LEN + AES_KEY_RECORD_LEN; // 192
constexpr uint32_t AES_PART_NUM = 4;
// The stride the hand-off passes; a group of 16 samples spans 272 bytes.
constexpr uint32_t AES_HANDOFF_STRIDE = 17;
constexpr uint32_t AES_GROUP_LEN = AES_BLOCK_LEN * AES_HANDOFF_STRIDE;

int AES_DecryptMain(int argc, char **argv);

// Key record of a whole image: the identity (at most 64 characters, no
// terminator) over 64 fill bytes.
void AES_BuildKeyRecord(const char *pszIdent, unsigned char aucRecord[AES_KEY_RECORD_LEN]);
void AES_FoldKey(const unsigned char aucRecord[AES_KEY_RECORD_LEN], unsigned char aucKey[AES_WORK_KEY_LEN]);
void AES_AdvanceKey(unsigned char aucKey[AES_WORK_KEY_LEN]);

// Offsets from the group start of the samples of one group, for stride
// ullStride (> 0) and ullRemain bytes left in the range. Returns the count,
// 16 exactly when the group is complete.
uint32_t AES_SampleGroup(uint64_t ullStride, uint64_t ullRemain, uint64_t aullPos[AES_BLOCK_LEN]);

// Atoi-like: optional blanks and sign, leading digits, 0 without any;
// clamped to 32 bits.
int32_t AES_ParseNumber(const char *pszText);

// Appends one 192-byte key file entry: the 128-byte name field as it is,
// then the record. 0, or -1 after a message.
int AES_WriteKeyEntry(int fd, const char acName[AES_KEY_NAME_LEN],
                      const unsigned char aucRecord[AES_KEY_RECORD_LEN]);

// Appends the four part entries at fd's position. 0, or -1 after a message.
int UPDATE_WritePartKeys(int fd, const unsigned char aucBase[AES_KEY_RECORD_LEN],
                         const UPDATE_FILE_STRUCT_S astParts[AES_PART_NUM]);
