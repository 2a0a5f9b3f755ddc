#include "update/update_relaunch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_instance.h"
#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_status.h"
#include "base/update_text.h"
#include "flash/update_board.h"
#include "package/update_package.h"
#include "package/update_unpack.h"
#include "update/update_cmdline.h"

namespace {

// Splits pszPara at blanks and quotes each word by itself, so shell characters in a word stay
// literal. Empty words are dropped: "a  b" with two blanks still gives two arguments. A value that
// contains a blank would arrive as two arguments.
std::string LaunchCmd(const char *pszDir, const char *pszPara)
{
    // The && keeps the updater from being started when chmod fails.
    std::string cmd = "chmod +x /tmp/busybox && /tmp/busybox update -local ";
    cmd += UPDATE_ShellQuote(pszDir);
    std::string_view para(pszPara);
    while (!para.empty()) {
        size_t ulEnd = para.find(' ');
        std::string_view word = para.substr(0, ulEnd);
        if (!word.empty()) {
            cmd += ' ';
            cmd += UPDATE_ShellQuote(word);
        }
        para = ulEnd == std::string_view::npos ? std::string_view() : para.substr(ulEnd + 1);
    }
    cmd += " -loop";
    return cmd;
}

// A copy cut short (a full /tmp, a failing read) must not be run as the
// updater.
bool SameSizeAsSelf(const char *pszCopy)
{
    // Zeroed so that the log line below prints 0 bytes for a file whose stat failed.
    struct stat stSelf {};
    struct stat stCopy {};
    if (::stat("/proc/self/exe", &stSelf) == 0 && ::stat(pszCopy, &stCopy) == 0 &&
        stSelf.st_size == stCopy.st_size) {
        return true;
    }
    UPDATE_LOGONLY("copy %s has %lld bytes, the running program %lld\n", pszCopy,
                   static_cast<long long>(stCopy.st_size), static_cast<long long>(stSelf.st_size));
    return false;
}

// What the hand-on reads from the package head.
struct HANDON_S {
    char szSource[UPDATE_PARA_TEXT_SIZE];
    char szBinPath[UPDATE_PARA_TEXT_SIZE];
    // One byte more than the head text, so that it always ends in a NUL.
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1];
    char szCompat[UPDATE_COMPAT_SIZE];
    unsigned char DigSig[UPDATE_DIGSIG_SIZE];
};

// The paths must be worked out first, since the head is fetched with both of them. The later steps
// read the package through the same szBinPath.
int FetchHead(const UPDATE_PARA_S *pstPara, HANDON_S *pstH)
{
    UPDATE_GetBinPath(pstPara, pstH->szSource, pstH->szBinPath);
    int ret = UPDATE_GetImageHead(pstPara->TransType, pstPara->Remote, pstPara->User, pstPara->Password,
                                  pstH->szSource, pstPara->Url, pstH->szBinPath, pstH->szHead, pstH->szCompat,
                                  pstH->DigSig);
    if (ret != 0) {
        UPDATE_REPORT("Get File failed.\n");
        UPDATE_SetFail(ret);
    }
    return ret;
}

// Nothing is taken from a package before it is verified.
int VerifyPackage(const UPDATE_PARA_S *pstPara, const HANDON_S *pstH)
{
    UPDATE_HEAD_FIELDS_S stFields {};
    // The checksum to compare against comes from the package's own head text, so the head has to
    // be split before the check.
    UPDATE_SplitHead(pstH->szHead, &stFields);
    int ret = UPDATE_CheckPackage(pstPara->ForceFlag, stFields.ulCrc, pstH->szBinPath, pstH->DigSig);
    if (ret != 0) {
        UPDATE_SetFail(ret);
    }
    return ret;
}

int ExtractUpdater(const char *pszBinPath)
{
    // The block owns the table and releases it on every return, so pstEntry must not be used after
    // this function ends.
    UPDATE_Block<UPDATE_FILE_STRUCT_S> table(UPDATE_GetFileStruct(pszBinPath));
    if (!table.Valid()) {
        UPDATE_REPORT("update failed! please try again!\n");
        UPDATE_SetFail(-1);
        return -1;
    }
    // The updater's entry is found relative to the board's program image, so its position in the
    // table can differ between boards.
    const int32_t lPos =
        g_pstBoardProfile->astPart[MTD_PROGRAM].lImageIndex + static_cast<int32_t>(UPDATE_POS_UPDATER);
    const UPDATE_FILE_STRUCT_S *pstEntry = UPDATE_GetFileEntry(table.Get(), g_ulSubImageNum, lPos);
    if (pstEntry == nullptr || pstEntry->ulFileLength == 0) {
        UPDATE_REPORT("RelocateUpdate failed.\n");
        UPDATE_SetFail(0);
        return -1;
    }
    // Only the updater's entry is checked here, and a failed check skips the replacement.
    int ret = UPDATE_CheckEntries(table.Get(), pszBinPath, &lPos, 1);
    ret = ret != 0 ? ret : UPDATE_ReplaceUpdate(pstEntry, pszBinPath);
    if (ret != 0) {
        UPDATE_REPORT("RelocateUpdate failed.\n");
        UPDATE_SetFail(ret);
    }
    return ret;
}

} // namespace

// The length limit leaves room for the closing NUL: with nSize 512, a line of 511 characters fits
// and one of 512 is refused. On refusal pszCmd is emptied, so nSize must be at least 1.
int UPDATE_FormatLaunchCmd(const char *pszDir, const char *pszPara, char *pszCmd, size_t nSize)
{
    std::string cmd = LaunchCmd(pszDir, pszPara);
    // A cut line would run the updater with a lost or broken argument.
    if (cmd.size() >= nSize) {
        UPDATE_REPORT("Launch update cmd refused: %u characters, at most %u\n", static_cast<unsigned>(cmd.size()),
                      static_cast<unsigned>(nSize - 1));
        pszCmd[0] = '\0';
        return -1;
    }
    UPDATE_StrCopy(pszCmd, nSize, cmd);
    return 0;
}

// A hard link needs both names on the same file system and fails if the link name already exists.
// The package's data then survives the removal of its first name.
int UPDATE_CreateLink(UPDATE_LINK_S *pstLink)
{
    if (::link(pstLink->szBinName, pstLink->szLinkName) != 0) {
        UPDATE_REPORT("failed to create hard link %s for %s, error %s\n", pstLink->szLinkName, pstLink->szBinName,
                      std::strerror(errno));
        return -1;
    }
    UPDATE_LOGONLY("create hard link %s success\n", pstLink->szLinkName);
    return 0;
}

int UPDATE_Launch(const char *pszDir, const char *pszPara)
{
    char szCmd[UPDATE_LAUNCH_CMD_SIZE];
    if (UPDATE_FormatLaunchCmd(pszDir, pszPara, szCmd, sizeof(szCmd)) != 0) {
        return -1;
    }
    UPDATE_LOGONLY("%s\n", szCmd);
    UPDATE_REPORT("Launch update cmd (%s)\n", szCmd);
    // The package's updater asks its boot-loader confirmation on this
    // terminal, and holds the update with this process (and after it).
    int ret = UPDATE_SystemOnTerminal(szCmd, UPDATE_InstanceFd());
    if (ret != 0) {
        UPDATE_REPORT("Launch update cmd (%s) failed\n", szCmd);
    }
    return ret;
}

int UPDATE_ReadSelfExe(char *pszName, size_t nSize)
{
    // readlink adds no NUL and cuts silently, so a result that fills the buffer counts as too
    // long. With nSize 256, 255 bytes are accepted and the NUL goes to index 255.
    ssize_t n = ::readlink("/proc/self/exe", pszName, nSize);
    if (n < 0 || static_cast<size_t>(n) >= nSize) {
        const int iErr = n < 0 ? errno : ENAMETOOLONG;
        pszName[0] = '\0';
        UPDATE_REPORT("read update link failed, error: %s\n", std::strerror(iErr));
        return -1;
    }
    pszName[n] = '\0';
    return 0;
}

// The command is built in the caller's buffer so that the caller can log it after a failure.
// pszDest goes in unquoted and must be a plain shell word.
int UPDATE_CopySelf(const char *pszExe, const char *pszDest, char *pszCmd, size_t nSize)
{
    UPDATE_StrFormat(pszCmd, nSize, "cp  -f %s %s", UPDATE_ShellQuote(pszExe).c_str(), pszDest);
    int ret = UPDATE_System(pszCmd);
    if (ret != 0) {
        return ret;
    }
    if (!SameSizeAsSelf(pszDest)) {
        (void)::unlink(pszDest);
        return -1;
    }
    return 0;
}

int UPDATE_Relocate(char **argv)
{
    char szExe[UPDATE_EXE_NAME_SIZE];
    if (UPDATE_ReadSelfExe(szExe, sizeof(szExe)) != 0) {
        return -1;
    }
    if (std::strcmp(szExe, UPDATE_MEMUPDATE_FILE) == 0 || std::strcmp(szExe, UPDATE_BUSYBOX_FILE) == 0) {
        return 0;
    }
    char szCmd[UPDATE_SELF_COPY_CMD_SIZE];
    int ret = UPDATE_CopySelf(szExe, UPDATE_MEMUPDATE_FILE, szCmd, sizeof(szCmd));
    if (ret != 0) {
        UPDATE_LOGONLY("failed to exec cmd %s, iRet %d\n", szCmd, ret);
        return ret;
    }
    // Whatever is buffered would be lost with the old image; the lock is not.
    std::fflush(nullptr);
    const int iLockFd = UPDATE_InstanceFd();
    if (iLockFd >= 0) {
        (void)::fcntl(iLockFd, F_SETFD, 0);
    }
    ::execv(UPDATE_MEMUPDATE_FILE, argv);
    if (iLockFd >= 0) {
        (void)::fcntl(iLockFd, F_SETFD, FD_CLOEXEC);
    }
    UPDATE_LOGONLY("failed to start progress %s \n", UPDATE_MEMUPDATE_FILE);
    return -1;
}

int RelocateUpdate(UPDATE_PARA_S *pstPara, const char *pszExtra, const char *pszArg0)
{
    if (pstPara->TransType >= UPDATE_TRANS_KIND_NUM) {
        UPDATE_Usage();
        return -1;
    }
    int ret = UPDATE_CheckRemote(pstPara);
    if (ret != 0) {
        UPDATE_CloseLog();
        return ret;
    }
    if (UPDATE_ClaimInstance(pszArg0) != 0) {
        return -1;
    }
    auto pstH = std::make_unique<HANDON_S>();
    ret = FetchHead(pstPara, pstH.get());
    ret = ret != 0 ? ret : VerifyPackage(pstPara, pstH.get());
    ret = ret != 0 ? ret : ExtractUpdater(pstH->szBinPath);
    if (ret != 0) {
        return ret;
    }
    char szDir[UPDATE_BIN_DIR_SIZE];
    ret = UPDATE_GetBinDir(pstH->szBinPath, szDir);
    if (ret != 0) {
        return ret;
    }
    char szPara[UPDATE_PARA_TEXT_SIZE] = {};
    UPDATE_BuildRelaunchPara(pstPara, pszExtra, szPara);
    return UPDATE_Launch(szDir, szPara);
}
