// Sub-image encryption: the exact inverse of what the device's decryption
// hand-off does to an "ECI" package. Sample mode with the hand-off's stride,
// the key from the image identity; the program as one key sequence, which
// the device's four parts continue, over its whole 272-byte groups only.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <unistd.h>
#include <vector>

#include "crypt/aes_decrypt.h"
#include "flash/update_board.h"
#include "mkpkg.h"
#include "package/update_decrypt.h"

namespace {

void EncryptGroup(unsigned char *pucKey, mbedtls_aes_context *pstCtx, unsigned char *pucBase,
                  const uint64_t aullPos[AES_BLOCK_LEN])
{
    unsigned char aucBlock[AES_BLOCK_LEN];
    for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
        aucBlock[k] = pucBase[aullPos[k]];
    }
    AES_AdvanceKey(pucKey);
    mbedtls_aes_setkey_enc(pstCtx, pucKey, AES_WORK_KEY_LEN * 8);
    mbedtls_aes_crypt_ecb(pstCtx, MBEDTLS_AES_ENCRYPT, aucBlock, aucBlock);
    for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
        pucBase[aullPos[k]] = aucBlock[k];
    }
}

// Same group rules as the applet: complete when more than 15 strides remain,
// and not when its last sample would lie at or past the end of the package.
int EncryptRange(int fd, uint64_t ullFileSize, uint64_t ullStart, uint64_t ullLen, const unsigned char *pucRecord)
{
    uint64_t aullPos[AES_BLOCK_LEN];
    AES_SampleGroup(AES_HANDOFF_STRIDE, UINT64_MAX, aullPos);
    const uint64_t ullEnd = ullStart + ullLen;
    // The last sample may lie up to a stride past the range.
    uint64_t ullSpan = std::min<uint64_t>(ullLen + AES_HANDOFF_STRIDE, ullFileSize - ullStart);
    std::vector<unsigned char> buf(ullSpan);
    if (::pread(fd, buf.data(), buf.size(), static_cast<off_t>(ullStart)) != static_cast<ssize_t>(buf.size())) {
        MKPKG_Error("reading a sub-image to encrypt failed: %s", std::strerror(errno));
        return -1;
    }
    unsigned char aucKey[AES_WORK_KEY_LEN];
    AES_FoldKey(pucRecord, aucKey);
    mbedtls_aes_context stCtx;
    mbedtls_aes_init(&stCtx);
    for (uint64_t v = ullStart; v < ullEnd && ullEnd - v > (AES_BLOCK_LEN - 1) * AES_HANDOFF_STRIDE &&
                                v + aullPos[AES_BLOCK_LEN - 1] < ullFileSize;
         v += AES_GROUP_LEN) {
        EncryptGroup(aucKey, &stCtx, buf.data() + (v - ullStart), aullPos);
    }
    mbedtls_aes_free(&stCtx);
    mbedtls_platform_zeroize(aucKey, sizeof(aucKey));
    if (::pwrite(fd, buf.data(), buf.size(), static_cast<off_t>(ullStart)) != static_cast<ssize_t>(buf.size())) {
        MKPKG_Error("writing an encrypted sub-image failed: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

struct RANGE_S {
    int32_t lPos;
    uint64_t ullStart;
    uint64_t ullLen;
};

// A last sample past a range's end that is the first sample of the next
// range belongs to two jobs that the device runs at the same time: no order
// of decryption is certain, so no such package is built.
int CheckSharedSamples(const std::vector<RANGE_S> &ranges)
{
    for (const RANGE_S &a : ranges) {
        for (const RANGE_S &b : ranges) {
            if (&a != &b && b.ullLen > (AES_BLOCK_LEN - 1) * AES_HANDOFF_STRIDE &&
                UPDATE_SharesSample(static_cast<uint32_t>(a.ullStart), static_cast<uint32_t>(a.ullLen),
                                    static_cast<uint32_t>(b.ullStart), static_cast<uint32_t>(b.ullLen))) {
                MKPKG_Error("the last sample of sub-image %d is the first of sub-image %d, which the device "
                            "decrypts at the same time: build without --no-gap, or change a length",
                            static_cast<int>(a.lPos), static_cast<int>(b.lPos));
                return -1;
            }
        }
    }
    return 0;
}

} // namespace

bool MKPKG_IsEncrypted(int32_t lPos)
{
    const BOARD_PART_S *pstPart = g_pstBoardProfile->astPart;
    return lPos == pstPart[MTD_BOOTLOAD].lImageIndex || lPos == pstPart[MTD_KERNEL].lImageIndex ||
           lPos == pstPart[MTD_PROGRAM].lImageIndex;
}

int MKPKG_EncryptImages(int fd, uint64_t ullFileSize, const std::vector<UPDATE_FILE_STRUCT_S> &table,
                        const std::string &ident)
{
    unsigned char aucRecord[AES_KEY_RECORD_LEN];
    AES_BuildKeyRecord(ident.substr(0, AES_KEY_RECORD_LEN).c_str(), aucRecord);
    const int32_t lProgram = g_pstBoardProfile->astPart[MTD_PROGRAM].lImageIndex;
    std::vector<RANGE_S> ranges;
    for (size_t i = 0; i < table.size(); i++) {
        const UPDATE_FILE_STRUCT_S &e = table[i];
        auto lPos = static_cast<int32_t>(i);
        if (MKPKG_IsEncrypted(lPos) && e.ulFileLength != 0) {
            uint64_t ullLen = lPos == lProgram ? e.ulFileLength / AES_GROUP_LEN * AES_GROUP_LEN : e.ulFileLength;
            ranges.push_back({lPos, e.ulFileOffset, ullLen});
        }
    }
    int rc = CheckSharedSamples(ranges);
    for (size_t i = 0; i < ranges.size() && rc == 0; i++) {
        rc = EncryptRange(fd, ullFileSize, ranges[i].ullStart, ranges[i].ullLen, aucRecord);
    }
    mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
    return rc;
}

void MKPKG_NoteSharedSamples(nlohmann::json *pDoc)
{
    const nlohmann::json &entries = (*pDoc)["table"]["entries"];
    auto range = [](const nlohmann::json &e) {
        const uint32_t ulLen = e["length"];
        // The program's last partial group is never encrypted.
        return std::pair<uint32_t, uint32_t> {e["offset"], e["role"] == "program" ? ulLen / AES_GROUP_LEN * AES_GROUP_LEN
                                                                                  : ulLen};
    };
    for (const nlohmann::json &a : entries) {
        for (const nlohmann::json &b : entries) {
            if (&a == &b || !a["encrypted"].get<bool>() || !b["encrypted"].get<bool>()) {
                continue;
            }
            const auto [ulOffA, ulLenA] = range(a);
            const auto [ulOffB, ulLenB] = range(b);
            if (UPDATE_SharesSample(ulOffA, ulLenA, ulOffB, ulLenB)) {
                const int32_t lA = a["position"], lB = b["position"];
                const int32_t lFirst = std::min(lA, lB), lLast = std::max(lA, lB);
                (*pDoc)["warnings"].push_back(
                    "sub-images " + std::to_string(lA) + " and " + std::to_string(lB) +
                    " share an encrypted byte (the last sample of " + std::to_string(lA) +
                    "): a board decrypts it for " + std::to_string(lLast) + ", then for " + std::to_string(lFirst) +
                    ", which undoes encryption in table order only");
            }
        }
    }
}
