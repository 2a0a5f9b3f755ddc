// The version file and the boot-loader revision. Input: a flag byte (bit 0:
// the file lies at /program/.version, else only /.version exists), what
// /proc/uboot_rev reads, a 0xFF byte, then the version file (none at all
// when bit 1 is set too).
#include <cctype>

#include "fuzz_support.h"
#include "version/update_version.h"

namespace {

// A key's value is one word, or the text the caller had before.
void CheckWord(const char *psz, size_t nSize, const char *pszBefore, const char *pszWhat)
{
    fuzz::CheckTerminated(psz, nSize, pszWhat);
    if (strcmp(psz, pszBefore) == 0) {
        return;
    }
    for (const char *p = psz; *p != '\0'; ++p) {
        if (isspace(static_cast<unsigned char>(*p))) {
            fuzz::Fail("blank inside a version word:", pszWhat);
        }
    }
    if (*psz == '\0') {
        fuzz::Fail("key without a word changed its text:", pszWhat);
    }
}

void CheckVersionFile(bool bPresent)
{
    char szPub[VERSION_STR_LEN + 1] = "before";
    char szNew[VERSION_STR_LEN + 1] = "before";
    char szInner[VERSION_STR_LEN + 1] = "before";
    char szDate[VERSION_DATE_LEN + 1] = "before";
    char szTime[VERSION_TIME_LEN + 1] = "before";
    int ret = UPDATE_ReadVersionFile(szPub, szNew, szInner, szDate, szTime);
    fuzz::CheckCode(ret, {bPresent ? 0 : -1}, "UPDATE_ReadVersionFile");
    if (!bPresent && (strcmp(szPub, VERSION_UNKNOWN) != 0 || strcmp(szDate, "before") != 0)) {
        fuzz::Fail("without a version file the versions are not \"Unknown\", or the date changed");
    }
    CheckWord(szPub, sizeof(szPub), "before", "PUB");
    CheckWord(szNew, sizeof(szNew), "before", "NEW");
    CheckWord(szInner, sizeof(szInner), "before", "INN");
    CheckWord(szDate, sizeof(szDate), "before", "BUILD date");
    CheckWord(szTime, sizeof(szTime), "before", "BUILD time");

    // The printout's version with the date suffix: ".YYMMDD"-like, bounded.
    char szSuffix[VERSION_SUFFIX_LEN + 1];
    memset(szSuffix, 'x', sizeof(szSuffix));
    UPDATE_AppendBuildDate(szDate, szSuffix, szNew, sizeof(szNew));
    fuzz::CheckTerminated(szSuffix, "date suffix");
    fuzz::CheckTerminated(szNew, "version with date suffix");
    if (szSuffix[0] != '.') {
        fuzz::Fail("date suffix without its dot:", szSuffix);
    }
}

void CheckUboot(const std::string &rev)
{
    char szRev[VERSION_UBOOT_LEN + 1];
    memset(szRev, 'x', sizeof(szRev));
    int ret = UPDATE_GetUbootVersion(szRev);
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_GetUbootVersion");
    fuzz::CheckTerminated(szRev, "boot-loader revision");
    if ((ret == 0) != !rev.empty()) {
        fuzz::Fail("revision read from an empty file, or not read from a full one");
    }
    // The first line without its last character, cut to the array.
    if (ret == 0 && rev.compare(0, strlen(szRev), szRev) != 0) {
        fuzz::Fail("revision is not the file's beginning:", szRev);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    if (ulSize == 0) {
        return 0;
    }
    std::vector<std::string> parts = fuzz::Split(pData + 1, ulSize - 1, '\xff', 2);
    parts.resize(2);
    const std::string &rev = parts[0];
    const bool bPresent = (pData[0] & 3) != 3;
    if (!bPresent) {
        fuzz::Hide(VERSION_FILE_PROGRAM);
        fuzz::Hide(VERSION_FILE_ROOT);
    } else if ((pData[0] & 1) != 0) {
        fuzz::Serve(VERSION_FILE_PROGRAM, parts[1]);
        fuzz::Hide(VERSION_FILE_ROOT);
    } else {
        fuzz::Hide(VERSION_FILE_PROGRAM);
        fuzz::Serve(VERSION_FILE_ROOT, parts[1]);
    }
    fuzz::Serve("/proc/uboot_rev", rev);
    CheckVersionFile(bPresent);
    CheckUboot(rev);
    return 0;
}
