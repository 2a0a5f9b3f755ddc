#include "package/update_integrity.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
// OpenSSL's own SHA-256 routines (assembler with NEON on ARMv7, SHA
// extensions on x86-64), not its one-shot SHA256(): that one goes through
// the provider machinery, which a static board executable would carry whole.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <sched.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "package/update_ahead.h"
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

// Page-aligned: reads into a block that starts inside a page cost the kernel
// several times as much as aligned ones.
UPDATE_Block<unsigned char> AllocStreamBlock()
{
    void *p = nullptr;
    if (::posix_memalign(&p, 4096, UPDATE_STREAM_BLOCK) != 0) {
        return UPDATE_Block<unsigned char>();
    }
    std::memset(p, 0, UPDATE_STREAM_BLOCK);
    return UPDATE_Block<unsigned char>(static_cast<unsigned char *>(p));
}

// a * b modulo the MPEG-2 polynomial.
uint32_t Mpeg2MulMod(uint32_t a, uint32_t b)
{
    uint32_t r = 0;
    for (int i = 31; i >= 0; i--) {
        r = (r & 0x80000000U) != 0 ? (r << 1) ^ MPEG2_POLY : r << 1;
        if (((b >> i) & 1U) != 0) {
            r ^= a;
        }
    }
    return r;
}

// What a register holding ulCrc becomes after ullBytes zero bytes: ulCrc
// times x^(8 * ullBytes), by squaring.
uint32_t Mpeg2ShiftZeros(uint32_t ulCrc, uint64_t ullBytes)
{
    uint32_t ulPow = 0x100U; // x^8
    for (; ullBytes != 0; ullBytes >>= 1) {
        if ((ullBytes & 1U) != 0) {
            ulCrc = Mpeg2MulMod(ulCrc, ulPow);
        }
        ulPow = Mpeg2MulMod(ulPow, ulPow);
    }
    return ulCrc;
}

constexpr size_t MAX_READERS = 4;

size_t CoreCount(void)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof(set), &set) == 0 ? static_cast<size_t>(CPU_COUNT(&set)) : 1;
}

// One reader per core the process may run on (each holds one stream block),
// no more than there are chunks to read.
size_t ReaderCount(int fd, off_t lStart)
{
    const size_t ulCores = CoreCount();
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= lStart) {
        return 1;
    }
    size_t ulChunks = static_cast<size_t>((st.st_size - lStart + UPDATE_STREAM_BLOCK - 1) / UPDATE_STREAM_BLOCK);
    return std::clamp<size_t>(std::min(ulCores, ulChunks), 1, MAX_READERS);
}

// The chunks of UPDATE_STREAM_BLOCK bytes from lStart to the end of the file,
// shared out among the readers: reader r takes chunks r, r + n, r + 2n...
// Each is passed to fn(reader, chunk index, bytes, length) on its reader's
// thread. 0, -2 (no memory) or -5 (read failed).
template <typename Fn>
int ForEachChunk(int fd, off_t lStart, size_t ulReaders, Fn fn, const std::atomic<bool> *pbStop = nullptr)
{
    std::vector<int> rets(ulReaders, 0);
    auto reader = [&](size_t r) {
        UPDATE_Block<unsigned char> buf = AllocStreamBlock();
        if (!buf.Valid()) {
            rets[r] = -2;
            return;
        }
        for (size_t k = r;; k += ulReaders) {
            if (pbStop != nullptr && pbStop->load(std::memory_order_relaxed)) {
                rets[r] = -5;
                return;
            }
            off_t lOff = lStart + static_cast<off_t>(k) * static_cast<off_t>(UPDATE_STREAM_BLOCK);
            ssize_t n = UPDATE_PreadFull(fd, buf.Get(), UPDATE_STREAM_BLOCK, lOff);
            if (n < 0) {
                rets[r] = -5;
                return;
            }
            if (n > 0) {
                fn(r, k, buf.Get(), static_cast<size_t>(n));
            }
            if (n < static_cast<ssize_t>(UPDATE_STREAM_BLOCK)) {
                return;
            }
        }
    };
    // A reader whose thread cannot start runs here, after reader 0: slower,
    // the same result.
    std::vector<std::thread> threads;
    std::vector<size_t> here = {0};
    for (size_t r = 1; r < ulReaders; r++) {
        try {
            threads.emplace_back(reader, r);
        } catch (const std::system_error &) {
            here.push_back(r);
        }
    }
    for (size_t r : here) {
        reader(r);
    }
    for (std::thread &t : threads) {
        t.join();
    }
    // No memory is told first, as in a single pass, which takes its block
    // before it reads.
    if (std::find(rets.begin(), rets.end(), -2) != rets.end()) {
        return -2;
    }
    return std::find(rets.begin(), rets.end(), -5) != rets.end() ? -5 : 0;
}

int ReportPassFailure(int ret)
{
    if (ret == -2) {
        UPDATE_PRINT("malloc head memery failed!\n");
    } else if (ret == -5) {
        UPDATE_PRINT("read head file failed!\n");
    }
    return ret;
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

} // namespace

uint32_t UPDATE_Crc32Mpeg2Bytewise(const unsigned char *pucBuf, size_t ulLen, uint32_t ulCrc)
{
    for (size_t i = 0; i < ulLen; i++) {
        ulCrc = g_astMpeg2[0][(pucBuf[i] ^ (ulCrc >> 24)) & 0xFFU] ^ (ulCrc << 8);
    }
    return ulCrc;
}

#if defined(__x86_64__)
namespace {

// x^k modulo the MPEG-2 polynomial, as its 32 low coefficients.
constexpr int64_t Mpeg2XPow(int k)
{
    uint32_t r = 1;
    for (int i = 0; i < k; i++) {
        r = (r & 0x80000000U) != 0 ? (r << 1) ^ MPEG2_POLY : r << 1;
    }
    return r;
}

// 128 bits of the message as a polynomial: bit i is the coefficient of x^i,
// the first byte's top bit the highest.
__attribute__((target("pclmul,ssse3"))) inline __m128i LoadMsbFirst(const unsigned char *p)
{
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p)), rev);
}

// v times x^n, reduced to a congruent polynomial of 95 bits: for
// v = H x^64 + L that is H (x^(n+64) mod P) + L (x^n mod P), the two
// remainders being k's high and low halves.
__attribute__((target("pclmul,ssse3"))) inline __m128i Fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x11), _mm_clmulepi64_si128(x, k, 0x00));
}

// The CRC of whole 16-byte blocks by carry-less folding: four lanes 512 bits
// apart, then one, always congruent to the message modulo P; the last 128
// bits go through the table, which multiplies by x^32 and reduces.
__attribute__((target("pclmul,ssse3"))) uint32_t Crc32Mpeg2Clmul(const unsigned char *p, size_t ulBlocks,
                                                                  uint32_t ulCrc)
{
    constexpr int64_t X576 = Mpeg2XPow(576), X512 = Mpeg2XPow(512), X192 = Mpeg2XPow(192), X128 = Mpeg2XPow(128);
    const __m128i k512 = _mm_set_epi64x(X576, X512);
    const __m128i k128 = _mm_set_epi64x(X192, X128);
    // The running CRC joins the message's first 32 bits.
    __m128i x0 = _mm_xor_si128(LoadMsbFirst(p), _mm_set_epi32(static_cast<int>(ulCrc), 0, 0, 0));
    p += 16;
    ulBlocks--;
    if (ulBlocks >= 7) {
        __m128i x1 = LoadMsbFirst(p);
        __m128i x2 = LoadMsbFirst(p + 16);
        __m128i x3 = LoadMsbFirst(p + 32);
        p += 48;
        ulBlocks -= 3;
        while (ulBlocks >= 4) {
            x0 = _mm_xor_si128(Fold(x0, k512), LoadMsbFirst(p));
            x1 = _mm_xor_si128(Fold(x1, k512), LoadMsbFirst(p + 16));
            x2 = _mm_xor_si128(Fold(x2, k512), LoadMsbFirst(p + 32));
            x3 = _mm_xor_si128(Fold(x3, k512), LoadMsbFirst(p + 48));
            p += 64;
            ulBlocks -= 4;
        }
        x0 = _mm_xor_si128(Fold(x0, k128), x1);
        x0 = _mm_xor_si128(Fold(x0, k128), x2);
        x0 = _mm_xor_si128(Fold(x0, k128), x3);
    }
    for (; ulBlocks > 0; ulBlocks--, p += 16) {
        x0 = _mm_xor_si128(Fold(x0, k128), LoadMsbFirst(p));
    }
    alignas(16) unsigned char aucLast[16];
    const __m128i rev = _mm_setr_epi8(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
    _mm_store_si128(reinterpret_cast<__m128i *>(aucLast), _mm_shuffle_epi8(x0, rev));
    return UPDATE_Crc32Mpeg2Bytewise(aucLast, sizeof(aucLast), 0);
}

// Runs before main: the CPU model is not yet read then.
const bool g_bClmul = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
}();

} // namespace
#endif

uint32_t UPDATE_Crc32Mpeg2(const unsigned char *pucBuf, size_t ulLen, uint32_t ulCrc)
{
#if defined(__x86_64__)
    if (g_bClmul && ulLen >= 64) {
        ulCrc = Crc32Mpeg2Clmul(pucBuf, ulLen / 16, ulCrc);
        return UPDATE_Crc32Mpeg2Bytewise(pucBuf + (ulLen & ~size_t{15}), ulLen & 15, ulCrc);
    }
#endif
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
    const off_t lStart = UPDATE_PACKAGE_HEAD_SIZE;
    if (::lseek(fd, lStart, SEEK_SET) != lStart) {
        UPDATE_PRINT("lseek packet file failed!\n");
        return -4;
    }
    // Each chunk's CRC from a zero register; chained in file order below.
    struct PART_S {
        uint32_t ulCrc;
        uint32_t ulLen;
    };
    std::vector<std::vector<std::pair<size_t, PART_S>>> parts(ReaderCount(fd, lStart));
    int ret = ForEachChunk(fd, lStart, parts.size(), [&](size_t r, size_t k, const unsigned char *p, size_t n) {
        parts[r].push_back({k, {UPDATE_Crc32Mpeg2(p, n, 0), static_cast<uint32_t>(n)}});
    });
    if (ret != 0) {
        return ReportPassFailure(ret);
    }
    // The reader of chunk k is k modulo the reader count, and each reader's
    // list is in chunk order.
    uint32_t ulCrc = 0xFFFFFFFFU;
    std::vector<size_t> next(parts.size(), 0);
    for (size_t k = 0;; k++) {
        std::vector<std::pair<size_t, PART_S>> &list = parts[k % parts.size()];
        size_t &i = next[k % parts.size()];
        if (i == list.size()) {
            break;
        }
        ulCrc = Mpeg2ShiftZeros(ulCrc, list[i].second.ulLen) ^ list[i].second.ulCrc;
        i++;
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
    int ret = UPDATE_KnownCrc(fd.Get(), &ulFileCrc) ? 0 : UPDATE_CountFileCrc(fd.Get(), &ulFileCrc);
    fd.Reset();
    if (ret != 0) {
        UPDATE_LOGONLY("Count crc failed!\n");
        return -1;
    }
    UPDATE_LOGONLY("Read head crc: %u, count file crc: %u.\n", ulHeadCrc, ulFileCrc);
    return ulHeadCrc == ulFileCrc ? 0 : -1;
}

void UPDATE_FoldSha256Term(const unsigned char *pucSha, unsigned char *pucResult)
{
    for (size_t i = 0; i < UPDATE_DIGSIG_LEN; i++) {
        pucResult[i] ^= static_cast<unsigned char>((pucSha[i] + UPDATE_SETTING_DIGEST_ADDEND) & 0xFF);
    }
}

void UPDATE_FoldSha256(const unsigned char *pucChunk, size_t ulLen, unsigned char *pucResult)
{
    unsigned char aucDigest[SHA256_DIGEST_LENGTH];
    SHA256_CTX stCtx;
    SHA256_Init(&stCtx);
    SHA256_Update(&stCtx, pucChunk, ulLen);
    SHA256_Final(aucDigest, &stCtx);
    UPDATE_FoldSha256Term(aucDigest, pucResult);
}

namespace {

// bZeroSign: the signature block counted as zeros in memory, the file left
// as it is.
int CountSha256(int fd, unsigned char *pucResult, bool bZeroSign)
{
    std::memset(pucResult, UPDATE_SETTING_DIGEST_START_BYTE, UPDATE_DIGSIG_LEN);
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        UPDATE_PRINT("lseek packet file failed!\n");
        return -1;
    }
    // The fold is an XOR of the chunks' terms: each reader folds its own
    // chunks from zero and the partial results are XORed together.
    using Fold = std::array<unsigned char, UPDATE_DIGSIG_LEN>;
    std::vector<Fold> folds(ReaderCount(fd, 0), Fold{});
    int ret = ForEachChunk(fd, 0, folds.size(), [&](size_t r, size_t k, const unsigned char *p, size_t n) {
        if (!bZeroSign || k != 0 || n <= UPDATE_SIGN_OFFSET) {
            UPDATE_FoldSha256(p, n, folds[r].data());
            return;
        }
        std::vector<unsigned char> first(p, p + n);
        std::memset(&first[UPDATE_SIGN_OFFSET], 0, std::min<size_t>(n - UPDATE_SIGN_OFFSET, UPDATE_SIGN_SIZE));
        UPDATE_FoldSha256(first.data(), n, folds[r].data());
    });
    if (ret != 0) {
        ReportPassFailure(ret);
        return -1;
    }
    for (const Fold &f : folds) {
        for (size_t i = 0; i < f.size(); i++) {
            pucResult[i] ^= f[i];
        }
    }
    return 0;
}

} // namespace

int UPDATE_CountPasses(int fd, bool bDigest, bool bSpareCore, const std::atomic<bool> *pbStop, uint32_t *pulCrc,
                       unsigned char *pucDigest)
{
    // Per reader: its chunks' CRC parts in chunk order, and its fold.
    struct READER_S {
        std::vector<std::pair<uint32_t, uint32_t>> crcs; // CRC from a zero register, length
        std::array<unsigned char, UPDATE_DIGSIG_LEN> fold;
    };
    size_t ulReaders = ReaderCount(fd, 0);
    if (bSpareCore && ulReaders > 1 && ulReaders == CoreCount()) {
        ulReaders--;
    }
    std::vector<READER_S> readers(ulReaders, READER_S{{}, {}});
    int ret = ForEachChunk(
        fd, 0, readers.size(),
        [&](size_t r, size_t k, const unsigned char *p, size_t n) {
            const size_t ulSkip = k == 0 ? std::min<size_t>(n, UPDATE_PACKAGE_HEAD_SIZE) : 0;
            readers[r].crcs.emplace_back(UPDATE_Crc32Mpeg2(p + ulSkip, n - ulSkip, 0),
                                         static_cast<uint32_t>(n - ulSkip));
            if (!bDigest) {
                return;
            }
            if (k != 0 || n <= UPDATE_SIGN_OFFSET) {
                UPDATE_FoldSha256(p, n, readers[r].fold.data());
                return;
            }
            std::vector<unsigned char> first(p, p + n);
            std::memset(&first[UPDATE_SIGN_OFFSET], 0, std::min<size_t>(n - UPDATE_SIGN_OFFSET, UPDATE_SIGN_SIZE));
            UPDATE_FoldSha256(first.data(), n, readers[r].fold.data());
        },
        pbStop);
    if (ret != 0) {
        return ret;
    }
    uint32_t ulCrc = 0xFFFFFFFFU;
    std::vector<size_t> next(readers.size(), 0);
    for (size_t k = 0;; k++) {
        READER_S &rd = readers[k % readers.size()];
        size_t &i = next[k % readers.size()];
        if (i == rd.crcs.size()) {
            break;
        }
        ulCrc = Mpeg2ShiftZeros(ulCrc, rd.crcs[i].second) ^ rd.crcs[i].first;
        i++;
    }
    *pulCrc = ulCrc;
    if (bDigest) {
        std::memset(pucDigest, UPDATE_SETTING_DIGEST_START_BYTE, UPDATE_DIGSIG_LEN);
        for (const READER_S &rd : readers) {
            for (size_t i = 0; i < UPDATE_DIGSIG_LEN; i++) {
                pucDigest[i] ^= rd.fold[i];
            }
        }
    }
    return 0;
}

int UPDATE_CountSha256(int fd, unsigned char *pucResult)
{
    return CountSha256(fd, pucResult, false);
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

namespace {

// The signature block counts as zeros in the digest; it is zeroed in the
// memory that reads it, not in the file: a package on a read-only medium is
// checked as well, and a cut power leaves no package without its signature.
// bLog: the board's check logs its steps, a tool's check says nothing.
int CheckDigSig(const char *pszBinPath, const unsigned char *pucDigSig, bool bLog)
{
    UPDATE_Fd fd(::open(pszBinPath, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        if (bLog) {
            UPDATE_LOGONLY("open packet file failed!\n");
        }
        return -3;
    }
    UPDATE_Block<unsigned char> tmpBuff(static_cast<unsigned char *>(std::calloc(1, UPDATE_SIGN_SIZE)));
    if (!tmpBuff.Valid()) {
        if (bLog) {
            UPDATE_LOGONLY("Failed to malloc TmpBuff memory\n");
        }
        return -2;
    }
    if (::lseek(fd.Get(), UPDATE_SIGN_OFFSET, SEEK_SET) != static_cast<off_t>(UPDATE_SIGN_OFFSET)) {
        if (bLog) {
            UPDATE_LOGONLY("Failed to lseek\n");
        }
        return -4;
    }
    // A package that ends inside its signature block has no signature.
    if (UPDATE_ReadFull(fd.Get(), tmpBuff.Get(), UPDATE_SIGN_SIZE) != static_cast<ssize_t>(UPDATE_SIGN_SIZE)) {
        if (bLog) {
            UPDATE_LOGONLY("Failed to read TmpBuff data\n");
        }
        return -5;
    }
    tmpBuff.Reset();
    if (bLog) {
        UPDATE_LOGONLY("start check sha256!\n");
    }
    unsigned char aucResult[UPDATE_DIGSIG_LEN];
    if (!UPDATE_KnownDigest(fd.Get(), aucResult) && CountSha256(fd.Get(), aucResult, true) != 0) {
        if (bLog) {
            UPDATE_LOGONLY("Count 256 failed!\n");
        }
        return -1;
    }
    fd.Reset();
    if (std::memcmp(pucDigSig, aucResult, UPDATE_DIGSIG_LEN) != 0) {
        if (bLog) {
            UPDATE_LOGONLY("Head DigSig is not equal to DigSigResult!\n");
        }
        return -1;
    }
    if (bLog) {
        UPDATE_LOGONLY("Head DigSig is equal to DigSigResult!\n");
    }
    return 0;
}

} // namespace

int UPDATE_CheckDigSig(const char *pszBinPath, const unsigned char *pucDigSig)
{
    return CheckDigSig(pszBinPath, pucDigSig, true);
}

int UPDATE_CheckDigSigQuiet(const char *pszBinPath, const unsigned char *pucDigSig)
{
    return CheckDigSig(pszBinPath, pucDigSig, false);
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
