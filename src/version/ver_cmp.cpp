/*
 * Parses public versions by position into fixed-width character fields and orders two of them by
 * comparing bytes. Parsing presets the type and value to '0' digits, so an absent segment counts
 * as zero. The comparison first settles null arguments and a trailing "T", then parses image and
 * board, lets the board's L/C kind narrow what is compared or refuse the image, and weighs the
 * values only when the types agree.
 */
#include "version/ver_cmp.h"

#include <cstddef>
#include <cstring>
#include <string_view>

#include "base/update_log.h"

namespace {

// A version is read by position; at or past its end every position reads
// as the end.
char At(std::string_view ver, size_t pos)
{
    return pos < ver.size() ? ver[pos] : '\0';
}

void CopyAt(char *pszDst, std::string_view ver, size_t pos, size_t len)
{
    // Adds no terminator of its own; the fields end properly because the parser zeroes the whole
    // structure first. A cut-off "P3" stores '3' and a terminator, which sorts below "30".
    for (size_t i = 0; i < len; ++i) {
        pszDst[i] = At(ver, pos + i);
    }
}

bool IsSegmentOrEnd(char c)
{
    return c == 'P' || c == 'L' || c == 'C' || c == '\0';
}

// Letters sharing a digit rank equal, as B and R do. The digit leads the value and the letter
// stays out of the type, so going from A to B counts as newer within one type code.
constexpr struct {
    char cLead;
    char cOrder;
} kLeadOrder[] = {
    {'D', '0'}, {'A', '1'}, {'T', '2'}, {'C', '3'}, {'B', '4'}, {'R', '4'}, {'E', '5'}, {'F', '5'},
};

char LeadOrder(char cLead)
{
    for (const auto &row : kLeadOrder) {
        if (row.cLead == cLead) {
            return row.cOrder;
        }
    }
    return '\0';
}

// The segments "P", "L" and "C" from pos on, each optional, in that order
// only. Their characters are copied as they stand, letters included.
bool WalkSegments(std::string_view ver, size_t pos, size_t typeLen, VER_FIELDS_S *pstFields)
{
    // P and L may each appear once, and L also closes P, so "L70P30" is invalid while "P30L70" is
    // valid.
    bool lAllowed = true;
    bool pAllowed = true;
    for (;;) {
        const char c = At(ver, pos);
        if (c == '\0') {
            return true;
        }
        if (c == 'P' && pAllowed) {
            CopyAt(pstFields->szValue + 3, ver, pos + 1, 2);
            pAllowed = false;
        } else if (c == 'L' && lAllowed) {
            CopyAt(pstFields->szValue + 5, ver, pos + 1, 2);
            CopyAt(pstFields->szLNumber, ver, pos + 1, 2);
            pstFields->lLC = VER_LC_L;
            pAllowed = lAllowed = false;
        } else if (c == 'C') {
            // The customer code replaces the last three type characters, the build the last two of
            // the value. "B0129P31C12305" gives type "01123" and value "429310005"; without the C
            // segment they are "01000" and "429310000".
            CopyAt(pstFields->szType + typeLen - 3, ver, pos + 1, 3);
            CopyAt(pstFields->szValue + 7, ver, pos + 4, 2);
            if (pstFields->lLC != VER_LC_L) {
                pstFields->lLC = VER_LC_C;
            }
            return true; // whatever follows the customer build is ignored
        } else {
            return false;
        }
        // A P or L segment is its letter and two characters.
        pos += 3;
    }
}

bool EndsInT(const char *pszVer)
{
    const size_t len = strlen(pszVer);
    return len > 0 && pszVer[len - 1] == 'T';
}

} // namespace

int VER_ParseVersion(const char *pszVer, VER_FIELDS_S *pstFields)
{
    const std::string_view ver(pszVer);
    std::memset(pstFields, 0, sizeof(*pstFields));
    // The first segment letter, or the end, shows whether the type code has two or three
    // characters. The short form is tried first and wins if both positions fit.
    if (IsSegmentOrEnd(At(ver, 5))) {
        pstFields->lForm = VER_FORM_SHORT;
    } else if (IsSegmentOrEnd(At(ver, 6))) {
        pstFields->lForm = VER_FORM_LONG;
    } else {
        return 0;
    }
    const size_t typeLen = pstFields->lForm == VER_FORM_SHORT ? VER_TYPE_LEN_SHORT : VER_TYPE_LEN_LONG;
    const size_t codeLen = typeLen - 3;
    std::memset(pstFields->szValue, '0', VER_VALUE_LEN);
    std::memset(pstFields->szType, '0', typeLen);
    pstFields->lLC = VER_LC_NONE;

    const char cOrder = LeadOrder(At(ver, 0));
    if (cOrder == '\0') {
        return 0;
    }
    pstFields->szValue[0] = cOrder;
    CopyAt(pstFields->szType, ver, 1, codeLen);
    CopyAt(pstFields->szValue + 1, ver, 1 + codeLen, 2);
    return WalkSegments(ver, 3 + codeLen, typeLen, pstFields) ? 1 : 0;
}

int VER_CompareVersion(const char *pszImageVer, const char *pszBoardVer)
{
    if (pszImageVer == nullptr || pszBoardVer == nullptr) {
        return -1;
    }
    // Tested before parsing, so a version ending in "T" need not follow the grammar.
    if (EndsInT(pszImageVer) || EndsInT(pszBoardVer)) {
        return 1;
    }
    VER_FIELDS_S stImage;
    VER_FIELDS_S stBoard;
    if (VER_ParseVersion(pszImageVer, &stImage) == 0) {
        UPDATE_REPORT("Invalid img version %s\n", pszImageVer);
        return 0;
    }
    if (VER_ParseVersion(pszBoardVer, &stBoard) == 0) {
        UPDATE_REPORT("Invalid board version %s\n", pszBoardVer);
        return 0;
    }
    UPDATE_REPORT("Image version %s (Type %s, Value %s, L/C %d), Board version %s (Type %s, Value %s, L/C %d)\n",
                  pszImageVer, stImage.szType, stImage.szValue, stImage.lLC, pszBoardVer, stBoard.szType,
                  stBoard.szValue, stBoard.lLC);

    const bool bShortBoard = stBoard.lForm == VER_FORM_SHORT;
    size_t typeLen = bShortBoard ? VER_TYPE_LEN_SHORT : VER_TYPE_LEN_LONG;
    size_t valueLen = VER_VALUE_LEN;
    if (stBoard.lLC == VER_LC_C && stImage.lLC != VER_LC_C) {
        // A customer device takes the plain packages of its type code; the
        // customer build is left out.
        typeLen -= 3;
        // Seven characters leave out the build. A board of type "01123" and an image of type
        // "01000" are then compared on "01" alone.
        valueLen = 7;
    } else if (stBoard.lLC == VER_LC_L && stImage.lLC == VER_LC_NONE &&
               std::memcmp(stBoard.szLNumber, "70", 2) >= 0) {
        // A board at L70 or above refuses an image with neither L nor C; one at L69 goes on to the
        // comparison.
        UPDATE_REPORT("Board version limit update L%s\n", stBoard.szLNumber);
        return -1;
    }
    // With the full length in force, a customer package fails here on a plain board: "01123"
    // against "01000".
    if (std::memcmp(stImage.szType, stBoard.szType, typeLen) != 0) {
        return -1;
    }
    // The order digit comes first and outweighs the main number, which outweighs the patch and so
    // on. memcmp promises only a sign, hence the mapping to 1, 0 and -1.
    const int cmp = std::memcmp(stImage.szValue, stBoard.szValue, valueLen);
    return cmp > 0 ? 1 : (cmp < 0 ? -1 : 0);
}
