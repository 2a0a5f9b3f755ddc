#include "package/update_pipeline.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "acquire/update_download.h"
#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_status.h"
#include "base/update_text.h"
#include "custom/update_custom.h"
#include "custom/update_language.h"
#include "flash/update_board.h"
#include "flash/update_writer.h"
#include "package/update_decrypt.h"
#include "package/update_integrity.h"
#include "package/update_unpack.h"
#include "update/update_cmdline.h"
#include "update/update_comm.h"
#include "update/update_relaunch.h"
#include "version/update_version.h"

namespace {

// Set by the first package check of this process. Later passes rely on it:
// by then decryption may have changed the file so that it no longer matches
// its CRC and signature.
bool g_bPackageVerified = false;

// Set by the first hand-off of an encrypted package, which gives one second
// stage every step of the run: it decrypts the package in place, so that a
// second stage launched for a later step would refuse it. The later steps
// of this process then only pass on that launch's result.
bool g_bHandedOn = false;
// Read only while g_bHandedOn is set; a launch for an unencrypted package stores its result here
// too, but nothing returns it later.
int g_iHandedOnResult = 0;

// Values of statfs f_type for the two RAM file systems from which NeedRelocate lets a package be
// used in place.
constexpr uint32_t FS_MAGIC_TMPFS = 0x01021994;
constexpr uint32_t FS_MAGIC_RAMFS = 0x858458f6;
// The low six target bits; a pass with one of them set stops the flash collectors before it
// writes.
constexpr uint32_t TARGETS_FLASH = 0x003F;
constexpr size_t UBOOT_REV_SIZE = 128;

// ---- Sub-image table ----

int32_t SlotPos(int iSlot)
{
    // The board profile gives the table position of a slot's sub-image. The program's position P
    // is also the base for the updater at P + 4 and the customization archive at P + 6.
    return g_pstBoardProfile->astPart[iSlot].lImageIndex;
}

// The bound is the count of the last table read, so the job's table must come from that same read.
// Positions at or beyond the count give nullptr.
const UPDATE_FILE_STRUCT_S *Entry(const UPDATE_JOB_S *pstJob, int32_t lPos)
{
    return UPDATE_GetFileEntry(pstJob->pstFileStruct, g_ulSubImageNum, lPos);
}

// Absence has two forms, a position beyond the count and an entry of length 0. Both become 0 here,
// so callers need a single test.
uint32_t EntryLength(const UPDATE_FILE_STRUCT_S *pstEntry)
{
    return pstEntry == nullptr ? 0 : pstEntry->ulFileLength;
}

} // namespace

// An entry whose bytes are not in the package would have a partition erased
// and then written short or from foreign bytes, or a partial updater run:
// every entry used is checked before anything is erased, written or extracted.
int UPDATE_CheckEntries(const UPDATE_FILE_STRUCT_S *pstTable, const char *pszBinFile, const int32_t *plPos,
                        size_t ulNum)
{
    struct stat st {};
    if (::stat(pszBinFile, &st) != 0) {
        UPDATE_REPORT("update check sub images of %s error %s.\n", pszBinFile, std::strerror(errno));
        return -1;
    }
    for (size_t i = 0; i < ulNum; i++) {
        const UPDATE_FILE_STRUCT_S *pstEntry = UPDATE_GetFileEntry(pstTable, g_ulSubImageNum, plPos[i]);
        // An absent entry passes, so a result of 0 means that nothing lies out of range, not that
        // every position has data. CheckTargetsPresent tests for presence.
        if (pstEntry != nullptr && !UPDATE_EntryInPackage(pstEntry, static_cast<uint64_t>(st.st_size))) {
            UPDATE_REPORT("sub image %d (%s) out of range: offset %lu, length %lu, package %llu bytes.\n",
                          static_cast<int>(plPos[i]), pstEntry->szFileName,
                          static_cast<unsigned long>(pstEntry->ulFileOffset),
                          static_cast<unsigned long>(pstEntry->ulFileLength),
                          static_cast<unsigned long long>(st.st_size));
            return -1;
        }
    }
    return 0;
}

// The force flag skips the CRC only when it is exactly 1, and it has no effect on the signature
// check, which depends on the public key file being there. A failure calls UPDATE_ClearAll and
// returns -9 for the CRC or -12 for the signature.
int UPDATE_CheckPackage(uint16_t usForceFlag, uint32_t ulCrc, const char *pszBinFile, const unsigned char *pucDigSig)
{
    if (usForceFlag != 1 && UPDATE_CheckCrc(ulCrc, pszBinFile) != 0) {
        UPDATE_REPORT("update check crc failed.\n");
        UPDATE_ClearAll();
        return -9;
    }
    if (::access(UPDATE_PUB_KEY_FILE, F_OK) == 0) {
        if (UPDATE_CheckDigSig(pszBinFile, pucDigSig) != 0) {
            UPDATE_REPORT("update check digital signature failed.\n");
            UPDATE_ClearAll();
            return -12;
        }
        UPDATE_LOGONLY("Count sha256 over!\n");
    }
    return 0;
}

namespace {

// ---- Package check ----

int CheckPackage(const UPDATE_JOB_S *pstJob, const char *pszBinFile)
{
    if (g_bPackageVerified) {
        return 0;
    }
    int ret = UPDATE_CheckPackage(pstJob->pstPara->ForceFlag, pstJob->ulCrc, pszBinFile, pstJob->DigSig);
    // Only the signature failure is recorded as the failure status here; a CRC failure travels in
    // the return value alone.
    if (ret == -12) {
        UPDATE_SetFail(-12);
    }
    // Set on success only, so a failed check is made again by the next pass instead of being
    // remembered as done.
    g_bPackageVerified = ret == 0;
    return ret;
}

// The file is a separate parameter because a hand-off may check the relocated copy, while the
// table stays the one in the job. The offsets hold for both, as the copy has the same bytes.
int CheckEntries(const UPDATE_JOB_S *pstJob, const char *pszBinFile, const int32_t *plPos, size_t ulNum)
{
    return UPDATE_CheckEntries(pstJob->pstFileStruct, pszBinFile, plPos, ulNum);
}

// rm -rf also succeeds when the directory does not exist, so a board without OEM files passes. A
// nonzero code ends the pass in UPDATE_ProcessPackage.
int RemoveOem(void)
{
    constexpr const char *CMD = "rm -rf " UPDATE_OEM_DIR;
    UPDATE_LOGONLY("rm oem \n");
    int ret = UPDATE_System(CMD);
    if (ret != 0) {
        UPDATE_LOGONLY("rm oem : %s failed.\n", CMD);
    }
    return ret;
}

// ---- First-stage hand-off ----

bool NeedRelocate(const char *pszBinFile)
{
    // A package already at the target path must not be relocated: cp refuses to copy a file onto
    // itself, and that would fail the hand-off.
    if (std::strcmp(pszBinFile, UPDATE_TMP_BIN_FILE) == 0) {
        return false;
    }
    struct statfs st {};
    if (::statfs(pszBinFile, &st) != 0) {
        UPDATE_REPORT("update check fs of file %s error %s.\n", pszBinFile, std::strerror(errno));
        // When the file system cannot be determined, the copy is chosen. If the file is missing,
        // cp then fails and the hand-off stops there.
        return true;
    }
    // f_type is a signed int on 32-bit ARM; the ramfs magic does not fit it.
    const auto ulType = static_cast<uint32_t>(st.f_type);
    if (ulType != FS_MAGIC_TMPFS && ulType != FS_MAGIC_RAMFS) {
        UPDATE_REPORT("update file %s in fs 0x%lx (neither 0x%lx nor 0x%lx).\n", pszBinFile,
                      static_cast<unsigned long>(ulType), static_cast<unsigned long>(FS_MAGIC_TMPFS),
                      static_cast<unsigned long>(FS_MAGIC_RAMFS));
        return true;
    }
    return false;
}

int RelocatePackage(const char *pszBinFile)
{
    UPDATE_REPORT("update relocate %s -> %s\n", pszBinFile, UPDATE_TMP_BIN_FILE);
    // The path becomes part of a command line, so it is quoted to stay one argument even with a
    // space in it.
    std::string cmd = "cp -f " + UPDATE_ShellQuote(pszBinFile) + " " UPDATE_TMP_BIN_FILE;
    int ret = UPDATE_System(cmd.c_str());
    if (ret != 0) {
        UPDATE_LOGONLY("relocate cmd %s failed.\n", cmd.c_str());
    }
    return ret;
}

// "<dir>/<name>", without doubling a slash the directory ends with.
void JoinPath(char *pszDst, size_t ulSize, const char *pszDir, std::string_view name)
{
    // An empty directory counts as having no slash, so "" and "/" both give "/name", while "/tmp"
    // gives "/tmp/name".
    std::string_view dir(pszDir);
    bool bSlash = !dir.empty() && dir.back() == '/';
    // The precision limits the read to the view's length, since a string_view need not end with a
    // NUL.
    UPDATE_StrFormat(pszDst, ulSize, "%s%s%.*s", pszDir, bSlash ? "" : "/", static_cast<int>(name.size()),
                     name.data());
}

int LinkPackage(const UPDATE_JOB_S *pstJob, const char *pszDir, UPDATE_LINK_S *pstLink)
{
    // The temporary string lives until the end of this statement, so the view passed to JoinPath
    // stays valid during the call. It must not be kept beyond it.
    JoinPath(pstLink->szLinkName, sizeof(pstLink->szLinkName), pszDir, std::string("ln") + pstJob->pszFileName);
    JoinPath(pstLink->szBinName, sizeof(pstLink->szBinName), pszDir, UPDATE_BIN_NAME);
    if (::access(pstLink->szLinkName, F_OK) == 0) {
        return 0;
    }
    if (UPDATE_CreateLink(pstLink) != 0) {
        return -1;
    }
    // Marks a link made by this call. A link that was already there returns earlier and leaves the
    // field as the caller set it.
    pstLink->ulLinked = 1;
    return 0;
}

// Tests the mark in memory, not the file. Decrypt empties it, so after a successful decryption
// this process treats the package as plain.
bool IsEncrypted(void)
{
    return std::strcmp(g_stVersionInfo.szEncryptFlag, UPDATE_ENCRYPT_MARK) == 0;
}

// Prepares and launches the second stage. The options are built first, then the place of the
// package is settled, and only then is it checked, so the bytes checked are those at the path the
// updater is taken from.
int HandOff(UPDATE_JOB_S *pstJob, UPDATE_LINK_S *pstLink, int32_t lUpdaterPos)
{
    char szPara[UPDATE_PARA_TEXT_SIZE] = {};
    const bool bWholeRun = IsEncrypted();
    // An encrypted package gets the targets of every step of the update type, because one launch
    // must do the whole run. Otherwise the second stage gets this pass's targets without the
    // updater bit; UPDATE_PassHandsOn requires that bit, so keeping it would ask for another
    // hand-off.
    if (bWholeRun) {
        UPDATE_AppendStepTargets(pstJob->pstPara->UpdateType, szPara, sizeof(szPara));
    } else {
        UPDATE_AppendTarget(pstJob->ulTargets & ~static_cast<uint32_t>(UPDATE_TARGET_UPDATE), 0, szPara);
    }
    UPDATE_AppendFlags(pstJob->pstPara->ForceFlag, 0, szPara);
    UPDATE_REPORT("after encode, szUpdatePara: %s\n", szPara);
    UPDATE_REPORT("update dir: %s \n", "/tmp");

    char szBinFile[UPDATE_PARA_TEXT_SIZE];
    char szDir[UPDATE_BIN_DIR_SIZE];
    // A local copy, because relocation changes the path for this hand-off while the job keeps the
    // original one.
    UPDATE_StrCopy(szBinFile, pstJob->pszBinFile);
    bool bRelocate = NeedRelocate(szBinFile);
    UPDATE_REPORT("update path check bin: %s, need: %s, Relocale: %u \n", szBinFile, UPDATE_TMP_BIN_FILE,
                  bRelocate ? 1U : 0U);
    int ret = 0;
    if (bRelocate) {
        ret = RelocatePackage(szBinFile);
        UPDATE_StrCopy(szBinFile, UPDATE_TMP_BIN_FILE);
        UPDATE_StrCopy(szDir, "/tmp");
    } else {
        ret = UPDATE_GetBinDir(szBinFile, szDir);
    }
    // Each step runs only if all before it returned 0. The package check and the range check must
    // stay ahead of UPDATE_ReplaceUpdate, which uses the updater's entry to read the file.
    ret = ret != 0 ? ret : CheckPackage(pstJob, szBinFile);
    ret = ret != 0 ? ret : CheckEntries(pstJob, szBinFile, &lUpdaterPos, 1);
    ret = ret != 0 ? ret : UPDATE_ReplaceUpdate(Entry(pstJob, lUpdaterPos), szBinFile);
    ret = ret != 0 ? ret : LinkPackage(pstJob, szDir, pstLink);
    if (ret != 0) {
        return ret;
    }
    UPDATE_SetRate(20);
    ret = UPDATE_Launch(szDir, szPara);
    // Set after the launch whatever its result, so a failed launch of an encrypted package is not
    // repeated. A failure before the launch returns earlier and leaves the flag alone, so a later
    // step can try again.
    g_bHandedOn = bWholeRun;
    g_iHandedOnResult = ret;
    return ret;
}

// ---- Writing stage: tools, decryption, customization ----

// The decryption jobs and the partition writer run /tmp/busybox.
int EnsureBusybox(void)
{
    // A usable file is kept. Otherwise the name becomes a link to /tmp/update or, when that cannot
    // be run, a copy of the running program.
    if (::access(UPDATE_BUSYBOX_FILE, R_OK | X_OK) == 0) {
        return 0;
    }
    // The buffer starts with the link command and is also handed to UPDATE_CopySelf, so the
    // failure line below prints whatever it holds by then.
    char szCmd[UPDATE_SELF_COPY_CMD_SIZE] = "ln -s /tmp/update " UPDATE_BUSYBOX_FILE;
    int ret = 0;
    if (::access("/tmp/update", R_OK | X_OK) == 0) {
        ret = UPDATE_System(szCmd);
    } else {
        char szExe[UPDATE_EXE_NAME_SIZE];
        if (UPDATE_ReadSelfExe(szExe, sizeof(szExe)) != 0) {
            return -1;
        }
        ret = UPDATE_CopySelf(szExe, UPDATE_BUSYBOX_FILE, szCmd, sizeof(szCmd));
    }
    if (ret != 0) {
        UPDATE_REPORT("exec cmd %s failed\n", szCmd);
    }
    return ret;
}

// Does nothing for a package without the mark. It changes the package file itself, so it must come
// after the CRC and signature checks and before any sub-image is read for writing.
int Decrypt(const UPDATE_JOB_S *pstJob)
{
    VERSION_INFO_S &stInfo = g_stVersionInfo;
    if (std::strcmp(stInfo.szEncryptFlag, UPDATE_ENCRYPT_MARK) != 0) {
        return 0;
    }
    if (UPDATE_DecryptBin(pstJob->pszBinFile, g_ulSubImageNum, pstJob->pstFileStruct, stInfo.szImageIdent) != 0) {
        UPDATE_REPORT("Bin decrypte failed.\n");
        UPDATE_SetFail(-1);
        return -1;
    }
    // The mark in the file is removed only after the decryption has succeeded, and the one in
    // memory only after both. A failure in either step records -1 and ends the pass before a
    // partition is written.
    if (UPDATE_DelEncryptFlag(pstJob->pszBinFile) != 0) {
        UPDATE_REPORT("Bin encrypte flag del failed.\n");
        UPDATE_SetFail(-1);
        return -1;
    }
    // The cleared mark keeps later passes from decrypting again. The count
    // stays: later passes still find their entries by it.
    stInfo.szImageIdent[0] = '\0';
    stInfo.szEncryptFlag[0] = '\0';
    return 0;
}

// *piResult gets the OEM installation's code, which does not stop the pass.
int Customize(const UPDATE_JOB_S *pstJob, int *piResult)
{
    const UPDATE_FILE_STRUCT_S *pstCustom = Entry(pstJob, SlotPos(MTD_PROGRAM) + UPDATE_POS_CUSTOM);
    UPDATE_LOGONLY("customization length: %d.\n", static_cast<int>(EntryLength(pstCustom)));
    // Skipped when the boot loader is a target. CheckWriteEntries uses the same condition for the
    // archive's range check, so the two must change together.
    if (EntryLength(pstCustom) == 0 || (pstJob->ulTargets & UPDATE_TARGET_UBOOT) != 0) {
        return 0;
    }
    UPDATE_LOGONLY("update custom file.\n");
    // A failed unpack is returned and stops the pass, unlike a failed installation, which is only
    // stored for the end of WritePass.
    int ret = UPDATE_UnpackFile(pstJob->pszBinFile, pstCustom->ulFileOffset, pstCustom->ulFileLength,
                                UPDATE_CUSTOM_ZIP_FILE);
    if (ret != 0) {
        UPDATE_LOGONLY("update unpack custom file failed.\n");
        return ret;
    }
    UPDATE_LOGONLY("update UPDATE_LoadCustom.\n");
    ret = UPDATE_LoadCustom(UPDATE_CUSTOM_ZIP_FILE);
    if (ret != 0) {
        UPDATE_LOGONLY("load custom failed.\n");
        *piResult = ret;
    }
    return 0;
}

// Counts the partitions listed in /proc/mtd. The heading line does not begin with "mtd" and is
// left out. If the file cannot be opened the count is 0, and StopCollectors kills nothing.
int CountMtdLines(void)
{
    UPDATE_File file(std::fopen("/proc/mtd", "r"));
    if (!file.Valid()) {
        UPDATE_REPORT("Failed to open %s\n", std::strerror(errno));
        return 0;
    }
    int iCount = 0;
    // fgets returns a line longer than 255 characters in pieces. Only a piece that begins a line
    // may count, so "mtd" at the start of a later piece is not taken for another partition.
    bool bLineStart = true;
    char szPiece[256];
    while (std::fgets(szPiece, sizeof(szPiece), file.Get()) != nullptr) {
        if (bLineStart && std::strncmp(szPiece, "mtd", 3) == 0) {
            ++iCount;
        }
        bLineStart = std::strchr(szPiece, '\n') != nullptr;
    }
    return iCount;
}

// The collectors would write to the flash file systems while they are
// rewritten.
void StopCollectors(void)
{
    int iCount = CountMtdLines();
    // Partition numbers start at 0, so a count of 6 tries mtd0 to mtd5. The results are ignored,
    // because a partition without a jffs2 collector makes killall fail.
    for (int j = 0; j < iCount; j++) {
        char szCmd[64];
        UPDATE_StrFormat(szCmd, sizeof(szCmd), "killall -9 jffs2_gcd_mtd%d", j);
        UPDATE_REPORT("kill cmd %s\n", szCmd);
        (void)UPDATE_System(szCmd);
    }
}

// ---- Partition writes ----

struct WRITE_S {
    int iSlot;   // profile slot: table position and device
    int iLayout; // flash layout entry: partition size
};

// Each pair keeps the slot and the layout index of one partition together, so WritePart does not
// combine the device of one with the size of another.
constexpr WRITE_S WRITE_KERNEL = {MTD_KERNEL, FLASH_PART_KERNEL};
constexpr WRITE_S WRITE_PROGRAM = {MTD_PROGRAM, FLASH_PART_PROGRAM};
constexpr WRITE_S WRITE_TVCONFIG = {MTD_TVCONFIG, FLASH_PART_TVCONFIG};
constexpr WRITE_S WRITE_UBOOT = {MTD_BOOTLOAD, FLASH_PART_BOOTLOAD};
constexpr WRITE_S WRITE_CONFIG = {MTD_CONFIG, FLASH_PART_CONFIG};

// Joins three sources for one write: the device name and table position from the profile slot, the
// size from the flash layout, and offset and length from the package table.
int WritePart(const UPDATE_JOB_S *pstJob, const WRITE_S &stWrite)
{
    const BOARD_PART_S &stPart = g_pstBoardProfile->astPart[stWrite.iSlot];
    if (stPart.pszDevName == nullptr || g_pstBoardProfile->pstLayout == nullptr) {
        UPDATE_REPORT("no partition of slot %d on this board.\n", stWrite.iSlot);
        return -1;
    }
    // Stands in for a missing entry with an empty name and zero length and offsets, so the log
    // line and the write below need no null test. The configuration can reach this point without
    // an entry; CheckTargetsPresent stops the other requested targets earlier.
    static const UPDATE_FILE_STRUCT_S stAbsent = {};
    const UPDATE_FILE_STRUCT_S *pstEntry = Entry(pstJob, stPart.lImageIndex);
    if (pstEntry == nullptr) {
        pstEntry = &stAbsent;
    }
    UPDATE_Log(stWrite.iSlot == MTD_KERNEL ? UPDATE_LOG_REPORT : UPDATE_LOG_ONLY, __FILE__, __LINE__,
               "read FileName:%s, FileLength:%d, FileOffset: %d, FlashOffset:%d\n", pstEntry->szFileName,
               static_cast<int>(pstEntry->ulFileLength), static_cast<int>(pstEntry->ulFileOffset),
               static_cast<int>(pstEntry->ulFlashOffset));
    // The layout holds the size in a wider type; it must be below 2^31 bytes to keep its value
    // here.
    const auto lSize = static_cast<int32_t>(g_pstBoardProfile->pstLayout->astPart[stWrite.iLayout].ullSize);
    return UPDATE_WriteSubImage(stPart.pszDevName, pstJob->pszBinFile, lSize,
                                static_cast<int32_t>(g_pstBoardProfile->ulFlashType), pstEntry->ulFileOffset,
                                pstEntry->ulFileLength, pstEntry->ulFlashOffset);
}

// ---- Forced boot-loader rules ----

struct FORCE_UBOOT_RULE_S {
    std::array<const char *, 4> apszInner; // local inner versions, first 15 characters
    const char *pszA;                      // image public version, characters 4-5
    const char *pszB;                      // characters 7-8 when A equals pszA; null: any
    const char *pszR;                      // boot-loader revision, characters 3-4, below this
};

// A rule may name fewer than four inner versions; the remaining array places are null and
// RuleHolds skips them.
constexpr FORCE_UBOOT_RULE_S FORCE_UBOOT_RULES[] = {
    {{"PWMZV300R006B01"}, "39", "41", "11"},
    {{"KTBQV300R004B02", "KTBQV300R004B03", "KTBQV300R007B09", "KTBQV300R007B10"}, "18", "76", "07"},
    {{"KTBQV300R006B13"}, "39", "20", "06"},
    {{"KTBQV300R001B15", "KTBQV300R001B16"}, "03", nullptr, "07"},
    {{"HLDJV500R006B01", "HLDJV500R006B02", "HLDJV500R006B03"}, "39", "10", "02"},
};

// Two characters from 1-based position iFrom; past the end reads as NUL.
std::array<unsigned char, 2> Piece(const char *psz, size_t ulSize, size_t ulFrom)
{
    // strnlen keeps the read inside the buffer even without a terminator. For "V1.3" from position
    // 4 the result is '3' and NUL, which compares below "39".
    size_t ulLen = strnlen(psz, ulSize);
    std::array<unsigned char, 2> ac = {};
    for (size_t i = 0; i < 2; i++) {
        ac[i] = ulFrom - 1 + i < ulLen ? static_cast<unsigned char>(psz[ulFrom - 1 + i]) : 0;
    }
    return ac;
}

// Compares bytes, which for two digits gives the numeric order: "07" is below "11". NUL sorts
// below any digit, so an empty revision is below every limit in the table.
int ComparePiece(const std::array<unsigned char, 2> &ac, const char *pszRef)
{
    return std::memcmp(ac.data(), pszRef, 2);
}

// All three parts must hold. With the first rule, inner version "PWMZV300R006B01", public version
// "V1.39.41" and revision digits "10", A equals "39", B reaches "41" and "10" is below "11", so
// the rule applies. "V1.39.40" fails on B, while "V1.40.00" passes on A alone.
bool RuleHolds(const FORCE_UBOOT_RULE_S &stRule, const char *pszRev)
{
    const VERSION_INFO_S &stInfo = g_stVersionInfo;
    bool bInner = false;
    for (const char *psz : stRule.apszInner) {
        bInner = bInner || (psz != nullptr && std::strncmp(stInfo.szLocalInnerVer, psz, 15) == 0);
    }
    auto a = Piece(stInfo.szImagePubVer, sizeof(stInfo.szImagePubVer), 4);
    auto b = Piece(stInfo.szImagePubVer, sizeof(stInfo.szImagePubVer), 7);
    int iA = ComparePiece(a, stRule.pszA);
    bool bPub = iA > 0 || (iA == 0 && (stRule.pszB == nullptr || ComparePiece(b, stRule.pszB) >= 0));
    bool bRev = ComparePiece(Piece(pszRev, UBOOT_REV_SIZE, 3), stRule.pszR) < 0;
    return bInner && bPub && bRev;
}

bool ForceUbootRuleHolds(const char *pszRev)
{
    for (const FORCE_UBOOT_RULE_S &stRule : FORCE_UBOOT_RULES) {
        if (RuleHolds(stRule, pszRev)) {
            return true;
        }
    }
    return false;
}

bool NeedForceUboot(uint32_t ulTargets, char *pszRev)
{
    if ((ulTargets & UPDATE_TARGET_UBOOT) != 0) {
        return false;
    }
    (void)UPDATE_GetUbootVersion(pszRev);
    return ForceUbootRuleHolds(pszRev);
}

// ---- The writing pass, in the order of the writes ----

// A target written from an absent entry gets its partition erased and then
// nothing, or through flashcp the whole package, written into it. The
// configuration is only erased or emptied and needs no entry.
int CheckTargetsPresent(const UPDATE_JOB_S *pstJob)
{
    struct {
        uint32_t ulBit;
        int iSlot;
        const char *pszName;
    } const astNeed[] = {
        {UPDATE_TARGET_UIMAGE, MTD_KERNEL, "kernel"},
        {UPDATE_TARGET_PROGRAM, MTD_PROGRAM, "program"},
        {UPDATE_TARGET_TVCONFIG, MTD_TVCONFIG, "tvconfig"},
        {UPDATE_TARGET_UBOOT, MTD_BOOTLOAD, "uboot"},
    };
    // Looks only at requested targets, so a boot loader that is merely forced is not refused here;
    // WriteForcedUboot skips it when its entry is absent.
    for (const auto &n : astNeed) {
        const char *pszDev = g_pstBoardProfile->astPart[n.iSlot].pszDevName;
        // A slot without a partition is refused by the write itself.
        if ((pstJob->ulTargets & n.ulBit) != 0 && pszDev != nullptr &&
            EntryLength(Entry(pstJob, SlotPos(n.iSlot))) == 0) {
            UPDATE_REPORT("sub image %d (%s) absent: nothing to write to %s.\n", static_cast<int>(SlotPos(n.iSlot)),
                          n.pszName, pszDev);
            return -1;
        }
    }
    return 0;
}

int CheckWriteEntries(const UPDATE_JOB_S *pstJob, bool bForceUboot)
{
    if (CheckTargetsPresent(pstJob) != 0) {
        return -1;
    }
    const uint32_t ulT = pstJob->ulTargets;
    const bool bEci = std::strcmp(g_stVersionInfo.szEncryptFlag, UPDATE_ENCRYPT_MARK) == 0;
    const int32_t lProgram = SlotPos(MTD_PROGRAM);
    // Each row repeats the condition under which a later step uses the entry, so a new write needs
    // a row here. An encrypted package has kernel, program and boot loader checked whatever the
    // targets, since decryption is given the table regardless of them.
    struct {
        bool bUsed;
        int32_t lPos;
    } const astUse[] = {
        {bEci || (ulT & UPDATE_TARGET_UIMAGE) != 0, SlotPos(MTD_KERNEL)},
        {bEci || (ulT & UPDATE_TARGET_PROGRAM) != 0, lProgram},
        {bEci || bForceUboot || (ulT & UPDATE_TARGET_UBOOT) != 0, SlotPos(MTD_BOOTLOAD)},
        {(ulT & UPDATE_TARGET_TVCONFIG) != 0, SlotPos(MTD_TVCONFIG)},
        {(ulT & UPDATE_TARGET_CONFIG) != 0, SlotPos(MTD_CONFIG)},
        {(ulT & UPDATE_TARGET_UBOOT) == 0, lProgram + static_cast<int32_t>(UPDATE_POS_CUSTOM)},
    };
    // Sized for every row, so ulNum cannot pass its end. A plain package with only the kernel as
    // target and nothing forced gives two positions, the kernel and the customization archive.
    int32_t alPos[std::size(astUse)];
    size_t ulNum = 0;
    for (const auto &u : astUse) {
        if (u.bUsed) {
            alPos[ulNum++] = u.lPos;
        }
    }
    return CheckEntries(pstJob, pstJob->pszBinFile, alPos, ulNum);
}

void RemountRuntime(void)
{
    constexpr const char *JFFS2 = "mount -o remount,ro -t jffs2 /dev/mtdblock3 /var/runtime";
    UPDATE_REPORT("remount config mtd as read-only\n");
    // A return of 0 from the command line tests is taken as a match, and the first match decides,
    // so at most one remount runs. Its result is ignored and the configuration write follows in
    // any case.
    if (UPDATE_CmdlineHasYaffs2() == 0) {
        (void)UPDATE_System("mount -o remount,ro -t yaffs2 /dev/mtdblock3 /var/runtime");
    } else if (UPDATE_CmdlineHasJffs2() == 0) {
        (void)UPDATE_System(JFFS2);
    } else if (UPDATE_CmdlineHasSquashfs() == 0 && UPDATE_IsUbiRuntimeMounted() != 0) {
        (void)UPDATE_System(JFFS2);
    } else {
        UPDATE_REPORT("remount nothing\n");
    }
}

// Writes one target when its bit is set; a failure is logged only.
int WriteTarget(const UPDATE_JOB_S *pstJob, uint32_t ulBit, const char *pszStart, const WRITE_S &stWrite,
                const char *pszFailed)
{
    // A target that was not requested counts as success, which lets WritePartitions call this for
    // its targets without testing the bits itself.
    if ((pstJob->ulTargets & ulBit) == 0) {
        return 0;
    }
    UPDATE_REPORT("%s\n", pszStart);
    int ret = WritePart(pstJob, stWrite);
    if (ret != 0) {
        UPDATE_LOGONLY("%s\n", pszFailed);
    }
    return ret;
}

int WriteForcedUboot(const UPDATE_JOB_S *pstJob, bool bForceUboot, const char *pszRev)
{
    if (!bForceUboot) {
        return 0;
    }
    // Erasing the boot loader with nothing to write would leave the board
    // unable to start.
    const int32_t lPos = SlotPos(MTD_BOOTLOAD);
    // Skipping returns 0, so the rest of the pass goes on with the boot loader the board already
    // has.
    if (EntryLength(Entry(pstJob, lPos)) == 0) {
        UPDATE_LOGONLY("sub image %d (uboot) absent: forced update of uboot version %s skipped.\n",
                       static_cast<int>(lPos), pszRev);
        return 0;
    }
    UPDATE_REPORT("Local need to force update uboot version: %s\n", pszRev);
    UPDATE_REPORT("loading u-boot.bin....\n");
    int ret = WritePart(pstJob, WRITE_UBOOT);
    if (ret != 0) {
        UPDATE_LOGONLY("update uboot failed.\n");
    }
    return ret;
}

// Writes the kernel, a forced boot loader, the program, tvconfig and last a requested boot loader.
// At most one of the two boot loader writes runs, because NeedForceUboot is false when that target
// is set. The first failure ends the sequence and leaves the progress at the last rate set.
int WritePartitions(const UPDATE_JOB_S *pstJob, bool bForceUboot, const char *pszRev)
{
    int ret = WriteTarget(pstJob, UPDATE_TARGET_UIMAGE, "update uImage......", WRITE_KERNEL, "update uImage failed.");
    ret = ret != 0 ? ret : WriteForcedUboot(pstJob, bForceUboot, pszRev);
    if (ret != 0) {
        return ret;
    }
    UPDATE_SetRate(60);
    ret = WriteTarget(pstJob, UPDATE_TARGET_PROGRAM, "update program......", WRITE_PROGRAM, "update program failed.");
    if (ret != 0) {
        return ret;
    }
    UPDATE_SetRate(65);
    ret = WriteTarget(pstJob, UPDATE_TARGET_TVCONFIG, "update tvconfig......", WRITE_TVCONFIG,
                      "update tvconfig failed.");
    if (ret != 0) {
        return ret;
    }
    UPDATE_SetRate(70);
    UPDATE_SetRate(80);
    ret = WriteTarget(pstJob, UPDATE_TARGET_UBOOT, "loading u-boot.bin....", WRITE_UBOOT, "update uboot failed.");
    if (ret != 0) {
        return ret;
    }
    UPDATE_SetRate(85);
    return 0;
}

int WritePass(const UPDATE_JOB_S *pstJob)
{
    char szRev[UBOOT_REV_SIZE] = {};
    const bool bForceUboot = NeedForceUboot(pstJob->ulTargets, szRev);
    // This must come before Decrypt, which clears the mark that the check consults, and after the
    // force decision, which adds the boot loader to the entries checked. Nothing has been erased
    // or written yet when it fails.
    int ret = CheckWriteEntries(pstJob, bForceUboot);
    if (ret != 0) {
        return ret;
    }
    (void)UPDATE_LoadLanguageCfg();
    int iResult = 0;
    // The tools come first because decryption runs them, and decryption comes before the
    // customization archive and the partitions are read from the package.
    ret = EnsureBusybox();
    ret = ret != 0 ? ret : Decrypt(pstJob);
    ret = ret != 0 ? ret : Customize(pstJob, &iResult);
    if (ret != 0) {
        return ret;
    }
    if ((pstJob->ulTargets & TARGETS_FLASH) != 0) {
        StopCollectors();
    }
    ret = WritePartitions(pstJob, bForceUboot, szRev);
    // Without a configuration target the pass ends here. A write error takes precedence over a
    // stored OEM installation error, which is returned only when the writes succeeded.
    if (ret != 0 || (pstJob->ulTargets & UPDATE_TARGET_CONFIG) == 0) {
        return ret != 0 ? ret : iResult;
    }
    // The mounted runtime file system is turned read-only before its configuration partition is
    // rewritten, so that it does not write there at the same time.
    RemountRuntime();
    UPDATE_REPORT("loading config....\n");
    ret = WritePart(pstJob, WRITE_CONFIG);
    // A failed OEM installation still fails the pass.
    return ret != 0 ? ret : iResult;
}

} // namespace

int UPDATE_CheckPassEntries(const UPDATE_JOB_S *pstJob, const char *pszUbootRev)
{
    const int32_t lUpdaterPos = SlotPos(MTD_PROGRAM) + static_cast<int32_t>(UPDATE_POS_UPDATER);
    if ((pstJob->ulTargets & UPDATE_TARGET_UPDATE) != 0 && EntryLength(Entry(pstJob, lUpdaterPos)) != 0 &&
        CheckEntries(pstJob, pstJob->pszBinFile, &lUpdaterPos, 1) != 0) {
        return -1;
    }
    // Past a hand-off, the package's updater makes the same checks on the
    // same targets before it writes.
    char szRev[UBOOT_REV_SIZE] = {};
    if (pszUbootRev == nullptr) {
        return CheckWriteEntries(pstJob, NeedForceUboot(pstJob->ulTargets, szRev));
    }
    const bool bForce = (pstJob->ulTargets & UPDATE_TARGET_UBOOT) == 0 && ForceUbootRuleHolds(pszUbootRev);
    return CheckWriteEntries(pstJob, bForce);
}

// Needs the table of the last read, because the count it is bounded by is global. With the updater
// bit set but no updater in the package the answer is false, and this process does the writing.
bool UPDATE_PassHandsOn(uint32_t ulTargets, const UPDATE_FILE_STRUCT_S *pstTable)
{
    const int32_t lUpdaterPos = SlotPos(MTD_PROGRAM) + static_cast<int32_t>(UPDATE_POS_UPDATER);
    return (ulTargets & UPDATE_TARGET_UPDATE) != 0 &&
           EntryLength(UPDATE_GetFileEntry(pstTable, g_ulSubImageNum, lUpdaterPos)) != 0;
}

int UPDATE_ProcessPackage(UPDATE_JOB_S *pstJob, UPDATE_LINK_S *pstLink)
{
    const int32_t lUpdaterPos = SlotPos(MTD_PROGRAM) + static_cast<int32_t>(UPDATE_POS_UPDATER);
    const bool bHandOff = UPDATE_PassHandsOn(pstJob->ulTargets, pstJob->pstFileStruct);
    // The earlier launch was given every step of the run, so its result is returned before the
    // package or the OEM directory is touched again.
    if (bHandOff && g_bHandedOn) {
        return g_iHandedOnResult;
    }
    // A hand-off verifies the package at its final place, after relocation.
    int ret = bHandOff ? 0 : CheckPackage(pstJob, pstJob->pszBinFile);
    // On a writing pass the OEM directory is removed only after the package has passed its check,
    // so a rejected package leaves it in place.
    ret = ret != 0 ? ret : RemoveOem();
    if (ret != 0) {
        return ret;
    }
    // After a hand-off the result is that of the launch, and this process writes no partition in
    // the pass.
    return bHandOff ? HandOff(pstJob, pstLink, lUpdaterPos) : WritePass(pstJob);
}
