#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "acquire/update_download.h"
#include "package/update_fileio.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"

uint32_t g_ulSubImageNum = 0;

namespace {

int ReadSignature(int fd, const char *pszKeyFile, unsigned char *pucDigSig)
{
    UPDATE_Block<unsigned char> sign(static_cast<unsigned char *>(std::calloc(1, UPDATE_SIGN_SIZE)));
    if (!sign.Valid()) {
        UPDATE_PRINT("malloc failed!\n");
        return -2;
    }
    // A block cut short by the end of the file is no signature.
    if (UPDATE_ReadFull(fd, sign.Get(), UPDATE_SIGN_SIZE) != static_cast<ssize_t>(UPDATE_SIGN_SIZE)) {
        UPDATE_REPORT("Read digital signature file failed!\n");
        return -5;
    }
    if (UPDATE_RsaDecryptWithKey(pszKeyFile, sign.Get(), pucDigSig) != 0) {
        UPDATE_REPORT("Decrypt sha256 data failed!\n");
        return -1;
    }
    return 0;
}

void CopyField(char *pszDst, size_t ulSize, std::string_view field)
{
    UPDATE_StrCopy(pszDst, ulSize, field);
}

} // namespace

void UPDATE_SplitHead(const char *pszHead, UPDATE_HEAD_FIELDS_S *pstFields)
{
    std::memset(pstFields, 0, sizeof(*pstFields));
    std::string_view rest(pszHead, strnlen(pszHead, UPDATE_HEAD_TEXT_SIZE));
    struct {
        char *psz;
        size_t ulSize;
    } const astField[UPDATE_HEAD_FIELD_NUM] = {
        {pstFields->szInnerVer, sizeof(pstFields->szInnerVer)},
        {pstFields->szField2, sizeof(pstFields->szField2)},
        {pstFields->szPubVer, sizeof(pstFields->szPubVer)},
        {pstFields->szCrc, sizeof(pstFields->szCrc)},
        {pstFields->szSuffix, sizeof(pstFields->szSuffix)},
        {pstFields->szEncryptFlag, sizeof(pstFields->szEncryptFlag)},
    };
    for (const auto &f : astField) {
        size_t pos = rest.find('$');
        CopyField(f.psz, f.ulSize, rest.substr(0, pos));
        if (pos == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(pos + 1);
    }
    // At most ten digits: the 64-bit value cut to 32 bits is the number
    // modulo 2^32 on every target, also where unsigned long has 32 bits.
    pstFields->ulCrc = static_cast<uint32_t>(std::strtoull(pstFields->szCrc, nullptr, 10));
}

int UPDATE_GetImageHead(uint16_t usTransType, const char *pszRemote, const char *pszUser, const char *pszPassword,
                        const char *pszSource, const char *pszUrl, const char *pszBinPath, char *pszHead,
                        char *pszCompatList, unsigned char *pucDigSig)
{
    int ret = UPDATE_GetRemoteBin(usTransType, pszRemote, pszUser, pszPassword, pszSource, pszUrl);
    if (ret != 0) {
        UPDATE_REPORT("Get remote bin file failed.\n");
        return ret;
    }
    const char *pszFile = UPDATE_TransFromServer(usTransType) ? UPDATE_TMP_BIN_FILE : pszBinPath;
    const bool bKey = ::access(UPDATE_PUB_KEY_FILE, F_OK) == 0;
    return UPDATE_ReadImageHead(pszFile, pszHead, pszCompatList, pucDigSig, bKey ? UPDATE_PUB_KEY_FILE : nullptr);
}

int UPDATE_ReadImageHead(const char *pszFile, char *pszHead, char *pszCompatList, unsigned char *pucDigSig,
                         const char *pszKeyFile)
{
    UPDATE_LOGONLY("open file:%s\n", pszFile);
    UPDATE_Fd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        UPDATE_REPORT("Get version failed (error %s)\n", std::strerror(errno));
        return -3;
    }
    // A file that ends inside the head has none: its missing bytes are not
    // zeros to be read as fields, a signature or a table (and the CRC of a
    // file without data would be that of no bytes).
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_size < static_cast<off_t>(UPDATE_PACKAGE_HEAD_SIZE) ||
        UPDATE_ReadFull(fd.Get(), pszHead, UPDATE_HEAD_TEXT_SIZE) != static_cast<ssize_t>(UPDATE_HEAD_TEXT_SIZE) ||
        UPDATE_ReadFull(fd.Get(), pszCompatList, UPDATE_COMPAT_SIZE) != static_cast<ssize_t>(UPDATE_COMPAT_SIZE)) {
        UPDATE_REPORT("Read version file failed!\n");
        return -5;
    }
    // Neither text need end with a NUL inside its buffer.
    UPDATE_LOGONLY("read head:%.256s, compatlist:%.1280s\n", pszHead, pszCompatList);
    if (pszKeyFile != nullptr) {
        return ReadSignature(fd.Get(), pszKeyFile, pucDigSig);
    }
    return 0;
}

UPDATE_FILE_STRUCT_S *UPDATE_GetFileStruct(const char *pszBinPath)
{
    g_ulSubImageNum = 0;
    UPDATE_Fd fd(::open(pszBinPath, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) {
        UPDATE_REPORT("Get patifition failed. BinFile:%s\n", pszBinPath);
        return nullptr;
    }
    if (::lseek(fd.Get(), UPDATE_FILE_NUM_OFFSET, SEEK_SET) != static_cast<off_t>(UPDATE_FILE_NUM_OFFSET)) {
        UPDATE_REPORT("lseek image file failed. BinFile:%s\n", pszBinPath);
        return nullptr;
    }
    uint32_t ulNum = 0;
    // A count cut short by the end of the file is no count at all; one the
    // head cannot hold is refused before it sizes an allocation.
    if (UPDATE_ReadFull(fd.Get(), &ulNum, sizeof(ulNum)) != static_cast<ssize_t>(sizeof(ulNum)) || ulNum == 0 ||
        ulNum > UPDATE_FILE_STRUCT_MAX) {
        UPDATE_REPORT("Read image file failed. BinFile:%s\n", pszBinPath);
        return nullptr;
    }
    UPDATE_REPORT("sub image count %lu\n", static_cast<unsigned long>(ulNum));
    auto *pstTable = static_cast<UPDATE_FILE_STRUCT_S *>(std::calloc(ulNum, sizeof(UPDATE_FILE_STRUCT_S)));
    if (pstTable == nullptr) {
        UPDATE_REPORT("malloc pstFileStruct failed.\n");
        return nullptr;
    }
    // A table cut short by the end of the file is no table.
    const size_t ulTableSize = static_cast<size_t>(ulNum) * sizeof(UPDATE_FILE_STRUCT_S);
    if (UPDATE_ReadFull(fd.Get(), pstTable, ulTableSize) != static_cast<ssize_t>(ulTableSize)) {
        UPDATE_REPORT("Read image file failed.\n");
        std::free(pstTable);
        return nullptr;
    }
    // Names are logged and copied as texts: keep each inside its entry.
    for (uint32_t i = 0; i < ulNum; i++) {
        pstTable[i].szFileName[UPDATE_FILE_NAME_SIZE - 1] = '\0';
    }
    g_ulSubImageNum = ulNum;
    return pstTable;
}

const UPDATE_FILE_STRUCT_S *UPDATE_GetFileEntry(const UPDATE_FILE_STRUCT_S *pstTable, uint32_t ulNum, int32_t lPos)
{
    if (pstTable == nullptr || lPos < 0 || static_cast<uint32_t>(lPos) >= ulNum) {
        return nullptr;
    }
    return &pstTable[lPos];
}

bool UPDATE_EntryInPackage(const UPDATE_FILE_STRUCT_S *pstEntry, uint64_t ullFileSize)
{
    if (pstEntry->ulFileLength == 0) {
        return true;
    }
    uint64_t ullEnd = static_cast<uint64_t>(pstEntry->ulFileOffset) + pstEntry->ulFileLength;
    return ullEnd <= 0xFFFFFFFFULL && ullEnd <= ullFileSize;
}

int UPDATE_GetBinDir(const char *pszBinPath, char *pszDir)
{
    const char *pszName = std::strstr(pszBinPath, UPDATE_BIN_NAME);
    if (pszName == nullptr) {
        UPDATE_REPORT("update invalid bin file %s (no %s).\n", pszBinPath, UPDATE_BIN_NAME);
        return -1;
    }
    size_t ulLen = static_cast<size_t>(pszName - pszBinPath);
    if (ulLen > UPDATE_BIN_DIR_SIZE - 1) {
        UPDATE_REPORT("update invalid bin file %s (unexpected size %u, max %u).\n", pszBinPath,
                      static_cast<unsigned>(ulLen), UPDATE_BIN_DIR_SIZE - 1);
        return -1;
    }
    UPDATE_StrCopy(pszDir, UPDATE_BIN_DIR_SIZE, ulLen == 0 ? std::string_view(".") : std::string_view(pszBinPath, ulLen));
    return 0;
}
