/*
 * Decides whether a package may be installed by weighing its head against the board's version
 * file, recording both sides in g_stVersionInfo on the way. The steps run in a fixed order: local
 * versions, head fields and CRC, board compatibility, image identity, then force, special pairs
 * and the version comparison; the first refusal ends the decision. The head and the compatibility
 * list are cut up in the process, so a second decision needs fresh copies of both. The model copy
 * rule reads the same global and must be asked after a decision has filled it.
 */
#include "version/update_decision.h"

#include <cstring>
#include <string_view>

#include "base/update_log.h"
#include "base/update_targets.h"
#include "base/update_text.h"
#include "flash/update_board.h"
#include "package/update_package.h"
#include "version/update_version.h"
#include "version/ver_cmp.h"

namespace {

constexpr size_t BOARD_TYPE_SIZE = 128;
constexpr size_t COMPAT_ENTRY_LEN = 19;
constexpr uint32_t COMPAT_ENTRY_MAX = 64;
// The inner versions in the tables below are exactly 15 characters long, so whatever follows them
// in a head or version file plays no part in a match.
constexpr size_t INNER_VER_CMP_LEN = 15;

// Image inner version, then the local one it may not replace (or be
// replaced by) without "-force".
constexpr struct {
    const char *pszImage;
    const char *pszLocal;
} kSpecialPairs[] = {
    {"HLDJV500R002B01", "HLDJV500R002B70"}, {"HLDJV500R002B70", "HLDJV500R002B01"},
    {"HLDJV500R006B01", "HLDJV500R006B70"}, {"HLDJV500R006B70", "HLDJV500R006B01"},
    {"KTBQV300R006B13", "KTBQV300R006B70"}, {"KTBQV300R006B70", "KTBQV300R006B13"},
};

constexpr const char *kModelCopyLines[] = {"KTBQV300R003B03", "PWMZV300R001B11"};

bool SameInner(const char *pszA, const char *pszB)
{
    return strncmp(pszA, pszB, INNER_VER_CMP_LEN) == 0;
}

bool IsSpecialPair(const char *pszImageInner, const char *pszLocalInner)
{
    // The match is ordered, image first and local second, which is why the table lists each pair
    // in both directions.
    for (const auto &pair : kSpecialPairs) {
        if (SameInner(pszImageInner, pair.pszImage) && SameInner(pszLocalInner, pair.pszLocal)) {
            return true;
        }
    }
    return false;
}

// From the device's own version file when pszPath is null.
int ReadLocalVersions(const char *pszPath)
{
    // Zeroed because a key missing from the file leaves its buffer untouched: the version then
    // becomes empty instead of stack garbage.
    char szPub[VERSION_STR_LEN + 1] = {};
    char szNew[VERSION_STR_LEN + 1] = {};
    char szInner[VERSION_STR_LEN + 1] = {};
    char szDate[VERSION_DATE_LEN + 1] = {};
    char szTime[VERSION_TIME_LEN + 1] = {};
    const int ret = pszPath != nullptr ? UPDATE_ReadVersionFileAt(pszPath, szPub, szNew, szInner, szDate, szTime)
                                       : UPDATE_ReadVersionFile(szPub, szNew, szInner, szDate, szTime);
    if (ret != 0) {
        UPDATE_LOGONLY("get Currentversion failed!\n");
        return -7;
    }
    // Copied only after a successful read, so a failed one leaves the global's earlier local
    // versions in place. Date and time are read but not kept.
    UPDATE_StrCopy(g_stVersionInfo.szLocalPubVer, szPub);
    UPDATE_StrCopy(g_stVersionInfo.szLocalNewVer, szNew);
    UPDATE_StrCopy(g_stVersionInfo.szLocalInnerVer, szInner);
    return 0;
}

// The head is split in place: afterwards it reads as field 1 alone.
void SplitHeadInPlace(char *pszHead, UPDATE_HEAD_FIELDS_S *pstFields)
{
    UPDATE_SplitHead(pszHead, pstFields);
    // The scan runs on past a '$' it has just overwritten, since the index moves before the next
    // test for a terminator. It stops at the head's original end or at the size limit.
    for (size_t i = 0; i < UPDATE_HEAD_TEXT_SIZE && pszHead[i] != '\0'; ++i) {
        if (pszHead[i] == '$') {
            pszHead[i] = '\0';
        }
    }
    UPDATE_StrCopy(g_stVersionInfo.szImagePubVer, pstFields->szPubVer);
    UPDATE_StrCopy(g_stVersionInfo.szEncryptFlag, pstFields->szEncryptFlag);
}

void BuildImageIdent(const UPDATE_HEAD_FIELDS_S &stFields)
{
    // The copy starts the text anew, so the identity of an earlier decision is not carried over.
    // The order inner, public, suffix is part of the key material.
    UPDATE_StrCopy(g_stVersionInfo.szImageIdent, stFields.szInnerVer);
    UPDATE_StrAppend(g_stVersionInfo.szImageIdent, stFields.szPubVer);
    UPDATE_StrAppend(g_stVersionInfo.szImageIdent, stFields.szSuffix);
}

// The two characters at pos of a version, its end reading as terminators.
int ComparePair(const char *pszVer, size_t pos, const char *pszPair)
{
    const size_t len = strnlen(pszVer, VERSION_STR_LEN + 1);
    const char szPair[3] = {pos < len ? pszVer[pos] : '\0', pos + 1 < len ? pszVer[pos + 1] : '\0', '\0'};
    return strncmp(szPair, pszPair, 2);
}

// Main number "29" with patch number "30" is the last release before the
// model files moved.
bool AboveModelThreshold(const char *pszPubVer)
{
    // Positions 3 and 6 are the main and patch numbers of a short-form version. "B0129P31" is
    // above (29 equal, 31 over 30), "B0129P30" is not, and "B0129" is not either, because its
    // missing patch sorts below "30".
    const int main = ComparePair(pszPubVer, 3, "29");
    return main > 0 || (main == 0 && ComparePair(pszPubVer, 6, "30") > 0);
}

} // namespace

int UPDATE_CheckUpdateValid(uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType, char *pszHead,
                            char *pszCompatList, uint32_t *pulImageCrc)
{
    return UPDATE_CheckUpdateValidFor(ForceFlag, CheckFlag, UpdateType, pszHead, pszCompatList, nullptr, nullptr,
                                      pulImageCrc);
}

int UPDATE_CheckUpdateValidFor(uint16_t ForceFlag, uint16_t CheckFlag, uint16_t UpdateType, char *pszHead,
                               char *pszCompatList, const char *pszVersionFile, const char *pszBoardType,
                               uint32_t *pulImageCrc)
{
    // Comes before anything is split: on failure the head, the list and *pulImageCrc are still
    // untouched. A forced update needs a readable version file too.
    int ret = ReadLocalVersions(pszVersionFile);
    if (ret != 0) {
        return ret;
    }
    UPDATE_HEAD_FIELDS_S stFields{};
    SplitHeadInPlace(pszHead, &stFields);
    *pulImageCrc = stFields.ulCrc;

    char szBoardType[BOARD_TYPE_SIZE] = {};
    if (pszBoardType != nullptr) {
        UPDATE_StrCopy(szBoardType, pszBoardType);
    } else {
        (void)UPDATE_GetBoardType(szBoardType);
    }
    // Stands before the force test, so force does not override an incompatible board.
    if (UPDATE_CheckBoardCompat(pszCompatList, szBoardType) != 0) {
        return -8;
    }
    // Built before the early returns below, so that forced and first-stage installs have their
    // image identity as well.
    BuildImageIdent(stFields);
    // Force skips both the special pairs and the version comparison.
    if (ForceFlag == 1) {
        return 0;
    }
    const VERSION_INFO_S &stInfo = g_stVersionInfo;
    if (IsSpecialPair(stFields.szInnerVer, stInfo.szLocalInnerVer)) {
        UPDATE_REPORT("Local version is %s, but New version is %s\n", stInfo.szLocalInnerVer, stFields.szInnerVer);
        return -13;
    }
    UPDATE_LOGONLY("BoardType:%s, \nLocal InnerVersion: %s, \nImage InnerVersion: %s, \nLocal PubVersion: %s, "
                   "\nImage PubVersion: %s\n",
                   szBoardType, stInfo.szLocalInnerVer, stFields.szInnerVer, stInfo.szLocalPubVer,
                   stInfo.szImagePubVer);
    // The first stage leaves the comparison to the package's own updater.
    if ((UpdateType & UPDATE_TARGET_UPDATE) != 0 && CheckFlag != 1) {
        // Reached only with the target bit set; CheckFlag 1 asks for the comparison here all the
        // same. Special pairs have already been refused by now.
        return 0;
    }
    // Equal, older and unparsable versions all give 0 or less and end in the refusal below.
    if (VER_CompareVersion(stInfo.szImagePubVer, stInfo.szLocalPubVer) > 0) {
        return 0;
    }
    UPDATE_REPORT("Local version bigger than or equal as update version, not need update!\n");
    return -7;
}

int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType)
{
    // The list may fill its whole block without a terminator.
    const size_t listLen = strnlen(pszCompatList, UPDATE_COMPAT_SIZE);
    // listLen is measured once, before the loop writes terminators into the list. For "A$B" the
    // first round finds the separator at 1 and moves start to 2; the second finds none and is the
    // last.
    size_t start = 0;
    for (uint32_t n = 1;; ++n) {
        const std::string_view rest(pszCompatList + start, listLen - start);
        const size_t sep = rest.find('$');
        char szEntry[COMPAT_ENTRY_LEN + 1];
        UPDATE_StrCopy(szEntry, rest.substr(0, sep));
        if (sep != std::string_view::npos) {
            // Cut only after the entry has been copied. A later call on the same list would stop
            // at this terminator and see the first entry alone.
            pszCompatList[start + sep] = '\0';
        }
        UPDATE_LOGONLY("Get compatible board type: %s, pszBoardType: %s\n", szEntry, pszBoardType);
        // The terminator takes part in the comparison, so a short entry must match whole: "ABC"
        // does not accept board "ABCD".
        if (strncmp(pszBoardType, szEntry, COMPAT_ENTRY_LEN) == 0) {
            UPDATE_LOGONLY("Board Compatible\n");
            return 0;
        }
        if (sep == std::string_view::npos || n == COMPAT_ENTRY_MAX) {
            break;
        }
        start += sep + 1;
    }
    UPDATE_REPORT("Board type is not compatible.\n");
    return -1;
}

int UPDATE_NeedCopyModel(void)
{
    const VERSION_INFO_S &stInfo = g_stVersionInfo;
    bool bLine = false;
    for (const char *pszLine : kModelCopyLines) {
        bLine = bLine || SameInner(stInfo.szLocalInnerVer, pszLine);
    }
    // Holds only when the update crosses the threshold: local at or below it, image above. From
    // "B0129P30" to "B0129P31" gives 1, from "B0130" to "B0131" gives 0.
    if (!bLine || AboveModelThreshold(stInfo.szLocalPubVer) || !AboveModelThreshold(stInfo.szImagePubVer)) {
        return 0;
    }
    UPDATE_REPORT("\nneed to cp Mmodel to 20G\n");
    return 1;
}
