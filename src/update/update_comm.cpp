#include "update/update_comm.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "flash/update_board.h"
#include "update/update_cmdline.h"
#include "version/update_version.h"

namespace {

struct TARGET_STEP_S {
    const char *pszFileName; // the step's sub-image
    const char *pszReport;   // name in the success report, nullptr for none
};

// Indexed by bit number.
constexpr TARGET_STEP_S s_astSteps[] = {
    {"uImage.bin", "uImage"},
    {"Program.bin", "program"},
    {"Uboot.bin", "uboot"},
    {"Config.bin", "config"},
    {"Bootlog.bin", "bootlogo"},
    {"Activex.bin", "activex"},
    {"Update.bin", nullptr},
    {"Oem.bin", "oem"},
    {"SlaveUboot.bin", "slave_uboot"},
    {"SlaveKernel.bin", "slave_kernel"},
    {"SlaveProgram.bin", "slave_program"},
    {"TvConfig.bin", nullptr},
};

// Bits 0 to 10 are stepped and reported; the TV configuration (bit 11) only
// rides along in the pipeline's own passes.
constexpr uint32_t STEPPED_BITS = 11;
constexpr const char *ALL_STEP_NAME = "All.bin";
// The standard set and the first-stage bit go with the "All.bin" step.
constexpr uint32_t ALL_STEP_BITS = UPDATE_TARGET_ALL | UPDATE_TARGET_UPDATE;

uint32_t BoardStandardSet()
{
    return g_pstBoardProfile->ulTargetMask & UPDATE_TARGET_ALL;
}

int RunStep(UPDATE_JOB_S *pstJob, uint32_t ulTargets, const char *pszName)
{
    pstJob->ulTargets = ulTargets;
    pstJob->pszFileName = pszName;
    int ret = UPDATE_UpdateTarget(pstJob);
    if (ret != 0) {
        UPDATE_REPORT("update %s failed! ulRet=%d\n", pszName, ret);
    }
    return ret;
}

// What the pipeline gets for a step: the board's own standard set for the
// combined step, and the first-stage bit when the run is a first stage.
uint32_t PassTargets(const UPDATE_JOB_S *pstJob, uint32_t ulStep)
{
    uint32_t ulTargets = ulStep == UPDATE_TARGET_ALL ? BoardStandardSet() : ulStep;
    if ((pstJob->pstPara->UpdateType & UPDATE_TARGET_UPDATE) != 0) {
        ulTargets |= UPDATE_TARGET_UPDATE;
    }
    return ulTargets;
}

// The dispatch's cut of a target set without the first-stage bit: the
// combined step when the set holds the board's standard set, then one step
// per further bit. Ends at the first step fn fails, with its code.
template <typename F>
int ForEachStep(uint32_t ulRemain, F &&fn)
{
    if ((ulRemain & UPDATE_TARGET_ALL) == BoardStandardSet()) {
        int ret = fn(UPDATE_TARGET_ALL, ALL_STEP_NAME);
        if (ret != 0) {
            return ret;
        }
        ulRemain &= ~ALL_STEP_BITS;
    }
    for (uint32_t ulBit = 0; ulBit < STEPPED_BITS; ++ulBit) {
        if ((ulRemain & (1u << ulBit)) == 0) {
            continue;
        }
        int ret = fn(1u << ulBit, s_astSteps[ulBit].pszFileName);
        if (ret != 0) {
            return ret;
        }
    }
    return 0;
}

} // namespace

int UPDATE_UpdateTargets(UPDATE_JOB_S *pstJob)
{
    const uint32_t ulRemain = pstJob->pstPara->UpdateType & ~static_cast<uint32_t>(UPDATE_TARGET_UPDATE);
    return ForEachStep(ulRemain,
                       [pstJob](uint32_t ulTargets, const char *pszName) { return RunStep(pstJob, ulTargets, pszName); });
}

void UPDATE_AppendStepTargets(uint32_t ulType, char *pszText, size_t nSize)
{
    // Each step's word as a hand-off of that step alone would give it.
    (void)ForEachStep(ulType & ~static_cast<uint32_t>(UPDATE_TARGET_UPDATE), [=](uint32_t ulTargets, const char *) {
        UPDATE_AppendTarget(ulTargets, 0, pszText, nSize);
        return 0;
    });
}

int UPDATE_CheckTargets(UPDATE_JOB_S *pstJob, const char *pszUbootRev)
{
    const uint32_t ulRemain = pstJob->pstPara->UpdateType & ~static_cast<uint32_t>(UPDATE_TARGET_UPDATE);
    return ForEachStep(ulRemain, [pstJob, pszUbootRev](uint32_t ulTargets, const char *pszName) {
        pstJob->ulTargets = PassTargets(pstJob, ulTargets);
        pstJob->pszFileName = pszName;
        return UPDATE_CheckPassEntries(pstJob, pszUbootRev);
    });
}

int UPDATE_UpdateTarget(UPDATE_JOB_S *pstJob)
{
    pstJob->ulTargets = PassTargets(pstJob, pstJob->ulTargets);
    UPDATE_LINK_S stLink{};
    const int ret = UPDATE_ProcessPackage(pstJob, &stLink);
    // The second stage removes the package; its second name brings it back.
    if (stLink.ulLinked == 1 && rename(stLink.szLinkName, stLink.szBinName) != 0) {
        UPDATE_REPORT("failed to rename %s to %s, error: %s\n", stLink.szLinkName, stLink.szBinName,
                      strerror(errno));
    }
    return ret;
}

void UPDATE_ReportResult(const UPDATE_PARA_S *pstPara)
{
    const uint32_t ulType = pstPara->UpdateType;
    if ((ulType & UPDATE_TARGET_UPDATE) != 0) {
        return;
    }
    if ((ulType & UPDATE_TARGET_ALL) == BoardStandardSet()) {
        UPDATE_REPORT("update all success!\n");
        return;
    }
    for (uint32_t ulBit = 0; ulBit < STEPPED_BITS; ++ulBit) {
        if ((ulType & (1u << ulBit)) != 0 && s_astSteps[ulBit].pszReport != nullptr) {
            UPDATE_REPORT("update %s success!\n", s_astSteps[ulBit].pszReport);
        }
    }
}

void UPDATE_WriteRecord(const char *pszImageInnerVer)
{
    char szPubVer[VERSION_STR_LEN + 1] = VERSION_UNKNOWN;
    char szNewVer[VERSION_STR_LEN + 1] = VERSION_UNKNOWN;
    char szInnerVer[VERSION_STR_LEN + 1] = VERSION_UNKNOWN;
    char szDate[VERSION_DATE_LEN + 1] = {};
    char szTime[VERSION_TIME_LEN + 1] = {};
    UPDATE_ReadVersionFile(szPubVer, szNewVer, szInnerVer, szDate, szTime);
    uint32_t ulCount = 0;
    if (UPDATE_CountUpdateRecords(UPDATE_RECORD_FILE, &ulCount) == 0 && ulCount > 9) {
        UPDATE_TrimUpdateRecords(UPDATE_RECORD_FILE, ulCount);
    }
    UPDATE_File file(fopen(UPDATE_RECORD_FILE, "a"));
    if (!file.Valid()) {
        UPDATE_PRINT("Open recent update log file %s failed\n", UPDATE_RECORD_FILE);
        return;
    }
    fprintf(file.Get(), "Previous Verion: %s\n", szInnerVer);
    fprintf(file.Get(), "Upgraded Verion: %s\n", pszImageInnerVer);
    fflush(file.Get());
    UPDATE_System("date>>" UPDATE_RECORD_FILE);
}
