/*
 * Turns a request to put one image on one partition into a command line and runs it. The two entry
 * points, UPDATE_WriteSubImage and UPDATE_WriteImageFile, check the paths, pack the arguments and
 * branch on the flash type, with NAND as the fallback for other values. The partition's role,
 * found by comparing its device name with g_pstBoardProfile, then decides whether it is written or
 * only erased or emptied. NOR and NAND writes go through the exec runner with retries; eMMC
 * commands go through the shell once, followed by a cache flush.
 */
#include "flash/update_writer.h"

#include <cstdarg>
#include <cstring>
#include <string>
#include <unistd.h>

#include "flash/update_board.h"
#include "base/update_log.h"
#include "base/update_text.h"

namespace {

constexpr size_t WRITER_CMD_LEN = 1024;
// Ten attempts with a pause between them, so a write that keeps failing adds nine seconds of
// waiting.
constexpr int WRITER_RUNS = 10;
constexpr long WRITER_MIB = 1048576;

// UPDATE_WriteSubImage runs its NOR commands and NAND erases through PKG_TOOL,
// UPDATE_WriteImageFile through SYS_TOOL.
constexpr const char *PKG_TOOL = "/tmp/busybox";
constexpr const char *SYS_TOOL = "/bin/busybox";
// The pattern needs a shell to expand it, so this must go through UPDATE_System and not the exec
// runner.
constexpr const char *RUNTIME_CLEAR_CMD = "rm -rf /var/runtime/*";
constexpr const char *PARTINFO_NAME = "mdc.bin";

// Selects only the message texts in RunWithRetry; the retry behaviour is the same for both.
enum WRITER_KIND_E { WRITER_NOR, WRITER_NAND };

// uint32_t need not be unsigned long, and a variadic argument must match its %lu exactly.
unsigned long Num(uint32_t ul)
{
    return static_cast<unsigned long>(ul);
}

// Formats a whole command or nothing: a cut command must never run.
__attribute__((format(printf, 3, 4))) int FormatCmd(char *pszCmd, size_t nSize, const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    size_t n = UPDATE_StrFormatV(pszCmd, nSize, pszFmt, ap);
    va_end(ap);
    // A full buffer counts as cut: with 1024 bytes, a length of 1022 passes and 1023 is refused.
    // The text is emptied as well, so a caller that missed the -1 would not hold half a command.
    if (n + 1 >= nSize) {
        pszCmd[0] = '\0';
        return -1;
    }
    return 0;
}

// Null is refused here so that the writers below can compare and format both names without
// checking again.
bool AcceptablePath(const char *pszPath)
{
    return pszPath != nullptr && !UPDATE_HasBlank(pszPath);
}

UPDATE_WRITE_ENV_S RunProbes()
{
    UPDATE_WRITE_ENV_S stEnv{};
    // The probes answer 0 for yes, hence the comparison that turns each into a plain flag.
    stEnv.bYaffs2 = UPDATE_CmdlineHasYaffs2() == 0;
    stEnv.bJffs2 = UPDATE_CmdlineHasJffs2() == 0;
    stEnv.bSquashfs = UPDATE_CmdlineHasSquashfs() == 0;
    stEnv.bUbiRuntime = UPDATE_IsUbiRuntimeMounted() == 0;
    stEnv.bExt4 = UPDATE_CmdlineHasExt4() == 0;
    return stEnv;
}

// Ext4 is left out on purpose of the test: an ext4 board counts as having no classic root here,
// yet IsBareBoard does not call it bare. Such a board therefore has its configuration emptied as a
// volume but gets no special boot-loader command.
bool HasClassicRootFs(const UPDATE_WRITE_ENV_S *pstEnv)
{
    return pstEnv->bYaffs2 || pstEnv->bJffs2 || pstEnv->bSquashfs;
}

// Runs an exec command up to ten times, one second apart.
int RunWithRetry(const char *pszCmd, WRITER_KIND_E eKind)
{
    for (int i = 0; i < WRITER_RUNS; ++i) {
        int rc = UPDATE_Exec(pszCmd);
        if (rc == 0) {
            return 0;
        }
        if (eKind == WRITER_NOR) {
            UPDATE_REPORT("NOR flash write failed[%d] error [%d]\n", i, rc);
        } else {
            UPDATE_REPORT("NAND flash write failed[%d].\n", i);
        }
        // No pause after the last attempt, since nothing follows it but the final message.
        if (i + 1 < WRITER_RUNS) {
            sleep(1);
        }
    }
    if (eKind == WRITER_NOR) {
        UPDATE_REPORT("NOR flash write final failed.\n");
    } else {
        UPDATE_REPORT("NAND flash write final failed.\n");
    }
    return -1;
}

void ShowCmd(const char *pszCmd)
{
    UPDATE_REPORT("%s\n", pszCmd);
    UPDATE_PRINT("%s\n", pszCmd);
}

// pszTool: the multi-call program carrying flashcp and flash_eraseall;
// pszChip: the device flashcp writes through.
int WriteNor(const UPDATE_WRITE_ARGS_S *pstArgs, const char *pszTool, const char *pszEraseTool,
             const char *pszChip)
{
    char szCmd[WRITER_CMD_LEN];
    int rc = 0;
    // The configuration partition is only erased, on its own device; the file, the length and the
    // offsets are not used for it.
    if (UPDATE_IsPartRole(pstArgs->pszDevName, MTD_CONFIG)) {
        // A null erase tool runs flash_eraseall under its own name instead of as an applet of the
        // multi-call program.
        rc = pszEraseTool != nullptr
                 ? FormatCmd(szCmd, sizeof(szCmd), "%s flash_eraseall %s", pszEraseTool, pstArgs->pszDevName)
                 : FormatCmd(szCmd, sizeof(szCmd), "flash_eraseall %s", pstArgs->pszDevName);
    } else {
        // No separate erase comes first, because flashcp erases the stretch it writes, and each
        // retry therefore repeats the erase. A file offset of 4096, a length of 65536 and a flash
        // offset of 131072 become "-g 4096 -l 65536 -o 131072".
        rc = FormatCmd(szCmd, sizeof(szCmd), "%s flashcp -g %lu -l %lu -o %lu %s %s", pszTool,
                       Num(pstArgs->ulFileOffset), Num(pstArgs->ulFileLength), Num(pstArgs->ulFlashOffset),
                       pstArgs->pszFile, pszChip);
    }
    if (rc != 0) {
        return -1;
    }
    ShowCmd(szCmd);
    return RunWithRetry(szCmd, WRITER_NOR);
}

// The erase is tried once, unlike the writes. Its exit code goes back unchanged, so a failure can
// be a value other than -1.
int EraseNand(const char *pszTool, const char *pszDevName)
{
    char szCmd[WRITER_CMD_LEN];
    if (FormatCmd(szCmd, sizeof(szCmd), "%s flash_eraseall %s", pszTool, pszDevName) != 0) {
        return -1;
    }
    ShowCmd(szCmd);
    int rc = UPDATE_Exec(szCmd);
    if (rc != 0) {
        UPDATE_LOGONLY("Erase flash failed, err=%d\n", rc);
        UPDATE_REPORT("Erase flash failed.\n");
    }
    return rc;
}

int FormatNandWriteCmd(char *pszCmd, size_t nSize, bool bProgramStyle, const UPDATE_WRITE_ARGS_S *pstArgs)
{
    // Both formats take the same four arguments in the same order, so one argument list serves
    // either.
    return FormatCmd(pszCmd, nSize, bProgramStyle ? "/usr/sbin/nandwrite -o %s -g %lu -l %lu -m %s"
                                                  : "/usr/sbin/nandwrite -p %s -g %lu -l %lu -m %s",
                     pstArgs->pszDevName, Num(pstArgs->ulFileOffset), Num(pstArgs->ulFileLength), pstArgs->pszFile);
}

// eMMC: one shell command, then flush the page cache so that the next
// reader sees the partition, not stale pages.
int RunEmmcCmd(const char *pszCmd, const char *pszDevName)
{
    // A failed command skips the flush. After a good one the syncs must precede drop_caches,
    // because the kernel drops only clean pages and would keep those not yet written back.
    if (UPDATE_System(pszCmd) != 0) {
        UPDATE_REPORT("update %s failed!\n", pszDevName);
        return -1;
    }
    (void)UPDATE_System("sync");
    (void)UPDATE_System("sync");
    (void)UPDATE_System("echo 1 > /proc/sys/vm/drop_caches");
    return 0;
}

// The partition-info slot is written where the board driver says "mdc.bin"
// lives; without an answer, to the slot's own device.
void PartInfoTarget(const char *pszDevName, char *pszTarget, size_t nSize)
{
    HAL_PART_INFO_S stInfo{};
    stInfo.lFlashType = FLASH_TYPE_EMMC;
    UPDATE_StrCopy(stInfo.szPartName, PARTINFO_NAME);
    int rc = UPDATE_GetPartIndex(&stInfo);
    // The driver fills this field, so it is terminated here before being read as a string.
    stInfo.szDevName[sizeof(stInfo.szDevName) - 1] = '\0';
    // A zero result with an empty name is no answer either, and falls through to the slot's own
    // device.
    if (rc == 0 && stInfo.szDevName[0] != '\0') {
        UPDATE_REPORT("update part info! begin write to %s\n", stInfo.szDevName);
        UPDATE_StrCopy(pszTarget, nSize, stInfo.szDevName);
        return;
    }
    UPDATE_LOGONLY("get %s part info failed ! iRet = %d\n", PARTINFO_NAME, rc);
    UPDATE_StrCopy(pszTarget, nSize, pszDevName);
}

int WriteSubEmmc(const UPDATE_WRITE_ARGS_S *pstArgs)
{
    char szCmd[WRITER_CMD_LEN];
    // Configuration on eMMC is reset by emptying the runtime directory; the image file is not read
    // at all.
    if (UPDATE_IsPartRole(pstArgs->pszDevName, MTD_CONFIG)) {
        UPDATE_StrCopy(szCmd, RUNTIME_CLEAR_CMD);
    } else {
        char szTarget[sizeof(HAL_PART_INFO_S::szDevName)];
        if (UPDATE_IsPartRole(pstArgs->pszDevName, MTD_PARTINFO)) {
            PartInfoTarget(pstArgs->pszDevName, szTarget, sizeof(szTarget));
        } else {
            UPDATE_StrCopy(szTarget, pstArgs->pszDevName);
        }
        // The amount copied is bounded by the partition size, not by ulFileLength, which this path
        // does not use.
        if (UPDATE_FormatDdCmd(szCmd, sizeof(szCmd), pstArgs->pszFile, szTarget, pstArgs->lPartSize,
                               pstArgs->ulFileOffset) != 0) {
            return -1;
        }
    }
    UPDATE_REPORT("update CMD :%s\n", szCmd);
    // The failure message names the requested device even where the partition-info lookup
    // redirected the write.
    return RunEmmcCmd(szCmd, pstArgs->pszDevName);
}

int WriteImageEmmc(const UPDATE_WRITE_ARGS_S *pstArgs)
{
    const char *pszDev = pstArgs->pszDevName;
    char szCmd[WRITER_CMD_LEN];
    int rc = 0;
    if (UPDATE_IsPartRole(pszDev, MTD_CONFIG)) {
        UPDATE_StrCopy(szCmd, RUNTIME_CLEAR_CMD);
    } else if (UPDATE_IsPartRole(pszDev, MTD_PROGRAM) || UPDATE_IsPartRole(pszDev, MTD_ACTIVEX) ||
               UPDATE_IsPartRole(pszDev, MTD_KERNEL) || UPDATE_IsPartRole(pszDev, MTD_BOOTLOAD)) {
        // These four roles are written to their own device node by dd; the remaining ones except
        // configuration go to mmcwrite below.
        rc = UPDATE_FormatDdCmd(szCmd, sizeof(szCmd), pstArgs->pszFile, pszDev, pstArgs->lPartSize,
                                pstArgs->ulFileOffset);
    } else {
        // mmcwrite is given no device name: it gets the file offset, length, flash offset and
        // partition size in hex, in that order. It runs from the copy in /var/cmdtmp that
        // UPDATE_CopyTools makes, so that step has to come first. The file name is quoted because
        // a shell reads this command.
        rc = FormatCmd(szCmd, sizeof(szCmd), "/var/cmdtmp/mmcwrite %s 0x%x 0x%x 0x%x 0x%x",
                       UPDATE_ShellQuote(pstArgs->pszFile).c_str(), pstArgs->ulFileOffset, pstArgs->ulFileLength,
                       pstArgs->ulFlashOffset, static_cast<uint32_t>(pstArgs->lPartSize));
    }
    if (rc != 0) {
        return -1;
    }
    UPDATE_REPORT("update CMD is %s\n", szCmd);
    return RunEmmcCmd(szCmd, pszDev);
}

// Configuration on a UBI runtime (or a board without a classic root file
// system) lives in a volume: emptying it is the whole update.
bool ConfigIsVolume(const UPDATE_WRITE_ENV_S *pstEnv, const char *pszDevName)
{
    // A yaffs2 board with a UBI runtime mounted gives true; the same board without it gives false
    // and has the partition erased instead.
    return UPDATE_IsPartRole(pszDevName, MTD_CONFIG) && (pstEnv->bUbiRuntime || !HasClassicRootFs(pstEnv));
}

void SyncTvconfigMmap()
{
    UPDATE_SYNC_MMAP_REQ_S stReq{};
    UPDATE_StrCopy(stReq.szCmd, "sync_mmap");
    UPDATE_StrCopy(stReq.szArg, "1");
    (void)UPDATE_SyncMmap(&stReq);
}

int WriteSubNand(const UPDATE_WRITE_ENV_S *pstEnv, const UPDATE_WRITE_ARGS_S *pstArgs)
{
    // Has to be decided before the erase: a volume is emptied through its files, and its partition
    // is not erased.
    if (ConfigIsVolume(pstEnv, pstArgs->pszDevName)) {
        (void)UPDATE_System(RUNTIME_CLEAR_CMD);
        UPDATE_REPORT("rm -rf /var/runtime/*.\n");
        return 0;
    }
    int rc = EraseNand(PKG_TOOL, pstArgs->pszDevName);
    if (rc != 0) {
        return rc;
    }
    // The erased partition is already the finished result for configuration, so no image follows.
    if (UPDATE_IsPartRole(pstArgs->pszDevName, MTD_CONFIG)) {
        UPDATE_REPORT("Write flash over.\n");
        return 0;
    }
    char szCmd[WRITER_CMD_LEN];
    const char *pszMarker = nullptr;
    // pszMarker is set only for the special and program-style writes and is printed ahead of the
    // command.
    if (UPDATE_FormatSubNandCmd(szCmd, sizeof(szCmd), pstEnv, pstArgs, &pszMarker) != 0) {
        return -1;
    }
    if (pszMarker != nullptr) {
        UPDATE_PRINT("%s\n", pszMarker);
    }
    ShowCmd(szCmd);
    // Retries repeat the write alone; the erase above has run once.
    if (RunWithRetry(szCmd, WRITER_NAND) != 0) {
        return -1;
    }
    if (!HasClassicRootFs(pstEnv) && UPDATE_IsPartRole(pstArgs->pszDevName, MTD_TVCONFIG)) {
        SyncTvconfigMmap();
    }
    UPDATE_REPORT("Write flash over.\n");
    return 0;
}

// Consults no probes, so unlike UPDATE_FormatSubNandCmd it picks the -o form for the program and
// plug-in partitions on every board, whatever the root file system.
int WriteImageNand(const UPDATE_WRITE_ARGS_S *pstArgs)
{
    int rc = EraseNand(SYS_TOOL, pstArgs->pszDevName);
    if (rc != 0) {
        return rc;
    }
    // Configuration skips the write and goes straight to the closing message: its erase was the
    // whole job.
    if (!UPDATE_IsPartRole(pstArgs->pszDevName, MTD_CONFIG)) {
        char szCmd[WRITER_CMD_LEN];
        bool bProgram = UPDATE_IsPartRole(pstArgs->pszDevName, MTD_PROGRAM) ||
                        UPDATE_IsPartRole(pstArgs->pszDevName, MTD_ACTIVEX);
        if (FormatNandWriteCmd(szCmd, sizeof(szCmd), bProgram, pstArgs) != 0) {
            return -1;
        }
        ShowCmd(szCmd);
        if (RunWithRetry(szCmd, WRITER_NAND) != 0) {
            return -1;
        }
    }
    UPDATE_REPORT("Write flash over.\n");
    return 0;
}

} // namespace

bool UPDATE_IsPartRole(const char *pszDevName, int iSlot)
{
    // Without a board profile no device has a role, so callers treat each partition as an ordinary
    // one and write the image to it.
    if (pszDevName == nullptr || g_pstBoardProfile == nullptr || iSlot < 0 || iSlot >= BOARD_PART_NUM) {
        return false;
    }
    const char *pszSlotDev = g_pstBoardProfile->astPart[iSlot].pszDevName;
    // Roles are matched by device name alone. Should two slots share a device, both match, and the
    // order of the callers' tests decides.
    return pszSlotDev != nullptr && std::strcmp(pszSlotDev, pszDevName) == 0;
}

namespace {

// None of the four root file-system words is on the kernel command line.
bool IsBareBoard(const UPDATE_WRITE_ENV_S *pstEnv)
{
    return !HasClassicRootFs(pstEnv) && !pstEnv->bExt4;
}

// Yaffs2 board writing the program or web plug-in partition (nandwrite -o).
bool IsProgramStyle(const UPDATE_WRITE_ENV_S *pstEnv, const char *pszDevName)
{
    return pstEnv->bYaffs2 &&
           (UPDATE_IsPartRole(pszDevName, MTD_PROGRAM) || UPDATE_IsPartRole(pszDevName, MTD_ACTIVEX));
}

// Bare board writing the boot loader or tvconfig partition.
bool IsBareSpecial(const UPDATE_WRITE_ENV_S *pstEnv, const char *pszDevName)
{
    return IsBareBoard(pstEnv) &&
           (UPDATE_IsPartRole(pszDevName, MTD_BOOTLOAD) || UPDATE_IsPartRole(pszDevName, MTD_TVCONFIG));
}

} // namespace

long UPDATE_PartSizeMiB(int32_t lPartSize)
{
    // Rounds down: 8388608 gives 8, and so does 8912896, which is 8.5 MiB.
    return static_cast<long>(lPartSize) / WRITER_MIB;
}

int UPDATE_FormatDdCmd(char *pszCmd, size_t nSize, const char *pszFile, const char *pszTarget, int32_t lPartSize,
                       uint32_t ulFileOffset)
{
    // skip_bytes makes dd read skip as bytes while count stays in 1 MiB blocks. A partition of
    // 8388608 bytes and a file offset of 65536 give "count=8 skip=65536". dd stops earlier where
    // the file ends. Both names are quoted because the callers hand this text to a shell.
    return FormatCmd(pszCmd, nSize, "dd if=%s of=%s bs=1M count=%ld skip=%lu iflag=skip_bytes",
                     UPDATE_ShellQuote(pszFile).c_str(), UPDATE_ShellQuote(pszTarget).c_str(),
                     UPDATE_PartSizeMiB(lPartSize), Num(ulFileOffset));
}

int UPDATE_FormatSubNandCmd(char *pszCmd, size_t nSize, const UPDATE_WRITE_ENV_S *pstEnv,
                            const UPDATE_WRITE_ARGS_S *pstArgs, const char **ppszMarker)
{
    *ppszMarker = nullptr;
    const char *pszDev = pstArgs->pszDevName;
    // The two special cases cannot overlap: a bare board has no yaffs2, and the program style
    // requires it.
    if (IsBareSpecial(pstEnv, pszDev)) {
        // Both special writes are announced with the boot-loader word.
        *ppszMarker = "MTD_BOOTLOAD";
        if (UPDATE_IsPartRole(pszDev, MTD_BOOTLOAD)) {
            return FormatCmd(pszCmd, nSize, "/usr/sbin/nandwrite_mboot -g %lu -l %lu -m %s",
                             Num(pstArgs->ulFileOffset), Num(pstArgs->ulFileLength), pstArgs->pszFile);
        }
        // The target volume is fixed in the text; pszDev only selected this branch.
        return FormatCmd(pszCmd, nSize, "/usr/sbin/ubiupdatevol /dev/ubi0_0 --skip %lu -s %lu %s",
                         Num(pstArgs->ulFileOffset), Num(pstArgs->ulFileLength), pstArgs->pszFile);
    }
    bool bProgram = IsProgramStyle(pstEnv, pszDev);
    if (bProgram) {
        *ppszMarker = "MTD_PROGRAM";
    }
    return FormatNandWriteCmd(pszCmd, nSize, bProgram, pstArgs);
}

int UPDATE_SyncMmap(UPDATE_SYNC_MMAP_REQ_S *pstReq)
{
    (void)pstReq;
    return 0;
}

int UPDATE_WriteSubImage(const char *pszDevName, const char *pszFile, int32_t lPartSize, int32_t lFlashType,
                         uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    // The exec runner splits at blanks: such a path would become two words.
    if (!AcceptablePath(pszDevName) || !AcceptablePath(pszFile)) {
        return -1;
    }
    // The offsets and the length share one type, so a swap in this positional list would still
    // compile. The struct keeps the caller's pointers, which need to live only for this call.
    const UPDATE_WRITE_ARGS_S stArgs{pszDevName, pszFile, lPartSize, ulFileOffset, ulFileLength, ulFlashOffset};
    const UPDATE_WRITE_ENV_S stEnv = RunProbes();
    UPDATE_REPORT("Begin write flash, mtd:%s\n", pszDevName);
    if (lFlashType == FLASH_TYPE_NOR) {
        // NOR images go through the whole-chip device at their flash offset.
        if (WriteNor(&stArgs, PKG_TOOL, PKG_TOOL, NOR_CHIP_DEV) != 0) {
            return -1;
        }
    } else if (lFlashType == FLASH_TYPE_EMMC) {
        if (WriteSubEmmc(&stArgs) != 0) {
            return -1;
        }
    } else {
        // NAND returns directly because it writes its own closing message. Its result may be the
        // erase tool's code, so callers should test for nonzero and not for -1.
        return WriteSubNand(&stEnv, &stArgs);
    }
    UPDATE_REPORT("Write flash over.\n");
    return 0;
}

int UPDATE_WriteImageFile(const char *pszDevName, const char *pszFile, int32_t lPartSize, int32_t lFlashType,
                          uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset)
{
    if (!AcceptablePath(pszDevName) || !AcceptablePath(pszFile)) {
        return -1;
    }
    const UPDATE_WRITE_ARGS_S stArgs{pszDevName, pszFile, lPartSize, ulFileOffset, ulFileLength, ulFlashOffset};
    UPDATE_REPORT("Begin write flash, mtd:%s\n", pszDevName);
    if (lFlashType == FLASH_TYPE_NOR) {
        // Here flashcp writes through the given device, so ulFlashOffset counts from the start of
        // that device, whereas UPDATE_WriteSubImage counts it from the start of the whole chip.
        if (WriteNor(&stArgs, SYS_TOOL, nullptr, pszDevName) != 0) {
            return -1;
        }
    } else if (lFlashType == FLASH_TYPE_EMMC) {
        if (WriteImageEmmc(&stArgs) != 0) {
            return -1;
        }
    } else {
        return WriteImageNand(&stArgs);
    }
    UPDATE_REPORT("Write flash over.\n");
    return 0;
}
