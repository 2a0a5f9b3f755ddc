// The OEM customization archive of a package.
#pragma once

#include <cstddef>

#define UPDATE_CUSTOM_ZIP_FILE "/tmp/custom.zip"
#define UPDATE_OEM_DIR "/tmp/oem"
#define UPDATE_MANUINFO_FILE UPDATE_OEM_DIR "/manuinfo.txt"
#define UPDATE_MANUINFO_TMP_FILE UPDATE_OEM_DIR "/manuinfoTmp.txt"
#define UPDATE_OEM_CFGINFO_FILE UPDATE_OEM_DIR "/cfginfo.txt"

// Manufacturer information is read and rewritten in pieces of this many
// characters at most.
constexpr size_t UPDATE_MANUINFO_PIECE = 511;

// Unpacks the archive and stores its pieces: 0, or the unzip's status.
int UPDATE_LoadCustom(const char *pszZipFile);

// Stores the archive's manufacturer information with the device's identity
// lines put in; skipped when the archive has none. Failures are logged.
void UPDATE_LoadManuInfo(void);

// Writes UPDATE_MANUINFO_TMP_FILE from UPDATE_MANUINFO_FILE: 0, or -1 when
// either file fails (the output is then not to be stored).
int UPDATE_AdaptManuInfo(void);

// 0 when the file does not exist, else the status of "loadtools FILE CfgInfo".
int UPDATE_LoadCfgInfo(const char *pszCfgFile);

// Hands the archive's boot logo and resource archive to flash_tool.
// Failures are logged; the result is 0.
int UPDATE_LoadLogoFile(void);
