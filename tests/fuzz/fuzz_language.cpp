// The device capability file's languages: the input is
// /var/devcap/devcap.xml.
#include "custom/update_language.h"
#include "fuzz_support.h"

namespace {

// Put in the support words before the call, so that a capability file refused halfway shows: a
// word that no longer equals it was written before the refusal.
constexpr uint32_t SENTINEL = 0xA5A5A5A5U;

// Every id has a name ("" for none): the table is total.
void CheckNames()
{
    for (uint64_t id = 0; id <= 1024; ++id) {
        const char *pszName = UPDATE_GetLanguageName(static_cast<uint32_t>(id));
        // The scan stops at 8 bytes, so a name without a terminator in reach gives 8 and fails;
        // five characters are the longest that pass.
        if (pszName == nullptr || strnlen(pszName, 8) > 5) {
            fuzz::Fail("language id without a bounded name");
        }
    }
    if (UPDATE_GetLanguageName(UINT32_MAX) == nullptr) {
        fuzz::Fail("language id without a name");
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Init();
    // The names do not depend on the input, so one pass at start-up is enough.
    CheckNames();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    fuzz::Serve(UPDATE_DEVCAP_FILE, std::string_view(reinterpret_cast<const char *>(pData), ulSize));
    uint32_t aulSupport[UPDATE_LANG_WORDS] = {SENTINEL, SENTINEL, SENTINEL, SENTINEL};
    uint8_t ucDefault = 0xA5;
    int ret = UPDATE_GetXmlLanguage(aulSupport, &ucDefault);
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_GetXmlLanguage");
    if (ret != 0) {
        for (uint32_t w : aulSupport) {
            if (w != SENTINEL || ucDefault != 0xA5) {
                fuzz::Fail("a refused capability file changed the outputs");
            }
        }
        return 0;
    }
    // Success means a current language the set supports.
    if (ucDefault >= UPDATE_LANG_MAX || UPDATE_IsLanguageSupported(aulSupport, ucDefault) != 1) {
        fuzz::Fail("current language outside the supported set");
    }
    // The ids cover each value an 8-bit ucDefault can hold; from UPDATE_LANG_MAX up the answer
    // must be 0.
    for (uint32_t id = 0; id < 256; ++id) {
        const int iSupported = UPDATE_IsLanguageSupported(aulSupport, id);
        if (iSupported != 0 && (iSupported != 1 || id >= UPDATE_LANG_MAX)) {
            fuzz::Fail("language support outside 0 and 1, or past the set");
        }
    }
    return 0;
}
