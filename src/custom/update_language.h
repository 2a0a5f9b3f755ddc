// The language configuration kept across an update.
#pragma once

#include <cstdint>

#define UPDATE_DEVCAP_FILE "/var/devcap/devcap.xml"
#define UPDATE_LANG_CFGINFO_FILE "/tmp/cfginfo.txt"

// The capability file is a few kilobytes; a tree of a larger one could
// take the memory the update needs.
constexpr long UPDATE_DEVCAP_MAX_SIZE = 1024 * 1024;

constexpr uint32_t UPDATE_LANG_WORDS = 4;
constexpr uint32_t UPDATE_LANG_MAX = UPDATE_LANG_WORDS * 32;
constexpr uint8_t UPDATE_LANG_NONE = 255;

// Stores the current and supported languages of the device capability file;
// the pipeline ignores the result.
int UPDATE_LoadLanguageCfg(void);

// Reads the language set and the current language: 0, or -1 with both
// outputs unchanged.
int UPDATE_GetXmlLanguage(uint32_t aulSupport[UPDATE_LANG_WORDS], uint8_t *pucDefault);

// 1 when the id is below 128 and its bit is set, else 0.
int UPDATE_IsLanguageSupported(const uint32_t aulSupport[UPDATE_LANG_WORDS], uint32_t ulId);

// The language code of an id, or "".
const char *UPDATE_GetLanguageName(uint32_t ulId);
