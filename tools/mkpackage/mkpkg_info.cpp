// info: prints what the updater will read from a package and runs the two
// checks it runs, without changing the file.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mkpkg.h"
#include "package/update_fileio.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "base/update_raii.h"
#include "update_settings.h"

namespace {

struct PackageView {
    std::vector<unsigned char> head; // the first 4096 bytes, zero past the end
    uint64_t ullSize = 0;
    std::vector<std::string> problems;
};

void Problem(PackageView *pstView, std::string text)
{
    pstView->problems.push_back(std::move(text));
}

std::string Text(const PackageView &view, uint32_t ulOffset, uint32_t ulSize)
{
    const char *p = reinterpret_cast<const char *>(&view.head[ulOffset]);
    return std::string(p, strnlen(p, ulSize));
}

// Why the file cannot be a package at all (its text would make no head
// fields), or "" for a package, damaged or not.
std::string NotPackageReason(const PackageView &view)
{
    if (view.ullSize < UPDATE_PACKAGE_HEAD_SIZE) {
        return "file of " + std::to_string(view.ullSize) + " bytes is shorter than the 4096-byte head";
    }
    if (Text(view, UPDATE_HEAD_TEXT_OFFSET, UPDATE_HEAD_TEXT_SIZE).find('$') == std::string::npos) {
        return "its head text holds no '$'-separated fields";
    }
    return "";
}

void PrintHead(PackageView *pstView)
{
    std::string text = Text(*pstView, UPDATE_HEAD_TEXT_OFFSET, UPDATE_HEAD_TEXT_SIZE);
    if (text.size() == UPDATE_HEAD_TEXT_SIZE) {
        Problem(pstView, "head text has no NUL within its 256 bytes");
    }
    UPDATE_HEAD_FIELDS_S f;
    UPDATE_SplitHead(text.c_str(), &f);
    std::printf("head text:        %s\n", text.c_str());
    std::printf("inner version:    %s\n", f.szInnerVer);
    std::printf("field 2:          %s\n", f.szField2);
    std::printf("public version:   %s\n", f.szPubVer);
    std::printf("head CRC:         %u\n", f.ulCrc);
    std::printf("identity suffix:  %s\n", f.szSuffix);
    std::printf("encryption mark:  %s\n", f.szEncryptFlag[0] != '\0' ? f.szEncryptFlag : "(none)");
}

void PrintBoards(PackageView *pstView)
{
    std::string list = Text(*pstView, UPDATE_COMPAT_OFFSET, UPDATE_COMPAT_SIZE);
    if (list.size() == UPDATE_COMPAT_SIZE) {
        Problem(pstView, "compatible-board list has no NUL within its 1280 bytes");
    }
    std::vector<std::string> boards;
    for (std::string_view rest = list; !rest.empty();) {
        size_t pos = rest.find('$');
        if (pos != 0) {
            boards.emplace_back(rest.substr(0, pos));
        }
        rest.remove_prefix(pos == std::string_view::npos ? rest.size() : pos + 1);
    }
    std::printf("compatible boards (%zu):\n", boards.size());
    for (const std::string &b : boards) {
        std::printf("  %s\n", b.c_str());
    }
}

void PrintTable(PackageView *pstView)
{
    uint32_t ulNum = 0;
    std::memcpy(&ulNum, &pstView->head[UPDATE_FILE_NUM_OFFSET], sizeof(ulNum));
    std::printf("sub-images (%u):\n", ulNum);
    if (ulNum == 0) {
        Problem(pstView, "sub-image count is 0");
        return;
    }
    uint64_t ullTableEnd = UPDATE_FILE_STRUCT_OFFSET + static_cast<uint64_t>(ulNum) * sizeof(UPDATE_FILE_STRUCT_S);
    if (ullTableEnd > UPDATE_PACKAGE_HEAD_SIZE) {
        Problem(pstView, "table of " + std::to_string(ulNum) + " entries runs past the 4096-byte head");
    }
    uint32_t ulShown = ullTableEnd > UPDATE_PACKAGE_HEAD_SIZE
                           ? (UPDATE_PACKAGE_HEAD_SIZE - UPDATE_FILE_STRUCT_OFFSET) / sizeof(UPDATE_FILE_STRUCT_S)
                           : ulNum;
    std::printf("  pos role     length     offset     flash-off  name\n");
    for (uint32_t i = 0; i < ulShown; i++) {
        UPDATE_FILE_STRUCT_S e;
        std::memcpy(&e, &pstView->head[UPDATE_FILE_STRUCT_OFFSET + i * sizeof(e)], sizeof(e));
        e.szFileName[UPDATE_FILE_NAME_SIZE - 1] = '\0';
        std::printf("  %-3u %-8s %-10u 0x%-8x 0x%-8x %s\n", i, MKPKG_RoleName(static_cast<int32_t>(i)).c_str(),
                    e.ulFileLength, e.ulFileOffset, e.ulFlashOffset, e.ulFileLength != 0 ? e.szFileName : "(absent)");
        if (e.ulFileLength != 0 && static_cast<uint64_t>(e.ulFileOffset) + e.ulFileLength > pstView->ullSize) {
            Problem(pstView, "entry " + std::to_string(i) + " reaches past the end of the file");
        }
    }
}

// The archive's files, when the package carries one within its bytes.
void ListCustom(int fd, const PackageView &view)
{
    uint32_t ulNum = 0;
    std::memcpy(&ulNum, &view.head[UPDATE_FILE_NUM_OFFSET], sizeof(ulNum));
    for (const MKPKG_ROLE_S &r : MKPKG_Roles()) {
        size_t at = UPDATE_FILE_STRUCT_OFFSET + static_cast<size_t>(r.lPos) * sizeof(UPDATE_FILE_STRUCT_S);
        if (std::strcmp(r.pszName, "custom") != 0 || static_cast<uint32_t>(r.lPos) >= ulNum ||
            at + sizeof(UPDATE_FILE_STRUCT_S) > UPDATE_PACKAGE_HEAD_SIZE) {
            continue;
        }
        UPDATE_FILE_STRUCT_S e;
        std::memcpy(&e, &view.head[at], sizeof(e));
        if (e.ulFileLength != 0 && static_cast<uint64_t>(e.ulFileOffset) + e.ulFileLength <= view.ullSize) {
            MKPKG_ListArchive(fd, e.ulFileOffset, e.ulFileLength);
        }
    }
}

int CheckCrc(int fd, PackageView *pstView)
{
    UPDATE_HEAD_FIELDS_S f;
    UPDATE_SplitHead(reinterpret_cast<const char *>(pstView->head.data()), &f);
    uint32_t ulCrc = 0;
    if (UPDATE_CountFileCrc(fd, &ulCrc) != 0) {
        Problem(pstView, "CRC cannot be computed");
        return -1;
    }
    bool ok = ulCrc == f.ulCrc;
    std::printf("CRC:              %s (file %u, head %u)\n", ok ? "ok" : "MISMATCH", ulCrc, f.ulCrc);
    if (!ok) {
        Problem(pstView, "CRC of the bytes after the head does not match the head");
    }
    return ok ? 0 : -1;
}

// The digest with the signature block counted as zeros, from a read-only
// descriptor: the chunk that holds the block is zeroed in memory.
int CountDigest(int fd, unsigned char *pucDigest)
{
    std::memset(pucDigest, UPDATE_SETTING_DIGEST_START_BYTE, UPDATE_DIGSIG_LEN);
    std::vector<unsigned char> buf(UPDATE_STREAM_BLOCK);
    if (::lseek(fd, 0, SEEK_SET) != 0) {
        return -1;
    }
    for (uint64_t ullPos = 0;;) {
        ssize_t n = UPDATE_ReadFull(fd, buf.data(), buf.size());
        if (n <= 0) {
            return static_cast<int>(n);
        }
        if (ullPos == 0) {
            size_t end = std::min<size_t>(static_cast<size_t>(n), UPDATE_SIGN_OFFSET + UPDATE_SIGN_SIZE);
            if (end > UPDATE_SIGN_OFFSET) {
                std::memset(&buf[UPDATE_SIGN_OFFSET], 0, end - UPDATE_SIGN_OFFSET);
            }
        }
        UPDATE_FoldSha256(buf.data(), static_cast<size_t>(n), pucDigest);
        ullPos += static_cast<uint64_t>(n);
    }
}

int CheckSignature(int fd, const std::string &key, PackageView *pstView)
{
    if (key.empty()) {
        std::printf("signature:        not checked (no public key given)\n");
        return 0;
    }
    unsigned char aucSigned[UPDATE_DIGSIG_LEN] = {};
    unsigned char aucDigest[UPDATE_DIGSIG_LEN] = {};
    if (UPDATE_RsaDecryptWithKey(key.c_str(), &pstView->head[UPDATE_SIGN_OFFSET], aucSigned) != 0) {
        std::printf("signature:        INVALID (cannot be opened with %s)\n", key.c_str());
        Problem(pstView, "signature block does not open with the public key");
        return -1;
    }
    if (CountDigest(fd, aucDigest) != 0) {
        Problem(pstView, "digest cannot be computed");
        return -1;
    }
    bool ok = std::memcmp(aucSigned, aucDigest, UPDATE_DIGSIG_LEN) == 0;
    std::printf("signature:        %s (key %s)\n", ok ? "ok" : "MISMATCH", key.c_str());
    if (!ok) {
        Problem(pstView, "signed digest differs from the package digest");
    }
    return ok ? 0 : -1;
}

} // namespace

int MKPKG_Info(int argc, char **argv)
{
    std::string key;
    std::string path;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (MKPKG_IsHelp(argv[i])) {
            MKPKG_Usage();
            return MKPKG_OK;
        }
        if (arg == "-k" && i + 1 < argc) {
            key = argv[++i];
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            MKPKG_BadArgument("info", arg, arg == "-k");
            return MKPKG_USAGE;
        }
    }
    if (path.empty()) {
        MKPKG_Error("info: no package given");
        return MKPKG_USAGE;
    }
    UPDATE_Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) {
        MKPKG_Error("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return MKPKG_BAD;
    }
    PackageView view;
    view.head.assign(UPDATE_PACKAGE_HEAD_SIZE, 0);
    view.ullSize = static_cast<uint64_t>(st.st_size);
    if (UPDATE_ReadFull(fd.Get(), view.head.data(), view.head.size()) < 0) {
        MKPKG_Error("cannot read %s: %s", path.c_str(), std::strerror(errno));
        return MKPKG_BAD;
    }
    std::string why = NotPackageReason(view);
    if (!why.empty()) {
        MKPKG_Error("info: %s is not a package: %s", path.c_str(), why.c_str());
        return MKPKG_BAD;
    }
    std::printf("package:          %s (%llu bytes)\n", path.c_str(), static_cast<unsigned long long>(view.ullSize));
    PrintHead(&view);
    PrintBoards(&view);
    PrintTable(&view);
    ListCustom(fd.Get(), view);
    CheckCrc(fd.Get(), &view);
    CheckSignature(fd.Get(), key, &view);
    for (const std::string &p : view.problems) {
        std::printf("error: %s\n", p.c_str());
    }
    std::printf("verdict:          %s\n", view.problems.empty() ? "OK" : "BAD");
    return view.problems.empty() ? MKPKG_OK : MKPKG_BAD;
}
