/*
 * Turns the language settings of the device capability XML into a short text configuration and
 * hands it to UPDATE_LoadCfgInfo. The parsed tree yields a 128-bit set of supported ids and one
 * current id, gathered in a LANGUAGE_S so that callers see nothing of a failed read.
 * UPDATE_GetXmlLanguage lets a result through only when the current id is in the set.
 * UPDATE_LoadLanguageCfg then writes the temporary file, loads it if writing succeeded, and
 * removes it.
 */
#include "custom/update_language.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mxml.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "custom/update_custom.h"

namespace {

// The position is the language id, so a new name may only go at the end; id 39 holds its place
// with an empty name.
constexpr std::array<const char *, 42> LANGUAGE_NAMES = {
    "ZH", "EN",  "ZH_TW", "JA",  "KO", "FR",  "ES", "RU", "DE",    "FA",    "PL", "ID", "TH", "PT",
    "AR", "IW",  "IT",    "EL",  "CS", "TR",  "DA", "NO", "RO",    "DU",    "SK", "HU", "BUL", "CRO",
    "LV", "UK",  "SER",   "VN",  "UZ", "KK",  "ES_MX", "PT_BR", "FI", "SV", "SW", "",   "ET", "LT",
};
// Pins two positions: a name added or dropped before them would shift the ids after it and stop
// the build here.
static_assert(LANGUAGE_NAMES[39][0] == '\0' && std::string_view(LANGUAGE_NAMES[41]) == "LT");

struct TreeFree {
    void operator()(mxml_node_t *p) const { mxmlDelete(p); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeFree>;

// Starts as an empty set with no current language, which is what a file lacking the elements
// leaves behind.
struct LANGUAGE_S {
    std::array<uint32_t, UPDATE_LANG_WORDS> aulSupport{};
    uint32_t ulDefault = UPDATE_LANG_NONE;
};

// As the board's strtoul reads a decimal word (32-bit unsigned long): blanks,
// a sign, digits, the rest ignored; beyond 32 bits is the largest value, a
// minus sign negates modulo 2^32. A word in which no digit can be read is
// refused rather than read as 0 (which would be a language: "EN" as ZH).
bool ParseNumber(std::string_view text, uint32_t *pulValue)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) {
        i++;
    }
    const bool bNegative = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        i++;
    }
    // A sign must be followed directly by a digit: "-5" passes, "- 5" and "+" are refused.
    if (i == text.size() || text[i] < '0' || text[i] > '9') {
        return false;
    }
    uint64_t ullValue = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; i++) {
        // Clamping at 2^32 keeps a long run of digits from wrapping the 64-bit value, and still
        // marks it as too large for the test below.
        ullValue = std::min<uint64_t>(ullValue * 10 + static_cast<uint64_t>(text[i] - '0'), UINT64_C(1) << 32);
    }
    // The range test comes before the sign: "-1" gives 4294967295, and "-4294967296" gives the
    // same through the clamp.
    if (ullValue > UINT32_MAX) {
        *pulValue = UINT32_MAX;
    } else {
        *pulValue = bNegative ? static_cast<uint32_t>(0U - static_cast<uint32_t>(ullValue))
                              : static_cast<uint32_t>(ullValue);
    }
    return true;
}

bool IsBlank(std::string_view text)
{
    return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

int BadNumber(const char *pszItem, std::string_view text)
{
    // A piece of the list does not end in a null character, so it is copied into a string for
    // printing.
    UPDATE_REPORT("Language value(%.32s) of %s is not a number.\n", std::string(text).c_str(), pszItem);
    return -1;
}

Tree LoadTree(void)
{
    if (::access(UPDATE_DEVCAP_FILE, F_OK) != 0) {
        UPDATE_REPORT("%s inexistence\n", UPDATE_DEVCAP_FILE);
        return nullptr;
    }
    UPDATE_File file(std::fopen(UPDATE_DEVCAP_FILE, "r"));
    if (!file.Valid()) {
        UPDATE_REPORT("Failed to open file(%s)\n", UPDATE_DEVCAP_FILE);
        return nullptr;
    }
    struct stat st {};
    // Checked before parsing, since the tree is built in memory; exactly 1 MiB still passes.
    if (::fstat(::fileno(file.Get()), &st) == 0 && st.st_size > UPDATE_DEVCAP_MAX_SIZE) {
        UPDATE_REPORT("%s too large (%lld bytes).\n", UPDATE_DEVCAP_FILE, static_cast<long long>(st.st_size));
        return nullptr;
    }
    // Loaded under a node of our own: without one the library loses what it
    // parsed before an error, and refuses a comment or a second element
    // before or after the root, which hides elements the file does carry.
    // A file without a single element (empty, or bare text) is no document.
    Tree tree(mxmlNewXML("1.0"));
    if (!tree || mxmlLoadFile(tree.get(), file.Get(), MXML_NO_CALLBACK) == nullptr ||
        mxmlFindElement(tree.get(), tree.get(), nullptr, nullptr, nullptr, MXML_DESCEND) == nullptr) {
        UPDATE_REPORT("XmlNode is NULL.\n");
        return nullptr;
    }
    return tree;
}

// A missing element or attribute is no error and leaves the set at zero; only a word that cannot
// be read gives -1.
int ReadSupport(mxml_node_t *pstTree, LANGUAGE_S *pstLang)
{
    mxml_node_t *pstNode = mxmlFindElement(pstTree, pstTree, "ACustomCfg", nullptr, nullptr, MXML_DESCEND);
    if (pstNode == nullptr) {
        UPDATE_REPORT("A custom node is NULL.\n");
        return 0;
    }
    const char *pszValue = mxmlElementGetAttr(pstNode, "SupportLanguage");
    if (pszValue == nullptr || pszValue[0] == '\0') {
        return 0;
    }
    std::string_view rest = pszValue;
    // With "6,0,1" word 0 becomes 6 (ids 1 and 2), word 2 becomes 1 (id 64) and word 3 stays 0;
    // words after the fourth are ignored.
    for (uint32_t i = 0; i < UPDATE_LANG_WORDS; i++) {
        size_t comma = rest.find(',');
        std::string_view piece = rest.substr(0, comma);
        // A word left out ("2,,1", "2,") is 0, as a missing one is.
        if (!IsBlank(piece) && !ParseNumber(piece, &pstLang->aulSupport[i])) {
            return BadNumber("SupportLanguage", piece);
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    return 0;
}

int ReadCurrent(mxml_node_t *pstTree, LANGUAGE_S *pstLang)
{
    mxml_node_t *pstNode = mxmlFindElement(pstTree, pstTree, "CurLanguage", nullptr, nullptr, MXML_DESCEND);
    if (pstNode == nullptr) {
        UPDATE_REPORT("Current language node is NULL.\n");
        return 0;
    }
    const char *pszText = mxmlGetText(pstNode, nullptr);
    if (pszText == nullptr || pszText[0] == '\0') {
        return 0;
    }
    uint32_t ulValue = 0;
    if (!ParseNumber(pszText, &ulValue)) {
        return BadNumber("CurLanguage", pszText);
    }
    // Only the low byte is kept, so 257 reads as 1; a low byte of 255 equals UPDATE_LANG_NONE and
    // means no current language.
    pstLang->ulDefault = ulValue & 0xFF;
    return 0;
}

bool AllZero(const LANGUAGE_S &stLang)
{
    for (uint32_t ulWord : stLang.aulSupport) {
        if (ulWord != 0) {
            return false;
        }
    }
    return true;
}

// Each print runs only while the earlier ones succeeded, so rc stays negative after the first
// failure. The support words go out in hexadecimal without a prefix, though the XML holds them in
// decimal: 255 becomes ff.
int WriteCfgInfo(FILE *fp, const uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t ucDefault)
{
    int rc = std::fprintf(fp, "@@\r\nE_CONFIG_VER:1.00\r\n");
    if (rc >= 0 && ucDefault < UPDATE_LANG_MAX) {
        rc = std::fprintf(fp, "DEFAULT_LANGUAGE:%s\r\n", UPDATE_GetLanguageName(ucDefault));
    }
    if (rc >= 0 && (aulSupport[0] | aulSupport[1] | aulSupport[2] | aulSupport[3]) != 0) {
        rc = std::fprintf(fp, "SUPPORT_LANGUAGE:%x,%x,%x,%x\r\n", aulSupport[0], aulSupport[1], aulSupport[2],
                          aulSupport[3]);
    }
    if (rc >= 0) {
        rc = std::fprintf(fp, "$$\r\n");
    }
    return rc < 0 ? -1 : 0;
}

} // namespace

int UPDATE_IsLanguageSupported(const uint32_t aulSupport[UPDATE_LANG_WORDS], uint32_t ulId)
{
    if (ulId >= UPDATE_LANG_MAX) {
        return 0;
    }
    // Id 40 is bit 8 of word 1.
    return (aulSupport[ulId / 32] >> (ulId % 32)) & 1U;
}

const char *UPDATE_GetLanguageName(uint32_t ulId)
{
    return ulId < LANGUAGE_NAMES.size() ? LANGUAGE_NAMES[ulId] : "";
}

int UPDATE_GetXmlLanguage(uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t *pucDefault)
{
    Tree tree = LoadTree();
    if (!tree) {
        return -1;
    }
    LANGUAGE_S stLang;
    // Both readers fill the local struct, and the outputs are written only in the success branch
    // below, which keeps them unchanged on failure.
    if (ReadSupport(tree.get(), &stLang) != 0 || ReadCurrent(tree.get(), &stLang) != 0) {
        return -1;
    }
    if (stLang.ulDefault != UPDATE_LANG_NONE && UPDATE_IsLanguageSupported(stLang.aulSupport.data(), stLang.ulDefault)) {
        std::copy(stLang.aulSupport.begin(), stLang.aulSupport.end(), aulSupport);
        *pucDefault = static_cast<uint8_t>(stLang.ulDefault);
        return 0;
    }
    // Both remaining cases fail; this test only picks the message.
    if (stLang.ulDefault == UPDATE_LANG_NONE && AllZero(stLang)) {
        UPDATE_REPORT("Default and support language are inexistence.\n");
        return -1;
    }
    const auto &w = stLang.aulSupport;
    UPDATE_REPORT("Default language(%u) is not in support language(%u/%u/%u/%u).\n", stLang.ulDefault, w[0], w[1],
                  w[2], w[3]);
    return -1;
}

// Gives -1 when no valid language was read, 0 when the temporary file cannot be opened, and
// otherwise the status of removing it; failed writing or loading is only logged.
int UPDATE_LoadLanguageCfg(void)
{
    uint32_t aulSupport[UPDATE_LANG_WORDS] = {};
    uint8_t ucDefault = UPDATE_LANG_NONE;
    int ret = UPDATE_GetXmlLanguage(aulSupport, &ucDefault);
    if (ret != 0) {
        return ret;
    }
    UPDATE_REPORT("Get xml language default:%u, support:%u,%u,%u,%u.\n", ucDefault, aulSupport[0], aulSupport[1],
                  aulSupport[2], aulSupport[3]);
    UPDATE_File file(std::fopen(UPDATE_LANG_CFGINFO_FILE, "w"));
    if (!file.Valid()) {
        UPDATE_REPORT("Failed to open %s.\n", UPDATE_LANG_CFGINFO_FILE);
        return 0;
    }
    // A short file would be stored as the device's configuration.
    if (WriteCfgInfo(file.Get(), aulSupport, ucDefault) != 0 || file.Reset() != 0) {
        UPDATE_REPORT("Failed to write %s.\n", UPDATE_LANG_CFGINFO_FILE);
    } else {
        long lStatus = UPDATE_LoadCfgInfo(UPDATE_LANG_CFGINFO_FILE);
        if (lStatus != 0) {
            UPDATE_REPORT("Failed to load %s, %ld.\n", UPDATE_LANG_CFGINFO_FILE, lStatus);
        }
    }
    // Reached after a failed write as well, so a partial file is removed too.
    return UPDATE_System("rm -f " UPDATE_LANG_CFGINFO_FILE);
}
