#include "custom/update_custom.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"

namespace {

constexpr const char *LOGO_FILE = "bootlogo_non.gz";
constexpr const char *RES_FILE = "res.zip";
constexpr const char *RES_PACKED_FILE = "res_compress.tar.gz";

struct IDENTITY_S {
    const char *pszName;
    const char *pszCmd;
};

// Tried in this order; the first name the key begins with wins.
constexpr std::array<IDENTITY_S, 3> IDENTITIES = {{
    {"DEVICE_SERIAL_NUMBER", "cat /proc/env | grep DEVICE_SERIAL_NUMBER"},
    {"MAC_ADDRESS", "cat /proc/env | grep MAC_ADDRESS"},
    {"BOARD_SERIAL_NUMBER", "cat /proc/env | grep BOARD_SERIAL_NUMBER"},
}};

// One piece plus a line end we may add, plus the NUL.
using Piece = std::array<char, UPDATE_MANUINFO_PIECE + 2>;

bool Exists(const char *pszPath)
{
    return ::access(pszPath, F_OK) == 0;
}

// Up to UPDATE_MANUINFO_PIECE bytes, ending after a line end if one comes
// first. Byte-exact: a NUL in the file is copied, not taken as the end.
size_t ReadPiece(FILE *fp, Piece *pPiece)
{
    size_t n = 0;
    while (n < UPDATE_MANUINFO_PIECE) {
        int c = std::getc(fp);
        if (c == EOF) {
            break;
        }
        (*pPiece)[n++] = static_cast<char>(c);
        if (c == '\n') {
            break;
        }
    }
    (*pPiece)[n] = '\0';
    return n;
}

// The key is the piece's first run of characters other than ':'.
const IDENTITY_S *FindIdentity(std::string_view piece)
{
    size_t start = piece.find_first_not_of(':');
    if (start == std::string_view::npos) {
        return nullptr;
    }
    std::string_view key = piece.substr(start);
    key = key.substr(0, key.find(':'));
    for (const IDENTITY_S &id : IDENTITIES) {
        if (key.starts_with(id.pszName)) {
            return &id;
        }
    }
    return nullptr;
}

// The device's line for the identity, or 0 when the command printed none.
size_t DeviceLine(const IDENTITY_S &id, bool bLineEnd, Piece *pLine)
{
    UPDATE_Pipe pipe(::popen(id.pszCmd, "r"));
    if (!pipe.Valid()) {
        return 0;
    }
    size_t n = ReadPiece(pipe.Get(), pLine);
    // A last line without its end would run into the next one.
    if (n > 0 && bLineEnd && (*pLine)[n - 1] != '\n') {
        (*pLine)[n++] = '\n';
        (*pLine)[n] = '\0';
    }
    return n;
}

int CopyPieces(FILE *pIn, FILE *pOut)
{
    Piece piece{};
    for (size_t n; (n = ReadPiece(pIn, &piece)) > 0;) {
        std::string_view text(piece.data(), n);
        const IDENTITY_S *pstId = FindIdentity(text);
        Piece line{};
        size_t lineLen = pstId == nullptr ? 0 : DeviceLine(*pstId, text.back() == '\n', &line);
        if (lineLen > 0) {
            text = std::string_view(line.data(), lineLen);
        }
        if (std::fwrite(text.data(), 1, text.size(), pOut) != text.size()) {
            return -1;
        }
    }
    return std::ferror(pIn) != 0 ? -1 : 0;
}

int OpenTmpFile(UPDATE_File *pOut)
{
    (void)UPDATE_System("rm -rf " UPDATE_MANUINFO_TMP_FILE);
    UPDATE_Fd fd(::open(UPDATE_MANUINFO_TMP_FILE, O_CREAT | O_TRUNC | O_RDWR | O_CLOEXEC, 0777));
    if (!fd.Valid()) {
        return -1;
    }
    pOut->Reset(::fdopen(fd.Get(), "w+"));
    if (!pOut->Valid()) {
        return -1;
    }
    fd.Release();
    return 0;
}

// Prepares the archive's file pszName as /tmp/pszStored and writes that.
void WriteToFlashStore(const char *pszName, const char *pszPrepare, const char *pszStored)
{
    char szPath[128];
    UPDATE_StrFormat(szPath, sizeof(szPath), "%s/%s", UPDATE_OEM_DIR, pszName);
    if (!Exists(szPath)) {
        return;
    }
    (void)UPDATE_System(pszPrepare);
    char szCmd[128];
    UPDATE_StrFormat(szCmd, sizeof(szCmd), "flash_tool w /tmp/%s", pszStored);
    UPDATE_LOGONLY("%s\n", szCmd);
    if (UPDATE_System(szCmd) != 0) {
        UPDATE_LOGONLY("UPDATE_LoadLogoFile %s failed.\n", pszName);
    }
}

} // namespace

int UPDATE_AdaptManuInfo(void)
{
    UPDATE_File in(std::fopen(UPDATE_MANUINFO_FILE, "r+e"));
    if (!in.Valid()) {
        UPDATE_REPORT("Read MaunInfoFile: %s failed\n", UPDATE_MANUINFO_FILE);
        return -1;
    }
    UPDATE_File out;
    if (OpenTmpFile(&out) != 0) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed\n", UPDATE_MANUINFO_TMP_FILE);
        return -1;
    }
    // A failed flush at the close loses the tail just as a failed write does.
    if (CopyPieces(in.Get(), out.Get()) != 0 || out.Reset() != 0) {
        UPDATE_REPORT("Write MaunInfoFile: %s failed\n", UPDATE_MANUINFO_TMP_FILE);
        return -1;
    }
    return 0;
}

void UPDATE_LoadManuInfo(void)
{
    UPDATE_LOGONLY("UPDATE_LoadManuInfo file : %s.\n", UPDATE_MANUINFO_FILE);
    if (!Exists(UPDATE_MANUINFO_FILE)) {
        return;
    }
    if (UPDATE_AdaptManuInfo() != 0) {
        UPDATE_LOGONLY("UPDATE_AdaptManuInfo file failed: %s.\n", UPDATE_MANUINFO_FILE);
        UPDATE_LOGONLY("UPDATE_LoadManuInfo failed.\n");
        return;
    }
    char szCmd[128];
    UPDATE_StrFormat(szCmd, sizeof(szCmd), "loadtools %s ManuInfo", UPDATE_MANUINFO_TMP_FILE);
    UPDATE_LOGONLY("%s\n", szCmd);
    if (UPDATE_System(szCmd) != 0) {
        UPDATE_LOGONLY("UPDATE_LoadManuInfo failed.\n");
    }
}

namespace {

// The callers pass fixed paths of ours, which go into the command and its
// log line as they stand; any other path would go in as one quoted word.
std::string PathWord(std::string_view path)
{
    constexpr std::string_view PLAIN = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._-";
    if (!path.empty() && path.find_first_not_of(PLAIN) == std::string_view::npos) {
        return std::string(path);
    }
    return UPDATE_ShellQuote(path);
}

} // namespace

int UPDATE_LoadCfgInfo(const char *pszCfgFile)
{
    const std::string cmd = "loadtools " + PathWord(pszCfgFile) + " CfgInfo";
    if (!Exists(pszCfgFile)) {
        return 0;
    }
    UPDATE_LOGONLY("%s\n", cmd.c_str());
    return UPDATE_System(cmd.c_str());
}

int UPDATE_LoadLogoFile(void)
{
    char szCmd[128];
    UPDATE_StrFormat(szCmd, sizeof(szCmd), "mv %s/%s /tmp/", UPDATE_OEM_DIR, LOGO_FILE);
    WriteToFlashStore(LOGO_FILE, szCmd, LOGO_FILE);
    UPDATE_StrFormat(szCmd, sizeof(szCmd), "cd %s;tar zcvf /tmp/%s %s;cd -", UPDATE_OEM_DIR, RES_PACKED_FILE,
                     RES_FILE);
    WriteToFlashStore(RES_FILE, szCmd, RES_PACKED_FILE);
    return 0;
}

int UPDATE_LoadCustom(const char *pszZipFile)
{
    const std::string cmd = "mkdir -p " UPDATE_OEM_DIR ";unzip " + PathWord(pszZipFile) + " -d /tmp";
    UPDATE_LOGONLY("%s .\n", cmd.c_str());
    int ret = UPDATE_System(cmd.c_str());
    if (ret != 0) {
        UPDATE_LOGONLY("tar file %s failed.\n", pszZipFile);
        return ret;
    }
    UPDATE_LoadManuInfo();
    if (UPDATE_LoadCfgInfo(UPDATE_OEM_CFGINFO_FILE) != 0) {
        UPDATE_LOGONLY("UPDATE_LoadCfgInfo failed.\n");
    }
    (void)UPDATE_LoadLogoFile();
    return 0;
}
