// The package: head, compatible-board list, sub-image table, CRC and
// signature block, read from a file holding the input. /.pub_key is the
// seeds' public key when the input's length is even, else missing.
#include <fstream>
#include <iterator>

#include "fuzz_support.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "update/update_cmdline.h"
#include "version/update_decision.h"

namespace {

// Read once at start-up and served again for each input of even length.
std::string g_pubKey;

// Field texts are bounded, and each is the head's piece at its place.
void CheckHead(const char *pszHead)
{
    UPDATE_HEAD_FIELDS_S stFields;
    // Filled with a non-zero byte, so that a field the split leaves without a terminator fails
    // below instead of passing on a leftover zero.
    memset(&stFields, 'x', sizeof(stFields));
    UPDATE_SplitHead(pszHead, &stFields);
    fuzz::CheckTerminated(stFields.szInnerVer, "field 1");
    fuzz::CheckTerminated(stFields.szField2, "field 2");
    fuzz::CheckTerminated(stFields.szPubVer, "field 3");
    fuzz::CheckTerminated(stFields.szCrc, "field 4");
    fuzz::CheckTerminated(stFields.szSuffix, "field 5");
    fuzz::CheckTerminated(stFields.szEncryptFlag, "field 6");
    std::string_view head(pszHead, strnlen(pszHead, UPDATE_HEAD_TEXT_SIZE));
    if (!head.starts_with(stFields.szInnerVer)) {
        fuzz::Fail("field 1 is not where the head starts");
    }
    // The cast keeps the low 32 bits: a field 4 of 4294967297 must give 1.
    if (stFields.ulCrc != static_cast<uint32_t>(strtoull(stFields.szCrc, nullptr, 10))) {
        fuzz::Fail("CRC is not field 4's number modulo 2^32");
    }
}

// Only the separators become terminators, and nothing past the block.
void CheckCompat(const char *pszCompat)
{
    // The board check cuts the list in place, so it works on a copy and pszCompat stays as the
    // text to compare with.
    std::vector<char> list(pszCompat, pszCompat + UPDATE_COMPAT_SIZE);
    int ret = UPDATE_CheckBoardCompat(list.data(), "NVR-B9");
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_CheckBoardCompat");
    fuzz::CheckSplitOnly(pszCompat, list.data(), UPDATE_COMPAT_SIZE);
}

void CheckTable(const char *pszPath, const uint8_t *pData, size_t ulSize)
{
    // A count no reader set: if the table is refused and the count is not reset to 0, the check
    // below sees it.
    g_ulSubImageNum = 12345;
    UPDATE_FILE_STRUCT_S *pstTable = UPDATE_GetFileStruct(pszPath);
    const uint32_t ulNum = g_ulSubImageNum;
    if (pstTable == nullptr) {
        if (ulNum != 0) {
            fuzz::Fail("no table, but a sub-image count");
        }
        return;
    }
    if (ulNum == 0 || ulNum > UPDATE_FILE_STRUCT_MAX) {
        fuzz::Fail("table with a count the head cannot hold");
    }
    for (uint32_t i = 0; i < ulNum; ++i) {
        fuzz::CheckTerminated(pstTable[i].szFileName, "sub-image name");
        // What the file holds there, or zeros where it ends first.
        UPDATE_FILE_STRUCT_S stOnDisk{};
        const size_t ulAt = UPDATE_FILE_STRUCT_OFFSET + i * sizeof(UPDATE_FILE_STRUCT_S);
        // An entry that starts past the end stays all zeros; one cut short takes only the bytes
        // present, so with 10 bytes left 10 are copied and the rest stay zero.
        if (ulAt < ulSize) {
            memcpy(&stOnDisk, pData + ulAt, std::min(sizeof(stOnDisk), ulSize - ulAt));
        }
        // The 16 bytes from ulFileLength on are compared as they lie. The name's last byte is left
        // out, because the table must hold a terminator within the array even where the file's
        // name fills it.
        if (memcmp(&stOnDisk.ulFileLength, &pstTable[i].ulFileLength, 16) != 0 ||
            memcmp(stOnDisk.szFileName, pstTable[i].szFileName, UPDATE_FILE_NAME_SIZE - 1) != 0) {
            fuzz::Fail("table entry differs from the file");
        }
    }
    // Starts below zero and runs one past the largest index a full table has. With 3 entries,
    // positions 0 to 2 must give an entry, and -1 and 3 onwards null.
    for (int32_t lPos = -1; lPos <= static_cast<int32_t>(UPDATE_FILE_STRUCT_MAX); ++lPos) {
        const bool bInside = lPos >= 0 && static_cast<uint32_t>(lPos) < ulNum;
        if ((UPDATE_GetFileEntry(pstTable, ulNum, lPos) != nullptr) != bInside) {
            fuzz::Fail("entry lookup past the count, or absent inside it");
        }
    }
    // The table is the caller's to release; the null return above has nothing to free.
    free(pstTable);
}

// The package CRC against the plain byte-at-a-time form over the same bytes.
void CheckCrc(const char *pszPath, const char *pszHead, const uint8_t *pData, size_t ulSize)
{
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_SplitHead(pszHead, &stFields);
    uint32_t ulExpect = 0xFFFFFFFFU;
    // Without this test the subtraction would wrap for a file shorter than the head. With no bytes
    // after the head the expected CRC stays at its start value.
    if (ulSize > UPDATE_PACKAGE_HEAD_SIZE) {
        ulExpect = UPDATE_Crc32Mpeg2Bytewise(pData + UPDATE_PACKAGE_HEAD_SIZE, ulSize - UPDATE_PACKAGE_HEAD_SIZE,
                                             ulExpect);
    }
    int ret = UPDATE_CheckCrc(stFields.ulCrc, pszPath);
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_CheckCrc");
    // Checked both ways: a matching CRC must be accepted and a differing one refused.
    if ((ret == 0) != (stFields.ulCrc == ulExpect)) {
        fuzz::Fail("package CRC disagrees with the plain CRC");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Init();
    std::ifstream in(FUZZ_PUB_KEY_FILE);
    g_pubKey.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened also leaves the string empty, so this one test covers both
    // cases.
    if (g_pubKey.empty()) {
        fuzz::Fail("cannot read the seeds' public key", FUZZ_PUB_KEY_FILE);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    // Served paths outlast one input, so both branches must set the key file; otherwise the state
    // of the previous input would carry over.
    if (ulSize % 2 == 0) {
        fuzz::Serve(UPDATE_PUB_KEY_FILE, g_pubKey);
    } else {
        fuzz::Hide(UPDATE_PUB_KEY_FILE);
    }
    const std::string_view input(reinterpret_cast<const char *>(pData), ulSize);
    fuzz::MemFile pkg("Program.bin", input);
    // What the worker's zeroed record holds, one guard byte past each text.
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1] = {};
    std::vector<char> compat(UPDATE_COMPAT_SIZE, '\0');
    unsigned char aucDigSig[UPDATE_DIGSIG_SIZE] = {};
    // Guard byte just past the digest; it must still hold this value after the head is read.
    aucDigSig[UPDATE_DIGSIG_LEN] = 0xA5;
    char szSource[UPDATE_PARA_TEXT_SIZE] = {};
    int ret = UPDATE_GetImageHead(UPDATE_TRANS_LOCAL, "", "", "", szSource, "", pkg.path.c_str(), szHead, compat.data(),
                                  aucDigSig);
    fuzz::CheckCode(ret, {0, -1, -5}, "UPDATE_GetImageHead");
    if (aucDigSig[UPDATE_DIGSIG_LEN] != 0xA5 || szHead[UPDATE_HEAD_TEXT_SIZE] != '\0') {
        fuzz::Fail("head reading wrote past the signed digest or the head");
    }
    // The head, list, table and CRC checks run even when reading the head failed: the buffers
    // began as zeros, so the parsers must cope with whatever was filled in.
    CheckHead(szHead);
    CheckCompat(compat.data());
    CheckTable(pkg.path.c_str(), pData, ulSize);
    CheckCrc(pkg.path.c_str(), szHead, pData, ulSize);
    // The signature check takes the digest that reading the head produced, so it runs only after
    // that succeeded.
    if (ret == 0) {
        fuzz::CheckCode(UPDATE_CheckDigSig(pkg.path.c_str(), aucDigSig), {0, -1, -5}, "UPDATE_CheckDigSig");
    }
    // Comes last, so that it covers each call above that was given the path.
    if (pkg.Read() != input) {
        fuzz::Fail("the checks changed the package file");
    }
    return 0;
}
