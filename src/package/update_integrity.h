// Package integrity: the package CRC, the folded digest, the RSA signature
// check and its signing counterpart, and the standard CRC-32.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Largest modulus whose ciphertext fits the 512-byte signature block.
constexpr uint32_t UPDATE_RSA_MAX_BYTES = 512;

// CRC-32/MPEG-2 (0x04C11DB7, MSB first, no reflection, no final complement).
// Start with 0xFFFFFFFF and pass the previous result to continue.
uint32_t UPDATE_Crc32Mpeg2(const unsigned char *pucBuf, size_t ulLen, uint32_t ulCrc);
// The plain one-table-step-per-byte form; UPDATE_Crc32Mpeg2 must equal it.
uint32_t UPDATE_Crc32Mpeg2Bytewise(const unsigned char *pucBuf, size_t ulLen, uint32_t ulCrc);

// CRC over the descriptor from offset 4096 to the end: 0, -2, -4 or -5.
// Both passes read with pread, one reader per core, and leave the file
// offset where their seek put it.
int UPDATE_CountFileCrc(int fd, uint32_t *pulCrc);
// 0 equal, -1 different or not computable, -3 package not opened.
int UPDATE_CheckCrc(uint32_t ulHeadCrc, const char *pszBinPath);

// Folds one chunk's SHA-256 into the 32-byte result.
void UPDATE_FoldSha256(const unsigned char *pucChunk, size_t ulLen, unsigned char *pucResult);
// The same for a chunk whose SHA-256 (32 bytes) is already there.
void UPDATE_FoldSha256Term(const unsigned char *pucSha, unsigned char *pucResult);

// Both passes in one read, quietly: the CRC of UPDATE_CountFileCrc and, with
// bDigest, the digest UPDATE_CheckDigSig compares (the signature block as
// zeros). bSpareCore: one reader fewer where there would be one on every
// core, so that what runs beside the passes keeps a core. 0, -2 or -5 (a
// read failed, or *pbStop was set).
int UPDATE_CountPasses(int fd, bool bDigest, bool bSpareCore, const std::atomic<bool> *pbStop, uint32_t *pulCrc,
                       unsigned char *pucDigest);
// The folded digest of the whole descriptor from offset 0: 0 or -1.
int UPDATE_CountSha256(int fd, unsigned char *pucResult);

// Public-key operation on the signature block with /.pub_key: the 32 signed
// bytes into pucDigSig (zero-padded). 0 or -1.
int rsa_decrypt(const unsigned char *pucSign, unsigned char *pucDigSig);
// Same with another key file (the package builder verifies with it).
int UPDATE_RsaDecryptWithKey(const char *pszKeyFile, const unsigned char *pucSign, unsigned char *pucDigSig);

// 0 when the package's folded digest equals DigSig, with the signature block
// counted as zeros in memory: the file is only read. Logs its steps.
int UPDATE_CheckDigSig(const char *pszBinPath, const unsigned char *pucDigSig);

// The same check without a log line (for tools that judge a package in
// place), with the same codes.
int UPDATE_CheckDigSigQuiet(const char *pszBinPath, const unsigned char *pucDigSig);

// Signing counterpart with "pri_key" of the current directory: 32 bytes in,
// k bytes (the modulus length) out. 0 or -1.
int rsa_encrypt(const unsigned char *pucInput, unsigned char *pucOutput);
// Same with another key file; *pulLen receives k when not null.
int UPDATE_RsaEncryptWithKey(const char *pszKeyFile, const unsigned char *pucInput, unsigned char *pucOutput,
                             uint32_t *pulLen);

// Standard CRC-32 with zlib's calling convention: 0 starts, the previous
// result continues.
uint32_t UPDATE_Crc32(uint32_t ulCrc, const unsigned char *pucBuf, size_t ulLen);
