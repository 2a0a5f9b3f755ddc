#include "crypt/aes_decrypt.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#if defined(__arm__)
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"
#include "package/update_fileio.h"
#include "update_settings.h"

namespace {

// Bytes read and decrypted at a time. A stride whose group does not fit is
// sampled byte by byte: such a range has few samples anyway.
constexpr uint64_t AES_WINDOW = 1U << 20;
constexpr int AES_ARG_COUNT = 13;

struct AES_CMD_PARA_S {
    char szFile[255];
    char szOffset[127];
    char szLength[127];
    char szSample[127];
    const char *pszKeyFile;
    char szKeyPos[127];
};

// The block cipher, by speed where the updater runs (every block has a key
// schedule of its own): OpenSSL's assembler routines on ARM, 1.5 times mbed
// TLS's speed there; mbed TLS elsewhere, which uses the AES instructions of
// x86-64 (4 times OpenSSL's plain routines).
#if defined(__arm__)
struct AES_CIPHER_S {
    AES_KEY stKey;
};
void CipherInit(AES_CIPHER_S *) {}
void CipherFree(AES_CIPHER_S *pstCipher)
{
    mbedtls_platform_zeroize(pstCipher, sizeof(*pstCipher));
}
void CipherDecryptBlock(AES_CIPHER_S *pstCipher, const unsigned char *pucKey, unsigned char *pucBlock)
{
    AES_set_decrypt_key(pucKey, AES_WORK_KEY_LEN * 8, &pstCipher->stKey);
    AES_decrypt(pucBlock, pucBlock, &pstCipher->stKey);
}
#else
struct AES_CIPHER_S {
    mbedtls_aes_context stCtx;
};
void CipherInit(AES_CIPHER_S *pstCipher)
{
    mbedtls_aes_init(&pstCipher->stCtx);
}
void CipherFree(AES_CIPHER_S *pstCipher)
{
    mbedtls_aes_free(&pstCipher->stCtx);
}
void CipherDecryptBlock(AES_CIPHER_S *pstCipher, const unsigned char *pucKey, unsigned char *pucBlock)
{
    mbedtls_aes_setkey_dec(&pstCipher->stCtx, pucKey, AES_WORK_KEY_LEN * 8);
    mbedtls_aes_crypt_ecb(&pstCipher->stCtx, MBEDTLS_AES_DECRYPT, pucBlock, pucBlock);
}
#endif

// One decryption run. The key copies are wiped when it ends, whichever way.
struct AES_JOB_S {
    AES_JOB_S() { CipherInit(&stCipher); }
    ~AES_JOB_S()
    {
        CipherFree(&stCipher);
        mbedtls_platform_zeroize(aucKey, sizeof(aucKey));
    }
    AES_JOB_S(const AES_JOB_S &) = delete;
    AES_JOB_S &operator=(const AES_JOB_S &) = delete;

    const char *pszFile = nullptr;
    int fd = -1;
    uint64_t ullStart = 0;    // s
    uint64_t ullEnd = 0;      // e = s + L
    uint64_t ullFileSize = 0; // no sample at or past it is read or written
    uint64_t ullStride = 0;   // S, 0 for block mode
    unsigned char aucKey[AES_WORK_KEY_LEN] = {};
    AES_CIPHER_S stCipher;
};

uint8_t RotateLeft(uint8_t v, unsigned n)
{
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

// Every block has a key of its own: the next in the sequence.
void DecryptBlock(AES_JOB_S *pstJob, unsigned char *pucBlock)
{
    AES_AdvanceKey(pstJob->aucKey);
    CipherDecryptBlock(&pstJob->stCipher, pstJob->aucKey, pucBlock);
}

ssize_t ReadAt(int fd, unsigned char *pBuf, size_t ulLen, uint64_t ullOff)
{
    if (::lseek(fd, static_cast<off_t>(ullOff), SEEK_SET) < 0) {
        return -1;
    }
    return UPDATE_ReadFull(fd, pBuf, ulLen);
}

// Bytes stored; less than ulLen only on a failed write.
size_t WriteAt(int fd, const unsigned char *pBuf, size_t ulLen, uint64_t ullOff)
{
    size_t done = 0;
    while (done < ulLen) {
        ssize_t n = ::pwrite(fd, pBuf + done, ulLen - done, static_cast<off_t>(ullOff + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    return done;
}

int ReadFailed(const AES_JOB_S &stJob)
{
    UPDATE_PRINT("read file %s failed! \n", stJob.pszFile);
    return -1;
}

int DecryptBlocks(AES_JOB_S *pstJob)
{
    UPDATE_Block<unsigned char> buf(static_cast<unsigned char *>(malloc(AES_WINDOW)));
    if (!buf.Valid()) {
        UPDATE_PRINT("malloc failed!\n");
        return -1;
    }
    uint64_t v = pstJob->ullStart;
    while (v + AES_BLOCK_LEN <= pstJob->ullEnd) {
        uint64_t want = std::min(AES_WINDOW, (pstJob->ullEnd - v) / AES_BLOCK_LEN * AES_BLOCK_LEN);
        ssize_t n = ReadAt(pstJob->fd, buf.Get(), want, v);
        if (n < 0) {
            return ReadFailed(*pstJob);
        }
        // A short block at the end of the file stays as it is.
        size_t len = static_cast<size_t>(n) / AES_BLOCK_LEN * AES_BLOCK_LEN;
        for (size_t i = 0; i < len; i += AES_BLOCK_LEN) {
            DecryptBlock(pstJob, buf.Get() + i);
        }
        size_t done = WriteAt(pstJob->fd, buf.Get(), len, v);
        if (done != len) {
            // The window is many blocks written at once; the count is that
            // of the block the write stopped in.
            UPDATE_PRINT("write file %s failed! ulWriteLen = %ld \n", pstJob->pszFile,
                         static_cast<long>(done % AES_BLOCK_LEN));
            return -1;
        }
        v += len;
        if (static_cast<uint64_t>(n) < want || len == 0) {
            break;
        }
    }
    return 0;
}

// A group is complete when more than 15 strides remain at its start and its
// last sample lies inside the file; the first incomplete one ends the range.
bool GroupComplete(const AES_JOB_S &stJob, uint64_t v, const uint64_t aullPos[AES_BLOCK_LEN])
{
    return v < stJob.ullEnd && stJob.ullEnd - v > (AES_BLOCK_LEN - 1) * stJob.ullStride &&
           v + aullPos[AES_BLOCK_LEN - 1] < stJob.ullFileSize;
}

int SampleWriteFailed(const AES_JOB_S &stJob, long lSamples)
{
    UPDATE_PRINT("write file %s failed! ulSampleWriteLen = %ld \n", stJob.pszFile, lSamples);
    return -1;
}

// Groups of a stride too wide for a window: each sample on its own.
int DecryptWideSamples(AES_JOB_S *pstJob, const uint64_t aullPos[AES_BLOCK_LEN])
{
    const uint64_t ullGroup = AES_BLOCK_LEN * pstJob->ullStride;
    for (uint64_t v = pstJob->ullStart; GroupComplete(*pstJob, v, aullPos); v += ullGroup) {
        unsigned char aucBlock[AES_BLOCK_LEN];
        for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
            ssize_t n = ReadAt(pstJob->fd, &aucBlock[k], 1, v + aullPos[k]);
            if (n != 1) {
                return n < 0 ? ReadFailed(*pstJob) : 0;
            }
        }
        DecryptBlock(pstJob, aucBlock);
        for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
            if (WriteAt(pstJob->fd, &aucBlock[k], 1, v + aullPos[k]) != 1) {
                return SampleWriteFailed(*pstJob, k);
            }
        }
    }
    return 0;
}

// Decrypts up to ulGroups groups of the window at v in place; returns how many.
uint64_t DecryptWindow(AES_JOB_S *pstJob, unsigned char *pucBuf, uint64_t v, uint64_t ulGroups,
                       const uint64_t aullPos[AES_BLOCK_LEN])
{
    const uint64_t ullGroup = AES_BLOCK_LEN * pstJob->ullStride;
    uint64_t g = 0;
    for (; g < ulGroups && GroupComplete(*pstJob, v + g * ullGroup, aullPos); g++) {
        unsigned char *pucBase = pucBuf + g * ullGroup;
        unsigned char aucBlock[AES_BLOCK_LEN];
        for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
            aucBlock[k] = pucBase[aullPos[k]];
        }
        DecryptBlock(pstJob, aucBlock);
        for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
            pucBase[aullPos[k]] = aucBlock[k];
        }
    }
    return g;
}

// Writes back the samples of the group at v and nothing between them;
// adjacent samples go out as one run.
int WriteGroupSamples(AES_JOB_S *pstJob, const unsigned char *pucBuf, uint64_t v,
                      const uint64_t aullPos[AES_BLOCK_LEN])
{
    for (uint32_t k = 0; k < AES_BLOCK_LEN;) {
        uint32_t n = 1;
        while (k + n < AES_BLOCK_LEN && aullPos[k + n] == aullPos[k] + n) {
            n++;
        }
        size_t done = WriteAt(pstJob->fd, pucBuf + aullPos[k], n, v + aullPos[k]);
        if (done != n) {
            return SampleWriteFailed(*pstJob, static_cast<long>(k + done));
        }
        k += n;
    }
    return 0;
}

// Samples of the group that a short write stopped in, written before it.
long SamplesWritten(uint64_t ullDone, uint64_t ullGroup, const uint64_t aullPos[AES_BLOCK_LEN])
{
    const uint64_t ullIn = ullDone % ullGroup;
    long lSamples = 0;
    for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
        lSamples += aullPos[k] < ullIn ? 1 : 0;
    }
    return lSamples;
}

// Writes back what the window at v decrypted. The first stride of a range
// may hold the last sample of the range before it, which another job
// decrypts at the same time: the range's first group writes its samples
// only. The rest goes out in one piece up to the range end (no other job
// has a byte there), and a last sample past the range end on its own.
int WriteWindow(AES_JOB_S *pstJob, const unsigned char *pucBuf, uint64_t v, uint64_t ulGroups,
                const uint64_t aullPos[AES_BLOCK_LEN])
{
    const uint64_t ullGroup = AES_BLOCK_LEN * pstJob->ullStride;
    uint64_t ullFrom = 0;
    if (v == pstJob->ullStart) {
        if (WriteGroupSamples(pstJob, pucBuf, v, aullPos) != 0) {
            return -1;
        }
        ullFrom = ullGroup;
    }
    uint64_t ullLast = (ulGroups - 1) * ullGroup + aullPos[AES_BLOCK_LEN - 1];
    uint64_t ullSpan = std::min(ullLast + 1, pstJob->ullEnd - v);
    if (ullFrom < ullSpan) {
        size_t done = WriteAt(pstJob->fd, pucBuf + ullFrom, ullSpan - ullFrom, v + ullFrom);
        if (done != ullSpan - ullFrom) {
            return SampleWriteFailed(*pstJob, SamplesWritten(ullFrom + done, ullGroup, aullPos));
        }
    }
    if (ullLast >= ullSpan && ullLast >= ullFrom &&
        WriteAt(pstJob->fd, pucBuf + ullLast, 1, v + ullLast) != 1) {
        return SampleWriteFailed(*pstJob, AES_BLOCK_LEN - 1);
    }
    return 0;
}

int DecryptSamples(AES_JOB_S *pstJob)
{
    uint64_t aullPos[AES_BLOCK_LEN];
    AES_SampleGroup(pstJob->ullStride, UINT64_MAX, aullPos); // every complete group alike
    const uint64_t ullGroup = AES_BLOCK_LEN * pstJob->ullStride;
    if (ullGroup > AES_WINDOW) {
        return DecryptWideSamples(pstJob, aullPos);
    }
    UPDATE_Block<unsigned char> buf(static_cast<unsigned char *>(malloc(AES_WINDOW)));
    if (!buf.Valid()) {
        UPDATE_PRINT("malloc failed!\n");
        return -1;
    }
    const uint64_t ulPerWindow = AES_WINDOW / ullGroup;
    for (uint64_t v = pstJob->ullStart; GroupComplete(*pstJob, v, aullPos);) {
        uint64_t want = std::min(ulPerWindow * ullGroup, pstJob->ullFileSize - v);
        ssize_t n = ReadAt(pstJob->fd, buf.Get(), want, v);
        if (n < 0) {
            return ReadFailed(*pstJob);
        }
        uint64_t ulGroups = std::min(ulPerWindow, (static_cast<uint64_t>(n) + ullGroup - 1) / ullGroup);
        // The file may have shrunk under us: only what was read counts.
        if (static_cast<uint64_t>(n) < want) {
            pstJob->ullFileSize = v + static_cast<uint64_t>(n);
        }
        uint64_t ulDone = DecryptWindow(pstJob, buf.Get(), v, ulGroups, aullPos);
        if (ulDone == 0) {
            break;
        }
        if (WriteWindow(pstJob, buf.Get(), v, ulDone, aullPos) != 0) {
            return -1;
        }
        v += ulDone * ullGroup;
        if (ulDone < ulGroups) {
            break;
        }
    }
    return 0;
}

int DecodePara(int argc, char **argv, AES_CMD_PARA_S *pstCmdPara)
{
    if (argc != AES_ARG_COUNT) {
        UPDATE_PRINT("DecodePara failed.\n");
        return -1;
    }
    // Every word is looked at, values included, so "-f -s" gives -f the
    // value "-s" and still reads a value for -s.
    for (int i = 1; i + 1 < argc; i++) {
        const char *pszWord = argv[i];
        const char *pszValue = argv[i + 1];
        if (strcmp(pszWord, "-f") == 0) {
            UPDATE_StrCopy(pstCmdPara->szFile, pszValue);
        } else if (strcmp(pszWord, "-s") == 0) {
            UPDATE_StrCopy(pstCmdPara->szOffset, pszValue);
        } else if (strcmp(pszWord, "-L") == 0) {
            UPDATE_StrCopy(pstCmdPara->szLength, pszValue);
        } else if (strcmp(pszWord, "-S") == 0) {
            UPDATE_StrCopy(pstCmdPara->szSample, pszValue);
        } else if (strcmp(pszWord, "-K") == 0) {
            pstCmdPara->pszKeyFile = pszValue;
        } else if (strcmp(pszWord, "-p") == 0) {
            UPDATE_StrCopy(pstCmdPara->szKeyPos, pszValue);
        }
    }
    return 0;
}

// A key file too short for the record would leave part of the key unset:
// refused before the data file is touched.
int ReadKey(const AES_CMD_PARA_S &stCmdPara, AES_JOB_S *pstJob)
{
    UPDATE_Fd key(::open(stCmdPara.pszKeyFile, O_RDWR | O_CLOEXEC));
    if (!key.Valid()) {
        UPDATE_PRINT("open file %s failed! \n", UPDATE_KEY_FILE);
        return -1;
    }
    int32_t lPos = AES_ParseNumber(stCmdPara.szKeyPos);
    unsigned char aucRecord[AES_KEY_RECORD_LEN] = {};
    ssize_t n = lPos < 0 ? -1 : ReadAt(key.Get(), aucRecord, sizeof(aucRecord), static_cast<uint64_t>(lPos));
    if (n != static_cast<ssize_t>(sizeof(aucRecord))) {
        mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
        UPDATE_PRINT("key file %s holds no %u-byte key record at %ld! \n", stCmdPara.pszKeyFile,
                     AES_KEY_RECORD_LEN, static_cast<long>(lPos));
        return -1;
    }
    AES_FoldKey(aucRecord, pstJob->aucKey);
    mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
    return 0;
}

int OpenData(const AES_CMD_PARA_S &stCmdPara, AES_JOB_S *pstJob, UPDATE_Fd *pFd, int64_t *pllLength)
{
    int32_t lStart = AES_ParseNumber(stCmdPara.szOffset);
    int32_t lLength = AES_ParseNumber(stCmdPara.szLength);
    int32_t lStride = AES_ParseNumber(stCmdPara.szSample);
    if (lStart < 0 || lLength < 0 || lStride < 0) {
        UPDATE_PRINT("DecodePara failed.\n");
        return -1;
    }
    pFd->Reset(::open(stCmdPara.szFile, O_RDWR | O_CLOEXEC));
    struct stat st {};
    if (!pFd->Valid() || ::fstat(pFd->Get(), &st) != 0) {
        UPDATE_PRINT("open file %s failed! \n", stCmdPara.szFile);
        return -1;
    }
    int64_t llLength = lLength;
    if (llLength == 0) {
        llLength = std::max<int64_t>(0, static_cast<int64_t>(st.st_size) - lStart);
    }
    pstJob->pszFile = stCmdPara.szFile;
    pstJob->fd = pFd->Get();
    pstJob->ullStart = static_cast<uint64_t>(lStart);
    pstJob->ullEnd = pstJob->ullStart + static_cast<uint64_t>(llLength);
    pstJob->ullFileSize = static_cast<uint64_t>(st.st_size);
    pstJob->ullStride = static_cast<uint64_t>(lStride);
    *pllLength = llLength;
    return 0;
}

int RunJob(const AES_CMD_PARA_S &stCmdPara)
{
    AES_JOB_S stJob;
    if (ReadKey(stCmdPara, &stJob) != 0) {
        return -1;
    }
    UPDATE_Fd data;
    int64_t llLength = 0;
    if (OpenData(stCmdPara, &stJob, &data, &llLength) != 0) {
        return -1;
    }
    int rc = stJob.ullStride == 0 ? DecryptBlocks(&stJob) : DecryptSamples(&stJob);
    if (rc != 0) {
        return -1;
    }
    UPDATE_PRINT("File %s dec completed. Total of %ld bytes were processed! \n", stCmdPara.szFile,
                 static_cast<long>(llLength));
    return 0;
}

} // namespace

void AES_BuildKeyRecord(const char *pszIdent, unsigned char aucRecord[AES_KEY_RECORD_LEN])
{
    memset(aucRecord, UPDATE_SETTING_KEY_FILL_BYTE, AES_KEY_RECORD_LEN);
    memcpy(aucRecord, pszIdent, strnlen(pszIdent, AES_KEY_RECORD_LEN));
}

void AES_FoldKey(const unsigned char aucRecord[AES_KEY_RECORD_LEN], unsigned char aucKey[AES_WORK_KEY_LEN])
{
    for (uint32_t i = 0; i < AES_WORK_KEY_LEN; i++) {
        aucKey[i] = aucRecord[i] ^ aucRecord[AES_KEY_RECORD_LEN - 1 - i];
    }
}

void AES_AdvanceKey(unsigned char aucKey[AES_WORK_KEY_LEN])
{
    uint8_t prev = aucKey[AES_WORK_KEY_LEN - 1];
    for (uint32_t i = 0; i < AES_WORK_KEY_LEN; i++) {
        aucKey[i] ^= RotateLeft(prev, 1);
        prev = aucKey[i];
    }
}

uint32_t AES_SampleGroup(uint64_t ullStride, uint64_t ullRemain, uint64_t aullPos[AES_BLOCK_LEN])
{
    uint8_t state = UPDATE_SETTING_SAMPLE_POS_START;
    uint64_t ullOffset = 0;
    uint32_t count = 0;
    while (count < AES_BLOCK_LEN) {
        aullPos[count] = count * ullStride + ullOffset;
        count++;
        if (ullStride * count >= ullRemain) {
            break;
        }
        state = RotateLeft(state, 3);
        ullOffset = state % ullStride;
    }
    return count;
}

int32_t AES_ParseNumber(const char *pszText)
{
    const char *p = pszText;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        p++;
    }
    bool bNeg = *p == '-';
    if (*p == '-' || *p == '+') {
        p++;
    }
    int64_t llValue = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        llValue = std::min<int64_t>(llValue * 10 + (*p - '0'), static_cast<int64_t>(INT32_MAX) + 1);
    }
    llValue = bNeg ? -llValue : llValue;
    return static_cast<int32_t>(std::clamp<int64_t>(llValue, INT32_MIN, INT32_MAX));
}

int AES_DecryptMain(int argc, char **argv)
{
    UPDATE_Block<AES_CMD_PARA_S> cmd(static_cast<AES_CMD_PARA_S *>(calloc(1, sizeof(AES_CMD_PARA_S))));
    if (!cmd.Valid()) {
        UPDATE_PRINT("malloc pstCmdPara failed.\n");
        return -1;
    }
    if (DecodePara(argc, argv, cmd.Get()) != 0) {
        return -1;
    }
    if (cmd.Get()->pszKeyFile == nullptr) {
        return -1;
    }
    return RunJob(*cmd.Get());
}

int AES_WriteKeyEntry(int fd, const char acName[AES_KEY_NAME_LEN],
                      const unsigned char aucRecord[AES_KEY_RECORD_LEN])
{
    unsigned char aucEntry[AES_KEY_ENTRY_LEN];
    memcpy(aucEntry, acName, AES_KEY_NAME_LEN);
    memcpy(aucEntry + AES_KEY_NAME_LEN, aucRecord, AES_KEY_RECORD_LEN);
    size_t done = 0;
    while (done < sizeof(aucEntry)) {
        ssize_t n = ::write(fd, aucEntry + done, sizeof(aucEntry) - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    mbedtls_platform_zeroize(aucEntry, sizeof(aucEntry));
    if (done != sizeof(aucEntry)) {
        UPDATE_PRINT("write file %s failed! ulWriteLen = %ld \n", UPDATE_KEY_FILE, static_cast<long>(done));
        return -1;
    }
    return 0;
}

int UPDATE_WritePartKeys(int fd, const unsigned char aucBase[AES_KEY_RECORD_LEN],
                         const UPDATE_FILE_STRUCT_S astParts[AES_PART_NUM])
{
    unsigned char aucRecord[AES_KEY_RECORD_LEN];
    unsigned char aucKey[AES_WORK_KEY_LEN];
    memcpy(aucRecord, aucBase, sizeof(aucRecord));
    AES_FoldKey(aucRecord, aucKey);
    int rc = 0;
    for (uint32_t n = 0; n < AES_PART_NUM && rc == 0; n++) {
        char szName[AES_KEY_NAME_LEN] = {};
        char szImage[UPDATE_FILE_NAME_SIZE] = {};
        memcpy(szImage, astParts[n].szFileName, strnlen(astParts[n].szFileName, sizeof(szImage) - 1));
        UPDATE_StrFormat(szName, sizeof(szName), "%s-part%d", szImage, static_cast<int>(n));
        rc = AES_WriteKeyEntry(fd, szName, aucRecord);
        for (uint32_t g = 0; g < astParts[n].ulFileLength / AES_GROUP_LEN; g++) {
            AES_AdvanceKey(aucKey);
        }
        memset(aucRecord, 0, sizeof(aucRecord));
        memcpy(aucRecord, aucKey, sizeof(aucKey));
    }
    mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
    mbedtls_platform_zeroize(aucKey, sizeof(aucKey));
    return rc;
}
