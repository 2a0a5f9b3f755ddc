#include "package/update_decrypt.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/platform_util.h>
#include <pthread.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"
#include "flash/update_board.h"

namespace {

constexpr size_t DECRYPT_CMD_SIZE = 512;
#define DECRYPT_APPLET "/tmp/busybox"

// The key file exists only while the jobs run: it goes on every way out.
struct KeyFileGuard {
    ~KeyFileGuard() { ::unlink(UPDATE_KEY_FILE); }
};

struct HandOff {
    DECRYPT_JOB_S *pstJobs = nullptr;
    UPDATE_FILE_STRUCT_S *pstFiles = nullptr;
    uint32_t ulNum = 0; // jobs filled
};

// Claims job i and ties it to file slot i, which the caller still has to fill. Returns null once
// the table is full.
DECRYPT_JOB_S *NextJob(HandOff *pstHand, const char *pszBinFile)
{
    if (pstHand->ulNum >= DECRYPT_JOB_NUM) {
        return nullptr;
    }
    uint32_t i = pstHand->ulNum++;
    DECRYPT_JOB_S *pstJob = &pstHand->pstJobs[i];
    pstJob->pszBinFile = pszBinFile;
    pstJob->pstFile = &pstHand->pstFiles[i];
    pstJob->pszKeyFile = UPDATE_KEY_FILE;
    // Entry i starts at i * AES_KEY_ENTRY_LEN with its name, so the key lies AES_KEY_NAME_LEN
    // bytes further on.
    pstJob->ulKeyPos = i * AES_KEY_ENTRY_LEN + AES_KEY_NAME_LEN;
    return pstJob;
}

int AddWholeImage(HandOff *pstHand, int fd, const char *pszBinFile, const UPDATE_FILE_STRUCT_S *pstEntry,
                  const unsigned char *pucRecord)
{
    DECRYPT_JOB_S *pstJob = NextJob(pstHand, pszBinFile);
    if (pstJob == nullptr) {
        return -1;
    }
    *pstJob->pstFile = *pstEntry;
    static_assert(sizeof(pstEntry->szFileName) == AES_KEY_NAME_LEN);
    return AES_WriteKeyEntry(fd, pstEntry->szFileName, pucRecord);
}

int AddProgram(HandOff *pstHand, int fd, const char *pszBinFile, const UPDATE_FILE_STRUCT_S *pstEntry,
               const unsigned char *pucRecord)
{
    // Room for the whole split is checked first, because the loop below dereferences NextJob's
    // result without a null test.
    if (pstHand->ulNum + AES_PART_NUM > DECRYPT_JOB_NUM) {
        return -1;
    }
    UPDATE_FILE_STRUCT_S astParts[AES_PART_NUM];
    UPDATE_SplitProgram(pstEntry, astParts);
    for (const UPDATE_FILE_STRUCT_S &stPart : astParts) {
        *NextJob(pstHand, pszBinFile)->pstFile = stPart;
    }
    return UPDATE_WritePartKeys(fd, pucRecord, astParts);
}

// Jobs in table order, their key entries in the same order.
int FillJobs(HandOff *pstHand, int fd, const char *pszBinFile, uint32_t ulFileNum,
             const UPDATE_FILE_STRUCT_S *pstFileStruct, const unsigned char *pucRecord)
{
    const BOARD_PART_S *pstPart = g_pstBoardProfile->astPart;
    for (uint32_t j = 0; j < ulFileNum; j++) {
        auto lPos = static_cast<int32_t>(j);
        int rc = 0;
        // An entry at any other position gets neither a job nor a key entry.
        if (lPos == pstPart[MTD_BOOTLOAD].lImageIndex || lPos == pstPart[MTD_KERNEL].lImageIndex) {
            rc = AddWholeImage(pstHand, fd, pszBinFile, &pstFileStruct[j], pucRecord);
        } else if (lPos == pstPart[MTD_PROGRAM].lImageIndex) {
            rc = AddProgram(pstHand, fd, pszBinFile, &pstFileStruct[j], pucRecord);
        }
        if (rc != 0) {
            return -1;
        }
    }
    return 0;
}

// Whether sample position p of the package belongs to the range, as the
// applet walks it: a sample of some group, written back by its job.
bool IsSampleOf(uint64_t ullStart, uint64_t ullLen, uint64_t p)
{
    const uint64_t ullEnd = ullStart + ullLen;
    if (p < ullStart) {
        return false;
    }
    // Every sample of a group lies within its 272 bytes.
    const uint64_t ullGroup = ullStart + (p - ullStart) / AES_GROUP_LEN * AES_GROUP_LEN;
    if (ullGroup >= ullEnd) {
        return false;
    }
    uint64_t aullPos[AES_BLOCK_LEN];
    const uint32_t ulCount = AES_SampleGroup(AES_HANDOFF_STRIDE, ullEnd - ullGroup, aullPos);
    for (uint32_t k = 0; k < ulCount; k++) {
        if (ullGroup + aullPos[k] == p) {
            return true;
        }
    }
    return false;
}

// Up to six jobs; a chain is the set of jobs linked by shared bytes, named
// by its lowest job.
struct CHAINS_S {
    uint32_t aulRoot[DECRYPT_JOB_NUM];
};

uint32_t Root(const CHAINS_S &stChains, uint32_t i)
{
    while (stChains.aulRoot[i] != i) {
        i = stChains.aulRoot[i];
    }
    return i;
}

void Link(CHAINS_S *pstChains, uint32_t i, uint32_t j)
{
    const uint32_t a = Root(*pstChains, i);
    const uint32_t b = Root(*pstChains, j);
    pstChains->aulRoot[std::max(a, b)] = std::min(a, b);
}

CHAINS_S FindChains(const HandOff &stHand)
{
    CHAINS_S stChains {};
    for (uint32_t i = 0; i < DECRYPT_JOB_NUM; i++) {
        stChains.aulRoot[i] = i;
    }
    for (uint32_t i = 0; i < stHand.ulNum; i++) {
        for (uint32_t j = 0; j < stHand.ulNum; j++) {
            const UPDATE_FILE_STRUCT_S &a = *stHand.pstJobs[i].pstFile;
            const UPDATE_FILE_STRUCT_S &b = *stHand.pstJobs[j].pstFile;
            if (i != j && b.ulFileLength != 0 &&
                UPDATE_SharesSample(a.ulFileOffset, a.ulFileLength, b.ulFileOffset, b.ulFileLength)) {
                Link(&stChains, i, j);
            }
        }
    }
    return stChains;
}

struct CHAIN_RUN_S {
    HandOff *pstHand;
    const CHAINS_S *pstChains;
    uint32_t ulRoot;
};

// A shared byte was encrypted once per image, in table order: undone in
// the reverse order, the last job of the chain first.
void *RunChain(void *pArg)
{
    const auto *pstRun = static_cast<const CHAIN_RUN_S *>(pArg);
    for (uint32_t i = pstRun->pstHand->ulNum; i-- > 0;) {
        DECRYPT_JOB_S *pstJob = &pstRun->pstHand->pstJobs[i];
        if (Root(*pstRun->pstChains, i) == pstRun->ulRoot && pstJob->pstFile->ulFileLength != 0) {
            UPDATE_DecryptThread(pstJob);
        }
    }
    return nullptr;
}

// Starts the jobs that have bytes to decrypt (a length of 0 would mean "to
// the end of the file" to the applet) and waits for every one it started.
// Jobs that share no byte run side by side; a chain runs in one thread,
// started when its last job is reached.
int RunJobs(HandOff *pstHand)
{
    const CHAINS_S stChains = FindChains(*pstHand);
    pthread_t aThreads[DECRYPT_JOB_NUM];
    CHAIN_RUN_S astRuns[DECRYPT_JOB_NUM];
    bool abStarted[DECRYPT_JOB_NUM] = {};
    uint32_t aulLast[DECRYPT_JOB_NUM] = {};
    for (uint32_t i = 0; i < pstHand->ulNum; i++) {
        if (pstHand->pstJobs[i].pstFile->ulFileLength != 0) {
            aulLast[Root(stChains, i)] = i;
        }
    }
    int rc = 0;
    for (uint32_t i = 0; i < pstHand->ulNum && rc == 0; i++) {
        DECRYPT_JOB_S *pstJob = &pstHand->pstJobs[i];
        if (pstJob->pstFile->ulFileLength == 0) {
            continue;
        }
        UPDATE_REPORT("To decrypt -f %.*s \n", static_cast<int>(UPDATE_FILE_NAME_SIZE), pstJob->pstFile->szFileName);
        const uint32_t ulRoot = Root(stChains, i);
        if (aulLast[ulRoot] != i) {
            continue;
        }
        astRuns[ulRoot] = {pstHand, &stChains, ulRoot};
        rc = pthread_create(&aThreads[ulRoot], nullptr, RunChain, &astRuns[ulRoot]);
        abStarted[ulRoot] = rc == 0;
    }
    for (uint32_t i = 0; i < pstHand->ulNum; i++) {
        if (abStarted[i]) {
            pthread_join(aThreads[i], nullptr);
        }
    }
    for (uint32_t i = 0; i < pstHand->ulNum && rc == 0; i++) {
        const DECRYPT_JOB_S &stJob = pstHand->pstJobs[i];
        rc = stJob.pstFile->ulFileLength != 0 && stJob.iResult != 0 ? -1 : 0;
    }
    return rc;
}

} // namespace

bool UPDATE_SharesSample(uint32_t ulOffA, uint32_t ulLenA, uint32_t ulOffB, uint32_t ulLenB)
{
    constexpr uint32_t ulIncomplete = (AES_BLOCK_LEN - 1) * AES_HANDOFF_STRIDE;
    if (ulLenA <= ulIncomplete || ulLenB == 0) {
        return false;
    }
    // Only the last complete group reaches past the range.
    const uint64_t ullEnd = uint64_t {ulOffA} + ulLenA;
    const uint64_t ullLast = ulOffA + uint64_t {(ulLenA - ulIncomplete - 1) / AES_GROUP_LEN} * AES_GROUP_LEN;
    uint64_t aullPos[AES_BLOCK_LEN];
    AES_SampleGroup(AES_HANDOFF_STRIDE, UINT64_MAX, aullPos);
    for (uint64_t ullPos : aullPos) {
        if (ullLast + ullPos >= ullEnd && IsSampleOf(ulOffB, ulLenB, ullLast + ullPos)) {
            return true;
        }
    }
    return false;
}

// Divides the whole AES groups as evenly as possible into adjoining ranges, the first r parts
// taking one group more. If AES_PART_NUM were 4, ten groups would give q = 2, r = 2 and parts of
// 3, 3, 2 and 2 groups. With fewer groups than parts the last parts get length 0, which RunJobs
// skips.
void UPDATE_SplitProgram(const UPDATE_FILE_STRUCT_S *pstProgram, UPDATE_FILE_STRUCT_S astParts[AES_PART_NUM])
{
    uint32_t n = pstProgram->ulFileLength / AES_GROUP_LEN;
    uint32_t q = n / AES_PART_NUM;
    uint32_t r = n % AES_PART_NUM;
    uint32_t ulOffset = pstProgram->ulFileOffset;
    for (uint32_t k = 0; k < AES_PART_NUM; k++) {
        astParts[k] = UPDATE_FILE_STRUCT_S{};
        memcpy(astParts[k].szFileName, pstProgram->szFileName, sizeof(astParts[k].szFileName));
        astParts[k].ulFileOffset = ulOffset;
        astParts[k].ulFileLength = (k < r ? q + 1 : q) * AES_GROUP_LEN;
        ulOffset += astParts[k].ulFileLength;
    }
}

void *UPDATE_DecryptThread(void *pArg)
{
    auto *pstJob = static_cast<DECRYPT_JOB_S *>(pArg);
    // The name may fill its field without a NUL; the extra zeroed byte ends the copy.
    char szName[UPDATE_FILE_NAME_SIZE + 1] = {};
    memcpy(szName, pstJob->pstFile->szFileName, strnlen(pstJob->pstFile->szFileName, UPDATE_FILE_NAME_SIZE));
    char szBin[DECRYPT_CMD_SIZE];
    char szKey[DECRYPT_CMD_SIZE];
    // One more than the limit: a command of 511 characters fits, a longer
    // one shows as cut.
    char szCmd[DECRYPT_CMD_SIZE + 1];
    // Set before the checks, so that a command that is never run counts as a failed job.
    pstJob->iResult = -1;
    // A command cut at its limit would decrypt something else: not run.
    if (UPDATE_ShellQuoteTo(szBin, sizeof(szBin), pstJob->pszBinFile) == 0 &&
        UPDATE_ShellQuoteTo(szKey, sizeof(szKey), pstJob->pszKeyFile) == 0 &&
        UPDATE_StrFormat(szCmd, sizeof(szCmd), "%s aes_decrypt -f %s -s %u -L %u -S %u -K %s -p %u", DECRYPT_APPLET,
                         szBin, pstJob->pstFile->ulFileOffset, pstJob->pstFile->ulFileLength, AES_HANDOFF_STRIDE,
                         szKey, pstJob->ulKeyPos) < DECRYPT_CMD_SIZE) {
        pstJob->iResult = UPDATE_System(szCmd);
    }
    if (pstJob->iResult != 0) {
        UPDATE_REPORT("update decrypt %s failed!\n", szName);
    }
    return nullptr;
}

int UPDATE_DecryptBin(const char *pszBinFile, uint32_t ulFileNum, const UPDATE_FILE_STRUCT_S *pstFileStruct,
                      const char *pszImageIdent)
{
    unsigned char aucRecord[AES_KEY_RECORD_LEN];
    AES_BuildKeyRecord(pszImageIdent, aucRecord);
    // Made afresh and never through a link someone left in its place.
    ::unlink(UPDATE_KEY_FILE);
    UPDATE_Fd fd(::open(UPDATE_KEY_FILE, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
        UPDATE_PRINT("open file %s failed! \n", UPDATE_KEY_FILE);
        return -1;
    }
    // Declared once the open has succeeded and destroyed after RunJobs has joined its threads, so
    // the key file stays until the last child ends.
    KeyFileGuard stGuard;
    UPDATE_Block<DECRYPT_JOB_S> jobs(static_cast<DECRYPT_JOB_S *>(calloc(DECRYPT_JOB_NUM, sizeof(DECRYPT_JOB_S))));
    UPDATE_Block<UPDATE_FILE_STRUCT_S> files(
        static_cast<UPDATE_FILE_STRUCT_S *>(calloc(DECRYPT_JOB_NUM, sizeof(UPDATE_FILE_STRUCT_S))));
    if (!files.Valid()) {
        UPDATE_REPORT("malloc dec program.img pstFileStruct failed.\n");
    }
    if (!jobs.Valid() || !files.Valid()) {
        mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
        return -1;
    }
    HandOff stHand{jobs.Get(), files.Get(), 0};
    int rc = FillJobs(&stHand, fd.Get(), pszBinFile, ulFileNum, pstFileStruct, aucRecord);
    // The stack copy is no longer needed: the jobs take their keys from the file.
    mbedtls_platform_zeroize(aucRecord, sizeof(aucRecord));
    // The file is closed before a job reads it, and a failed close counts as a failed key write.
    if (fd.Reset() != 0 || rc != 0) {
        return -1;
    }
    return RunJobs(&stHand);
}
