#include "update/update_worker.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <termios.h>
#include <unistd.h>

#include "acquire/update_download.h"
#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_status.h"
#include "base/update_text.h"
#include "flash/update_board.h"
#include "flash/update_nvram.h"
#include "flash/update_prepare.h"
#include "package/update_ahead.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "package/update_pipeline.h"
#include "update/update_cmdline.h"
#include "update/update_comm.h"
#include "version/update_decision.h"

namespace {

// Static, so every call of UPDATE_Confirm shares it: two prompts must not run at once.
char s_szAnswer[UPDATE_ANSWER_SIZE];

// Everything one run of the worker holds; the blocks go with it on every way out.
struct WORKER_S {
    // Borrowed: the main thread frees the request, and only once it has seen the worker return.
    // Deleting WORKER_S leaves it alone.
    UPDATE_PARA_S *pstPara;
    uint16_t UpdateType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t CheckFlag;
    // One byte more than the head text, so that it always ends in a NUL.
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1];
    UPDATE_Block<char> compatList;
    unsigned char DigSig[UPDATE_DIGSIG_SIZE];
    char szSource[UPDATE_PARA_TEXT_SIZE];
    char szBinPath[UPDATE_PARA_TEXT_SIZE];
    // Zero until UPDATE_CheckUpdateValid is given its address in Decide, so nothing before that
    // step may use it.
    uint32_t ulCrc;
    UPDATE_Block<UPDATE_FILE_STRUCT_S> table;
};

// Kinds that contact a server, so that the device's own services must stop first.
bool FetchesFromServer(uint16_t usTransType)
{
    return usTransType == UPDATE_TRANS_TFTP || usTransType == UPDATE_TRANS_FTP || usTransType == 4;
}

bool UbootOutsideFirstStage(uint16_t usType)
{
    // Both bits are masked out and only the boot-loader bit may remain; other targets in the
    // request make no difference.
    return (usType & (UPDATE_TARGET_UBOOT | UPDATE_TARGET_UPDATE)) == UPDATE_TARGET_UBOOT;
}

// The blocks go before the code is published, since the watch can see it at once and the main
// thread then starts to end the run.
void GiveUp(WORKER_S *pstW, int iCode)
{
    pstW->compatList.Reset();
    pstW->table.Reset();
    UPDATE_SetFail(iCode);
}

int PrepareDevice(const WORKER_S *pstW)
{
    // Other transfer kinds keep the services running until WriteTargets, which makes the same test
    // just before it writes.
    if (FetchesFromServer(pstW->TransType) && !g_bServicesStopped) {
        UPDATE_StopServices();
    }
    if (UbootOutsideFirstStage(pstW->UpdateType) || (pstW->UpdateType & UPDATE_TARGET_CONFIG) != 0) {
        UPDATE_REPORT("Nothing to do.\n");
        // This 0 skips only the copying of tools; the run still goes on to FetchPackage.
        return 0;
    }
    UPDATE_REPORT("cp lib and tools.\n");
    if (UPDATE_CopyTools() != 0) {
        UPDATE_LOGONLY("Falied to read LD lib source\n");
        return -5;
    }
    return 0;
}

int FetchPackage(WORKER_S *pstW)
{
    pstW->compatList.Reset(static_cast<char *>(calloc(1, UPDATE_COMPAT_SIZE)));
    if (!pstW->compatList.Valid()) {
        UPDATE_REPORT("Failed to alloc compatlist memory.\n");
        return -2;
    }
    const UPDATE_PARA_S *pstPara = pstW->pstPara;
    // Fills szSource and szBinPath, which the head call below and all later steps take as input.
    UPDATE_GetBinPath(pstPara, pstW->szSource, pstW->szBinPath);
    int ret = UPDATE_GetImageHead(pstW->TransType, pstPara->Remote, pstPara->User, pstPara->Password,
                                  pstW->szSource, pstPara->Url, pstW->szBinPath, pstW->szHead,
                                  pstW->compatList.Get(), pstW->DigSig);
    if (ret != 0) {
        UPDATE_REPORT("Failed to get Image head.\n");
        return ret;
    }
    // Reset takes ownership of the table. It stays held until the last job that points into it has
    // returned.
    pstW->table.Reset(UPDATE_GetFileStruct(pstW->szBinPath));
    if (!pstW->table.Valid()) {
        UPDATE_REPORT("update failed! please try again!\n");
        return -1;
    }
    return 0;
}

int ConfirmUboot(const WORKER_S *pstW)
{
    if (!UbootOutsideFirstStage(pstW->UpdateType)) {
        return 0;
    }
    UPDATE_REPORT("warning: it will be a risk to update u-boot!");
    if (UPDATE_Confirm() != 0) {
        UPDATE_REPORT("\r\nuser quit updating u-boot.bin!\n");
        return -1;
    }
    return 0;
}

// The environment is rewritten for the boot loader that is about to be
// written, by the process that writes it, after its confirmation: a first
// stage that hands on leaves it to the package's updater, so that a
// declined prompt there leaves the old boot loader an environment it reads.
// A check-only run writes nothing.
bool WritesUbootHere(const WORKER_S *pstW)
{
    return (pstW->UpdateType & UPDATE_TARGET_UBOOT) != 0 && pstW->CheckFlag != 1 &&
           !UPDATE_PassHandsOn(pstW->UpdateType, pstW->table.Get());
}

int Decide(WORKER_S *pstW)
{
    // Comes before the environment and the model are touched, so a refused package leaves both as
    // they were.
    int ret = UPDATE_CheckUpdateValid(pstW->ForceFlag, pstW->CheckFlag, pstW->UpdateType, pstW->szHead,
                                      pstW->compatList.Get(), &pstW->ulCrc);
    if (ret != 0) {
        UPDATE_REPORT("check update valid failed.\n");
        return ret;
    }
    pstW->compatList.Reset();
    if (WritesUbootHere(pstW)) {
        if (UPDATE_NeedUpdateEnv() == 1) {
            ret = UPDATE_UpdateEnvCrc();
            if (ret != 0) {
                UPDATE_REPORT("\nfailed to update back env iRet %d.\n", ret);
                // The caller gets a plain -1; the code of the environment update appears only in
                // the message.
                return -1;
            }
            UPDATE_REPORT("\nsuccess to update envcrc bakenvcrc. \n");
        } else {
            UPDATE_REPORT("\nno need to update envcrc bakenvcrc. \n");
        }
    }
    if (UPDATE_NeedCopyModel() == 1) {
        UPDATE_CopyModel();
    }
    return 0;
}

// A package the normal run refuses is refused by a check-only run too.
int CheckPassEntries(WORKER_S *pstW)
{
    // The job only borrows the path, table and signature from pstW, so CheckOnly may release the
    // table only after this call.
    UPDATE_JOB_S stJob = {pstW->pstPara, 0, nullptr, pstW->szBinPath, pstW->table.Get(), pstW->ulCrc, pstW->DigSig};
    return UPDATE_CheckTargets(&stJob);
}

// Checks the CRC, then the signature, then the entries. The first failure clears the package files
// and returns its own code: -9, -12 or -1.
int CheckOnly(WORKER_S *pstW)
{
    if (UPDATE_CheckCrc(pstW->ulCrc, pstW->szBinPath) != 0) {
        UPDATE_REPORT("update check crc failed.\n");
        UPDATE_ClearAll();
        return -9;
    }
    // The signature is compared only where the key file exists; elsewhere the run goes straight on
    // to the entries.
    if (access(UPDATE_PUB_KEY_FILE, F_OK) == 0) {
        if (UPDATE_CheckDigSig(pstW->szBinPath, pstW->DigSig) != 0) {
            UPDATE_REPORT("update check digital signature failed.\n");
            UPDATE_ClearAll();
            return -12;
        }
        UPDATE_LOGONLY("Count sha256 over!\n");
    }
    // Refused like the other check failures: the package goes with it.
    if (CheckPassEntries(pstW) != 0) {
        UPDATE_ClearAll();
        return -1;
    }
    pstW->table.Reset();
    // DoneFlag ends the watch with 0 although the rate never reaches 100. Both fields change under
    // one lock because the watch copies the whole status under it.
    pthread_mutex_lock(&g_stUpdateMutex);
    g_stUpdateStatus.UpdateRate = 0;
    g_stUpdateStatus.DoneFlag = 1;
    pthread_mutex_unlock(&g_stUpdateMutex);
    return 0;
}

bool IsCompleteUpdate(uint16_t usType)
{
    // The request must name exactly the targets this board has. With a board set of binary 0111, a
    // request for 0111 is complete, while 0011 is not. A first stage never counts as complete.
    const uint32_t ulBoardSet = g_pstBoardProfile->ulTargetMask & UPDATE_TARGET_ALL;
    return (usType & UPDATE_TARGET_ALL) == ulBoardSet && (usType & UPDATE_TARGET_UPDATE) == 0;
}

int WriteTargets(WORKER_S *pstW)
{
    if (!g_bServicesStopped) {
        UPDATE_StopServices();
    }
    UPDATE_JOB_S stJob = {pstW->pstPara, 0, nullptr, pstW->szBinPath, pstW->table.Get(), pstW->ulCrc, pstW->DigSig};
    int ret = UPDATE_UpdateTargets(&stJob);
    if (ret != 0) {
        UPDATE_REPORT("update failed! please try again!, ulRet=%d\n", ret);
        return ret;
    }
    UPDATE_SetRate(99);
    // The watch ends with success once it reads 100, so no step after this can still turn the run
    // into a failure.
    UPDATE_SetRate(100);
    if (IsCompleteUpdate(pstW->UpdateType)) {
        // The decision cuts the head at its first '$'; cutting here as well
        // keeps the record right whatever it leaves behind.
        const std::string_view head(pstW->szHead);
        // "A1$B2" gives "A1"; without a '$', find returns npos and substr keeps the whole head.
        // The string supplies the terminator that a view lacks.
        const std::string inner(head.substr(0, head.find('$')));
        UPDATE_WriteRecord(inner.c_str());
    }
    return 0;
}

int RunWorker(WORKER_S *pstW)
{
    int ret = PrepareDevice(pstW);
    if (ret == 0) {
        ret = FetchPackage(pstW);
    }
    if (ret == 0) {
        ret = ConfirmUboot(pstW);
    }
    if (ret == 0) {
        ret = Decide(pstW);
    }
    if (ret != 0) {
        return ret;
    }
    return pstW->CheckFlag == 1 ? CheckOnly(pstW) : WriteTargets(pstW);
}

} // namespace

void *UPDATE_LoadUpdate(void *pArg)
{
    UPDATE_LOGONLY("UPDATE_LoadUpdate\n");
    // Large buffers: off the thread's stack.
    auto *pstW = new (std::nothrow) WORKER_S{};
    if (pstW == nullptr) {
        UPDATE_REPORT("Failed to alloc compatlist memory.\n");
        UPDATE_SetFail(-2);
        return nullptr;
    }
    pstW->pstPara = static_cast<UPDATE_PARA_S *>(pArg);
    pstW->UpdateType = pstW->pstPara->UpdateType;
    pstW->TransType = pstW->pstPara->TransType;
    pstW->ForceFlag = pstW->pstPara->ForceFlag;
    pstW->CheckFlag = pstW->pstPara->CheckFlag;
    // A package already in place is verified while the stage waits for its
    // tool copy; the check steps wait for the result.
    if (!UPDATE_TransFromServer(pstW->TransType)) {
        UPDATE_GetBinPath(pstW->pstPara, pstW->szSource, pstW->szBinPath);
        UPDATE_StartPasses(pstW->szBinPath);
    }
    const int ret = RunWorker(pstW);
    UPDATE_StopPasses();
    if (ret != 0) {
        GiveUp(pstW, ret);
    } else if (pstW->CheckFlag != 1) {
        UPDATE_REPORT("done!\n");
        pstW->table.Reset();
        UPDATE_ClearTmp();
    }
    delete pstW;
    return nullptr;
}

int UPDATE_Confirm(void)
{
    struct termios stKept {};
    // Remembers whether there are settings to put back; restoring without them would write zeros
    // to the terminal.
    const bool bKept = tcgetattr(STDIN_FILENO, &stKept) == 0;
    struct termios stNew = stKept;
    stNew.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    UPDATE_PRINT("\r\nplease make sure the device will not be powered off or rebooted while updating!");
    UPDATE_PRINT("\r\nplease confirm (y/n):");
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stNew) != 0) {
        UPDATE_LOGONLY("Set Attributes First Failed!\n");
    }
    // Raw mode delivers each byte as it is typed and leaves Enter as CR, the byte that
    // UPDATE_ReadLine stops at. TCSAFLUSH discards input typed ahead, so an earlier "y" cannot
    // answer the prompt.
    cfmakeraw(&stNew);
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &stNew) != 0) {
        UPDATE_LOGONLY("Set Attributes Second Failed!\n");
    }
    UPDATE_ReadLine(s_szAnswer);
    if (bKept) {
        tcsetattr(STDIN_FILENO, TCSANOW, &stKept);
    }
    // The match is exact: "Y", "yes " and an empty line all count as a refusal.
    return strcmp(s_szAnswer, "yes") == 0 || strcmp(s_szAnswer, "y") == 0 ? 0 : -1;
}

namespace {

constexpr unsigned char KEY_CR = 13;
constexpr unsigned char KEY_BACKSPACE = 8;
constexpr unsigned char KEY_ESCAPE = 27;

void Echo(std::string_view text)
{
    // write bypasses stdio, so buffered prompt text must go out first or the echo would overtake
    // it.
    fflush(stdout);
    while (!text.empty()) {
        ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        // A short write is continued: if 2 of the 3 bytes of "\b \b" went out, the next round
        // sends the last one. Other errors drop the rest, which costs only the echo.
        text.remove_prefix(static_cast<size_t>(n));
    }
}

// 1 when a byte came, 0 at the end of input or on a read error.
int ReadByte(unsigned char *pucByte)
{
    for (;;) {
        ssize_t n = read(STDIN_FILENO, pucByte, 1);
        if (n == 1) {
            return 1;
        }
        // A signal must not look like the end of input, which would cut the answer short.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return 0;
    }
}

} // namespace

void UPDATE_ReadLine(char *pszLine)
{
    size_t nLen = 0;
    bool bEscape = false;
    bool bSequence = false;
    unsigned char ucByte = 0;
    while (ReadByte(&ucByte) == 1 && ucByte != KEY_CR) {
        if (ucByte == KEY_BACKSPACE) {
            if (nLen > 0) {
                // Steps back, overwrites the character with a space and steps back again, so
                // screen and buffer stay in step.
                Echo("\b \b");
                --nLen;
            }
        } else if (ucByte == KEY_ESCAPE) {
            bEscape = true;
        } else if (ucByte == '[') {
            // Cursor up arrives as 27, '[', 'A': the first byte sets bEscape, the second
            // bSequence, and the third is dropped. An 'A' typed without that prefix is stored as
            // text.
            bSequence = bSequence || bEscape;
        } else if (ucByte >= 'A' && ucByte <= 'D' && bSequence) {
            // A cursor key: nothing of it is stored.
            bEscape = false;
            bSequence = false;
        } else if (ucByte >= 32 && ucByte <= 126 && nLen < UPDATE_ANSWER_SIZE - 1) {
            const char c = static_cast<char>(ucByte);
            Echo(std::string_view(&c, 1));
            pszLine[nLen++] = c;
        }
    }
    // nLen stops at 511, so the terminator fits the 512 bytes. Input that ends at once gives an
    // empty line.
    pszLine[nLen] = '\0';
}
