#include "version/update_version.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"

VERSION_INFO_S g_stVersionInfo = {};

namespace {

// The version file is read in pieces of at most 127 characters.
constexpr int VERSION_PIECE_SIZE = 128;
// The record file is read in pieces of at most 1023 characters.
constexpr int RECORD_PIECE_SIZE = 1024;
constexpr uint32_t RECORDS_KEPT = 9;
constexpr uint32_t RECORD_LINES = 3;

// The first run of non-blank characters at p, blanks before it skipped.
std::string_view NextWord(const char *p, const char **ppEnd)
{
    while (*p != '\0' && isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    const char *pStart = p;
    while (*p != '\0' && !isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    *ppEnd = p;
    return std::string_view(pStart, static_cast<size_t>(p - pStart));
}

// Copies the first word after the key; a key without a word changes nothing.
void TakeWord(const char *pszValue, char *pszDst, size_t nSize)
{
    const char *pEnd = nullptr;
    std::string_view word = NextWord(pszValue, &pEnd);
    if (!word.empty()) {
        UPDATE_StrCopy(pszDst, nSize, word);
    }
}

void TakeBuild(const char *pszValue, char *pszDate, char *pszTime)
{
    const char *pEnd = nullptr;
    std::string_view date = NextWord(pszValue, &pEnd);
    if (date.empty()) {
        return;
    }
    UPDATE_StrCopy(pszDate, VERSION_DATE_LEN + 1, date);
    std::string_view time = NextWord(pEnd, &pEnd);
    if (!time.empty()) {
        UPDATE_StrCopy(pszTime, VERSION_TIME_LEN + 1, time);
    }
}

const char *ChooseVersionFile()
{
    return access(VERSION_FILE_PROGRAM, F_OK) == 0 ? VERSION_FILE_PROGRAM : VERSION_FILE_ROOT;
}

} // namespace

int UPDATE_ReadVersionFile(char *pszPubVer, char *pszNewVer, char *pszInnerVer, char *pszBuildDate,
                           char *pszBuildTime)
{
    return UPDATE_ReadVersionFileAt(ChooseVersionFile(), pszPubVer, pszNewVer, pszInnerVer, pszBuildDate,
                                    pszBuildTime);
}

int UPDATE_ReadVersionFileAt(const char *pszPath, char *pszPubVer, char *pszNewVer, char *pszInnerVer,
                             char *pszBuildDate, char *pszBuildTime)
{
    UPDATE_File file(fopen(pszPath, "r"));
    if (!file.Valid()) {
        UPDATE_REPORT("open version file error\n");
        UPDATE_StrCopy(pszPubVer, VERSION_STR_LEN, VERSION_UNKNOWN);
        UPDATE_StrCopy(pszNewVer, VERSION_STR_LEN, VERSION_UNKNOWN);
        UPDATE_StrCopy(pszInnerVer, VERSION_STR_LEN, VERSION_UNKNOWN);
        return -1;
    }
    char szPiece[VERSION_PIECE_SIZE];
    while (fgets(szPiece, sizeof(szPiece), file.Get()) != nullptr) {
        if (strncmp(szPiece, "PUB:", 4) == 0) {
            TakeWord(szPiece + 4, pszPubVer, VERSION_STR_LEN + 1);
        } else if (strncmp(szPiece, "NEW:", 4) == 0) {
            TakeWord(szPiece + 4, pszNewVer, VERSION_STR_LEN + 1);
        } else if (strncmp(szPiece, "INN:", 4) == 0) {
            TakeWord(szPiece + 4, pszInnerVer, VERSION_STR_LEN + 1);
        } else if (strncmp(szPiece, "BUILD:", 6) == 0) {
            TakeBuild(szPiece + 6, pszBuildDate, pszBuildTime);
        }
    }
    return 0;
}

int UPDATE_GetUbootVersion(char *pszRev)
{
    UPDATE_Pipe pipe(popen("cat /proc/uboot_rev", "r"));
    char szLine[256];
    if (pipe.Valid() && fgets(szLine, sizeof(szLine), pipe.Get()) != nullptr) {
        size_t len = strlen(szLine);
        UPDATE_StrCopy(pszRev, VERSION_UBOOT_LEN + 1, std::string_view(szLine, len > 0 ? len - 1 : 0));
        return 0;
    }
    UPDATE_StrCopy(pszRev, VERSION_UBOOT_LEN + 1, VERSION_UNKNOWN);
    return -1;
}

int UPDATE_CountUpdateRecords(const char *pszPath, uint32_t *pulCount)
{
    UPDATE_File file(fopen(pszPath, "r"));
    if (!file.Valid()) {
        return -1;
    }
    uint32_t ulCount = 0;
    char szPiece[RECORD_PIECE_SIZE];
    while (fgets(szPiece, sizeof(szPiece), file.Get()) != nullptr) {
        for (const char *p = strstr(szPiece, "Previous"); p != nullptr; p = strstr(p + 1, "Previous")) {
            ++ulCount;
        }
    }
    *pulCount = ulCount;
    return 0;
}

namespace {

// Reads past nLines lines; false when the file ends first.
bool SkipLines(FILE *fp, uint32_t nLines)
{
    char szPiece[RECORD_PIECE_SIZE];
    for (uint32_t i = 0; i < nLines; ++i) {
        if (fgets(szPiece, sizeof(szPiece), fp) == nullptr) {
            return false;
        }
    }
    return true;
}

// The writer trails the reader by the skipped lines, so copying within the
// one file never overwrites text not yet read.
bool CopyRest(FILE *fpIn, FILE *fpOut)
{
    char szPiece[RECORD_PIECE_SIZE];
    while (fgets(szPiece, sizeof(szPiece), fpIn) != nullptr) {
        if (fputs(szPiece, fpOut) == EOF) {
            return false;
        }
    }
    return fflush(fpOut) == 0 && !ferror(fpIn);
}

} // namespace

int UPDATE_TrimUpdateRecords(const char *pszPath, uint32_t ulCount)
{
    // Nine records or fewer: there is nothing to drop.
    if (ulCount <= RECORDS_KEPT) {
        return 0;
    }
    const uint32_t ulSkip = RECORD_LINES * ulCount - RECORD_LINES * RECORDS_KEPT;
    UPDATE_File in(fopen(pszPath, "r"));
    if (!in.Valid() || !SkipLines(in.Get(), ulSkip)) {
        return -1;
    }
    UPDATE_File out(fopen(pszPath, "r+"));
    if (!out.Valid()) {
        return -1;
    }
    if (!CopyRest(in.Get(), out.Get())) {
        return -1;
    }
    long lEnd = ftell(out.Get());
    if (lEnd < 0 || ftruncate(fileno(out.Get()), lEnd) != 0) {
        return -1;
    }
    return 0;
}

namespace {

// One number as %d and %hhu read it (blanks, a sign, digits), kept modulo
// ulBase as it is read: no run of digits overflows, and the result is the
// same on 32- and 64-bit words. False when no digit follows.
bool ReadDatePart(const char **ppsz, uint32_t ulBase, bool *pbNeg, uint32_t *pulValue)
{
    const char *p = *ppsz;
    while (isspace(static_cast<unsigned char>(*p))) {
        ++p;
    }
    *pbNeg = *p == '-';
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!isdigit(static_cast<unsigned char>(*p))) {
        return false;
    }
    uint32_t ulValue = 0;
    for (; isdigit(static_cast<unsigned char>(*p)); ++p) {
        ulValue = (ulValue * 10 + static_cast<uint32_t>(*p - '0')) % ulBase;
    }
    *pulValue = ulValue;
    *ppsz = p;
    return true;
}

// "-" and a number, as "-%hhu" reads them: an unsigned char takes the
// number modulo 256. False (nothing taken) when either is missing.
bool ReadDateByte(const char **ppsz, unsigned char *pucValue)
{
    const char *p = *ppsz;
    bool bNeg = false;
    uint32_t ulValue = 0;
    if (*p != '-') {
        return false;
    }
    ++p;
    if (!ReadDatePart(&p, 256, &bNeg, &ulValue)) {
        return false;
    }
    *pucValue = static_cast<unsigned char>(bNeg ? 256 - ulValue : ulValue);
    *ppsz = p;
    return true;
}

} // namespace

void UPDATE_AppendBuildDate(const char *pszDate, char *pszSuffix, char *pszDst, size_t nDstSize)
{
    // "%d-%hhu-%hhu": parts that do not parse stay 0; only the year's last
    // two digits (with its sign) are shown.
    int iYear = 0;
    unsigned char ucMonth = 0;
    unsigned char ucDay = 0;
    bool bNeg = false;
    uint32_t ulYear = 0;
    const char *p = pszDate;
    if (ReadDatePart(&p, 100, &bNeg, &ulYear)) {
        iYear = bNeg ? -static_cast<int>(ulYear) : static_cast<int>(ulYear);
        if (ReadDateByte(&p, &ucMonth)) {
            (void)ReadDateByte(&p, &ucDay);
        }
    }
    UPDATE_StrFormat(pszSuffix, VERSION_SUFFIX_LEN + 1, ".%02d%02hhu%02hhu", iYear, ucMonth, ucDay);
    UPDATE_StrAppend(pszDst, nDstSize, pszSuffix);
}
