#include "package/update_integrity.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/sha256.h>
#include <unistd.h>

#include "package/update_fileio.h"
#include "package/update_package.h"
#include "package/update_rsa.h"
#include "base/update_log.h"
#include "base/update_raii.h"
#include "update_settings.h"

static_assert(sizeof(UPDATE_SETTING_DRBG_PERS_DECRYPT) - 1 == 11, "personalization strings are 11 bytes");
static_assert(sizeof(UPDATE_SETTING_DRBG_PERS_ENCRYPT) - 1 == 11, "personalization strings are 11 bytes");

namespace {

constexpr uint32_t MPEG2_POLY = 0x04C11DB7U;
constexpr uint32_t CRC32_POLY_REFLECTED = 0xEDB88320U;
constexpr size_t MPEG2_SLICES = 16;

using Mpeg2Tables = std::array<std::array<uint32_t, 256>, MPEG2_SLICES>;

// Table k maps a byte to its CRC contribution when k zero bytes follow it;
// table 0 is the standard table of the polynomial.
constexpr Mpeg2Tables MakeMpeg2Tables()
{
    Mpeg2Tables t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b << 24;
        for (int i = 0; i < 8; i++) {
            c = (c & 0x80000000U) != 0 ? (c << 1) ^ MPEG2_POLY : c << 1;
        }
        t[0][b] = c;
    }
    for (size_t k = 1; k < MPEG2_SLICES; k++) {
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t prev = t[k - 1][b];
            t[k][b] = (prev << 8) ^ t[0][prev >> 24];
        }
    }
    return t;
}

constexpr std::array<uint32_t, 256> MakeCrc32Table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t b = 0; b < 256; b++) {
        uint32_t c = b;
        for (int i = 0; i < 8; i++) {
            c = (c & 1U) != 0 ? (c >> 1) ^ CRC32_POLY_REFLECTED : c >> 1;
        }
        t[b] = c;
    }
    return t;
}

constexpr Mpeg2Tables g_astMpeg2 = MakeMpeg2Tables();
constexpr std::array<uint32_t, 256> g_aulCrc32 = MakeCrc32Table();

static_assert(g_astMpeg2[0][1] == MPEG2_POLY);
static_assert(g_aulCrc32[128] == CRC32_POLY_REFLECTED);

UPDATE_Block<unsigned char> AllocStreamBlock()
{
    return UPDATE_Block<unsigned char>(static_cast<unsigned char *>(std::calloc(1, UPDATE_STREAM_BLOCK)));
}

// Sets the key length from N; -1 when it does not fit the signature block.
int SetKeyLength(mbedtls_rsa_context *pstRsa)
{
    pstRsa->len = (mbedtls_mpi_bitlen(&pstRsa->N) + 7) / 8;
    return pstRsa->len > UPDATE_RSA_MAX_BYTES ? -1 : 0;
}

int ReadKeyNumbers(FILE *fp, mbedtls_mpi *const *ppstNums, size_t ulCount)
{
    for (size_t i = 0; i < ulCount; i++) {
        int ret = mbedtls_mpi_read_file(ppstNums[i], 16, fp);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

int RestoreSignBlock(int fd, const unsigned char *pucSaved)
{
    if (::lseek(fd, UPDATE_SIGN_OFFSET, SEEK_SET) != static_cast<off_t>(UPDATE_SIGN_OFFSET)) {
        UPDATE_LOGONLY("Failed to lseek\n");
        return -4;
    }
    if (UPDATE_WriteFull(fd, pucSaved, UPDATE_SIGN_SIZE) != 0) {
        UPDATE_LOGONLY("Failed to write TmpBuff data\n");
        return -6;
    }
    return 0;
}

} // namespace

uint32_t UPDATE_Crc32Mpeg2Bytewise(const unsigned char *pucBuf, size_t ulLen, uint32_t ulCrc)
{
    for (size_t i = 0; i < ulLen; i++) {
        ulCrc = g_astMpeg2[0][(pucBuf[i] ^ (ulCrc >> 24)) & 0xFFU] ^ (ulCrc << 8);
    }
    return ulCrc;
}

uint32_t UPDATE_Crc32Mpeg2(const unsigned char *pucBuf, size_t ulLen, uint32_t ulCrc)
{
    const auto &t = g_astMpeg2;
    const unsigned char *p = pucBuf;
    // Sixteen bytes per step: the same function as the byte step, one lookup
    // per byte but without the serial dependency between them.
    while (ulLen >= MPEG2_SLICES) {
        uint32_t w = ulCrc ^ ((static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
                              (static_cast<uint32_t>(p[2]) << 8) | p[3]);
        ulCrc = t[15][w >> 24] ^ t[14][(w >> 16) & 0xFFU] ^ t[13][(w >> 8) & 0xFFU] ^ t[12][w & 0xFFU] ^
                t[11][p[4]] ^ t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^
                t[4][p[11]] ^ t[3][p[12]] ^ t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += MPEG2_SLICES;
        ulLen -= MPEG2_SLICES;
    }
    return UPDATE_Crc32Mpeg2Bytewise(p, ulLen, ulCrc);
}

int UPDATE_CountFileCrc(int fd, uint32_t *pulCrc)
{
    UPDATE_Block<unsigned char> buf = AllocStreamBlock();
    if (!buf.Valid()) {
        UPDATE_PRINT("malloc head memery failed!\n");
        return -2;
    }
    if (::lseek(fd, UPDATE_PACKAGE_HEAD_SIZE, SEEK_SET) != static_cast<off_t>(UPDATE_PACKAGE_HEAD_SIZE)) {
        UPDATE_PRINT("lseek packet file failed!\n");
        return -4;
    }
    uint32_t ulCrc = 0xFFFFFFFFU;
    for (;;) {
        ssize_t n = ::read(fd, buf.Get(), UPDATE_STREAM_BLOCK);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            UPDATE_PRINT("read head file failed!\n");
            return -5;
        }
        if (n == 0) {
            break;
        }
        ulCrc = UPDATE_Crc32Mpeg2(buf.Get(), static_cast<size_t>(n), ulCrc);
    }
    *pulCrc = ulCrc;
    return 0;
}

int UPDATE_CheckCrc(uint32_t ulHeadCrc, const char *pszBinPath)
{
    UPDATE_Fd fd(::open(pszBinPath, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        UPDATE_LOGONLY("open file %s failed!\n", pszBinPath);
        return -3;
    }
    uint32_t ulFileCrc = 0;
    int ret = UPDATE_CountFileCrc(fd.Get(), &ulFileCrc);
    fd.Reset();
    if (ret != 0) {
        UPDATE_LOGONLY("Count crc failed!\n");
        return -1;
    }
    UPDATE_LOGONLY("Read head crc: %u, count file crc: %u.\n", ulHeadCrc, ulFileCrc);
    return ulHeadCrc == ulFileCrc ? 0 : -1;
}

void UPDATE_FoldSha256(const unsigned char *pucChunk, size_t ulLen, unsigned char *pucResult)
{
    unsigned char aucDigest[32];
    mbedtls_sha256_ret(pucChunk, ulLen, aucDigest, 0);
    for (size_t i = 0; i < sizeof(aucDigest); i++) {
        pucResult[i] ^= static_cast<unsigned char>((aucDigest[i] + UPDATE_SETTING_DIGEST_ADDEND) & 0xFF);
    }
}

int UPDATE_CountSha256(int fd, unsigned char *pucResult)
{
    std::memset(pucResult, UPDATE_SETTING_DIGEST_START_BYTE, UPDATE_DIGSIG_LEN);
    UPDATE_Block<unsigned char> buf = AllocStreamBlock();
    if (!buf.Valid()) {
        UPDATE_PRINT("malloc head memery failed!\n");
        return -1;
    }
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        UPDATE_PRINT("lseek packet file failed!\n");
        return -1;
    }
    for (;;) {
        ssize_t n = UPDATE_ReadFull(fd, buf.Get(), UPDATE_STREAM_BLOCK);
        if (n < 0) {
            UPDATE_PRINT("read head file failed!\n");
            return -1;
        }
        if (n == 0) {
            return 0;
        }
        UPDATE_FoldSha256(buf.Get(), static_cast<size_t>(n), pucResult);
    }
}

int UPDATE_RsaDecryptWithKey(const char *pszKeyFile, const unsigned char *pucSign, unsigned char *pucDigSig)
{
    UPDATE_RSA_SESSION_S s;
    int ret = s.Seed(UPDATE_SETTING_DRBG_PERS_DECRYPT);
    if (ret != 0) {
        UPDATE_PRINT("ctr_drbg_init failed, %d\n", ret);
        return -1;
    }
    UPDATE_File fp(std::fopen(pszKeyFile, "r"));
    if (!fp.Valid()) {
        UPDATE_PRINT("open %s failed!\n", "rsa_decrypt");
        return -1;
    }
    mbedtls_mpi *const apstNums[] = {&s.stRsa.N, &s.stRsa.E};
    ret = ReadKeyNumbers(fp.Get(), apstNums, 2);
    if (ret != 0) {
        UPDATE_PRINT("mpi_read_file failed, %d\n!\n", ret);
        return -1;
    }
    if (SetKeyLength(&s.stRsa) != 0) {
        return -1;
    }
    unsigned char aucPlain[UPDATE_DIGSIG_LEN] = {};
    size_t ulPlainLen = 0;
    ret = mbedtls_rsa_pkcs1_decrypt(&s.stRsa, mbedtls_ctr_drbg_random, &s.stDrbg, MBEDTLS_RSA_PUBLIC, &ulPlainLen,
                                    pucSign, aucPlain, sizeof(aucPlain));
    if (ret != 0) {
        UPDATE_PRINT("rsa_pkcs1_decrypt failed, %d\n", ret);
        return -1;
    }
    std::memset(pucDigSig, 0, UPDATE_DIGSIG_LEN);
    std::memcpy(pucDigSig, aucPlain, ulPlainLen);
    return 0;
}

int rsa_decrypt(const unsigned char *pucSign, unsigned char *pucDigSig)
{
    return UPDATE_RsaDecryptWithKey(UPDATE_PUB_KEY_FILE, pucSign, pucDigSig);
}

int UPDATE_RsaEncryptWithKey(const char *pszKeyFile, const unsigned char *pucInput, unsigned char *pucOutput,
                             uint32_t *pulLen)
{
    UPDATE_RSA_SESSION_S s;
    int ret = s.Seed(UPDATE_SETTING_DRBG_PERS_ENCRYPT);
    if (ret != 0) {
        UPDATE_PRINT("ctr_drbg_init returned failed, %d\n", ret);
        return -1;
    }
    UPDATE_File fp(std::fopen(pszKeyFile, "r"));
    if (!fp.Valid()) {
        UPDATE_PRINT("open %s failed!\n", "rsa_encrypt");
        return -1;
    }
    mbedtls_rsa_context &r = s.stRsa;
    mbedtls_mpi *const apstNums[] = {&r.N, &r.E, &r.D, &r.P, &r.Q, &r.DP, &r.DQ, &r.QP};
    ret = ReadKeyNumbers(fp.Get(), apstNums, 8);
    if (ret != 0) {
        UPDATE_PRINT("mpi_read_file failed, %d\n", ret);
        return -1;
    }
    if (SetKeyLength(&s.stRsa) != 0) {
        return -1;
    }
    ret = mbedtls_rsa_pkcs1_encrypt(&r, mbedtls_ctr_drbg_random, &s.stDrbg, MBEDTLS_RSA_PRIVATE, UPDATE_DIGSIG_LEN,
                                    pucInput, pucOutput);
    if (ret != 0) {
        UPDATE_PRINT("rsa_pkcs1_encrypt failed, %d\n", ret);
        return -1;
    }
    if (pulLen != nullptr) {
        *pulLen = static_cast<uint32_t>(r.len);
    }
    return 0;
}

int rsa_encrypt(const unsigned char *pucInput, unsigned char *pucOutput)
{
    return UPDATE_RsaEncryptWithKey(UPDATE_PRI_KEY_FILE, pucInput, pucOutput, nullptr);
}

int UPDATE_CheckDigSig(const char *pszBinPath, const unsigned char *pucDigSig)
{
    UPDATE_Fd fd(::open(pszBinPath, O_RDWR | O_CLOEXEC));
    if (!fd.Valid()) {
        UPDATE_LOGONLY("open packet file failed!\n");
        return -3;
    }
    UPDATE_Block<unsigned char> tmpBuff(static_cast<unsigned char *>(std::calloc(1, UPDATE_SIGN_SIZE)));
    if (!tmpBuff.Valid()) {
        UPDATE_LOGONLY("Failed to malloc TmpBuff memory\n");
        return -2;
    }
    if (::lseek(fd.Get(), UPDATE_SIGN_OFFSET, SEEK_SET) != static_cast<off_t>(UPDATE_SIGN_OFFSET)) {
        UPDATE_LOGONLY("Failed to lseek\n");
        return -4;
    }
    // A block cut short by the end of the file would grow the file when it is
    // written back: such a package is refused before anything is written.
    if (UPDATE_ReadFull(fd.Get(), tmpBuff.Get(), UPDATE_SIGN_SIZE) != static_cast<ssize_t>(UPDATE_SIGN_SIZE)) {
        UPDATE_LOGONLY("Failed to read TmpBuff data\n");
        return -5;
    }
    UPDATE_Block<unsigned char> clearPad(static_cast<unsigned char *>(std::calloc(1, UPDATE_SIGN_SIZE)));
    if (!clearPad.Valid()) {
        UPDATE_LOGONLY("Failed to malloc ClearPad memory\n");
        return -2;
    }
    if (::lseek(fd.Get(), UPDATE_SIGN_OFFSET, SEEK_SET) != static_cast<off_t>(UPDATE_SIGN_OFFSET)) {
        UPDATE_LOGONLY("Failed to lseek\n");
        return -4;
    }
    // From the first zero written on, every way out puts the block back.
    if (UPDATE_WriteFull(fd.Get(), clearPad.Get(), UPDATE_SIGN_SIZE) != 0) {
        UPDATE_LOGONLY("Failed to write ClearPad data\n");
        RestoreSignBlock(fd.Get(), tmpBuff.Get());
        return -6;
    }
    clearPad.Reset();
    UPDATE_LOGONLY("start check sha256!\n");
    unsigned char aucResult[UPDATE_DIGSIG_LEN];
    if (UPDATE_CountSha256(fd.Get(), aucResult) != 0) {
        UPDATE_LOGONLY("Count 256 failed!\n");
        RestoreSignBlock(fd.Get(), tmpBuff.Get());
        return -1;
    }
    int ret = RestoreSignBlock(fd.Get(), tmpBuff.Get());
    if (ret != 0) {
        return ret;
    }
    fd.Reset();
    if (std::memcmp(pucDigSig, aucResult, UPDATE_DIGSIG_LEN) != 0) {
        UPDATE_LOGONLY("Head DigSig is not equal to DigSigResult!\n");
        return -1;
    }
    UPDATE_LOGONLY("Head DigSig is equal to DigSigResult!\n");
    return 0;
}

uint32_t UPDATE_Crc32(uint32_t ulCrc, const unsigned char *pucBuf, size_t ulLen)
{
    if (pucBuf == nullptr) {
        return 0; // as zlib: a null buffer asks for the start value
    }
    ulCrc = ~ulCrc;
    for (size_t i = 0; i < ulLen; i++) {
        ulCrc = g_aulCrc32[(ulCrc ^ pucBuf[i]) & 0xFFU] ^ (ulCrc >> 8);
    }
    return ~ulCrc;
}
