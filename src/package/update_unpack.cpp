/*
 * Copies pieces of the package into files of their own and edits its head text in place.
 * UPDATE_UnpackFile opens both ends and leaves the copying to CopyRange, which works through one
 * block-sized buffer, so a large sub-image is not held in memory whole. UPDATE_ReplaceUpdate is
 * the same copy aimed at /tmp/busybox. UPDATE_DelEncryptFlag stands apart: it writes to the
 * package itself.
 */
#include "package/update_unpack.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "package/update_fileio.h"

namespace {

// Starts at the input's current offset, which the caller has set. The remainder shrinks by the
// bytes read, not the bytes asked for: with a block of, say, 4096, a range of 10000 goes as 4096,
// 4096 and 1808.
int CopyRange(int in, int out, uint32_t ulLength, unsigned char *pucBuf)
{
    uint32_t ulLeft = ulLength;
    while (ulLeft > 0) {
        size_t ulWant = std::min<size_t>(ulLeft, UPDATE_STREAM_BLOCK);
        ssize_t n = UPDATE_ReadFull(in, pucBuf, ulWant);
        if (n < 0) {
            UPDATE_REPORT("read bin file fail\n");
            return -5;
        }
        if (n == 0) {
            break; // the package ends before the range does
        }
        if (UPDATE_WriteFull(out, pucBuf, static_cast<size_t>(n)) != 0) {
            UPDATE_REPORT("write new file fail\n");
            return -6;
        }
        ulLeft -= static_cast<uint32_t>(n);
    }
    return 0;
}

} // namespace

int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulOffset, uint32_t ulLength, const char *pszUnpackFileName)
{
    UPDATE_Block<unsigned char> buf(static_cast<unsigned char *>(std::calloc(1, UPDATE_STREAM_BLOCK)));
    if (!buf.Valid()) {
        UPDATE_PRINT("malloc head memery failed!\n");
        return -2;
    }
    // The package is opened and positioned before the output, so a bad package path fails without
    // truncating a file already at the output name.
    UPDATE_Fd in(::open(pszBinFile, O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        UPDATE_REPORT("Get Binfile: %s failed\n", pszBinFile);
        return -3;
    }
    if (::lseek(in.Get(), static_cast<off_t>(ulOffset), SEEK_SET) != static_cast<off_t>(ulOffset)) {
        UPDATE_REPORT("lseek image file failed. BinFile:%s\n", pszBinFile);
        return -4;
    }
    // The umask still applies to the mode, and a file that already exists keeps the mode it has.
    UPDATE_Fd out(::open(pszUnpackFileName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0777));
    if (!out.Valid()) {
        UPDATE_REPORT("open pszUnpackFileName file:%s. fail\n", pszUnpackFileName);
        return -3;
    }
    int ret = CopyRange(in.Get(), out.Get(), ulLength, buf.Get());
    // A file the kernel could not finish storing is as bad as a short write.
    if (out.Reset() != 0 && ret == 0) {
        UPDATE_REPORT("write new file fail\n");
        ret = -6;
    }
    return ret;
}

int UPDATE_ReplaceUpdate(const UPDATE_FILE_STRUCT_S *pstEntry, const char *pszBinFile)
{
    UPDATE_LOGONLY("replace update ......\n");
    UPDATE_LOGONLY("read FileName:%s, FileLength:%d, FileOffset: %d, pszBinFile: %s\n", pstEntry->szFileName,
                   static_cast<int>(pstEntry->ulFileLength), static_cast<int>(pstEntry->ulFileOffset), pszBinFile);
    int ret = UPDATE_UnpackFile(pszBinFile, pstEntry->ulFileOffset, pstEntry->ulFileLength, UPDATE_BUSYBOX_FILE);
    if (ret != 0) {
        UPDATE_LOGONLY("unpack update to %s failed.\n", UPDATE_BUSYBOX_FILE);
    }
    return ret;
}

int UPDATE_DelEncryptFlag(const char *pszBinFile)
{
    UPDATE_Fd fd(::open(pszBinFile, O_RDWR | O_CLOEXEC));
    if (!fd.Valid() || ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
        return -1;
    }
    char szHead[UPDATE_HEAD_TEXT_SIZE] = {};
    if (UPDATE_ReadFull(fd.Get(), szHead, sizeof(szHead)) < 0) {
        return -1;
    }
    size_t ulLen = strnlen(szHead, sizeof(szHead));
    // The mark lies between the last two '$' characters. In a$b$c$ they are at 5 and 3, so
    // clearing starts at 4 and takes the closing '$' too. Clear a package once: a second call
    // would find b as the last field.
    const char *pLast = static_cast<const char *>(memrchr(szHead, '$', ulLen));
    const char *pMark = pLast == nullptr ? nullptr : static_cast<const char *>(memrchr(szHead, '$', pLast - szHead));
    if (pMark == nullptr) {
        return -1;
    }
    size_t ulPos = static_cast<size_t>(pMark - szHead) + 1;
    // The mark field is at most 16 characters; never reach past the head text
    // into the board list.
    static const unsigned char aucZero[UPDATE_HEAD_ENCRYPT_LEN] = {};
    size_t ulZero = std::min<size_t>(sizeof(aucZero), sizeof(szHead) - ulPos);
    if (::lseek(fd.Get(), static_cast<off_t>(ulPos), SEEK_SET) != static_cast<off_t>(ulPos) ||
        UPDATE_WriteFull(fd.Get(), aucZero, ulZero) != 0) {
        return -1;
    }
    return fd.Reset() == 0 ? 0 : -1;
}
