// The device's version file, its boot-loader revision, the version record,
// and the small helpers of the version printout and the update record file.
#pragma once

#include <cstddef>
#include <cstdint>

#define VERSION_FILE_PROGRAM "/program/.version"
#define VERSION_FILE_ROOT "/.version"

// Capacities in characters; every text has one more byte for its terminator.
#define VERSION_STR_LEN 128
#define VERSION_DATE_LEN 10
#define VERSION_TIME_LEN 8
#define VERSION_UBOOT_LEN 127
#define VERSION_SUFFIX_LEN 9
#define VERSION_ENCRYPT_LEN 16
#define VERSION_IDENT_LEN 64

#define VERSION_UNKNOWN "Unknown"

struct VERSION_INFO_S {
    char szLocalPubVer[VERSION_STR_LEN + 1];     // version file, "PUB:"
    char szLocalNewVer[VERSION_STR_LEN + 1];     // version file, "NEW:"
    char szLocalInnerVer[VERSION_STR_LEN + 1];   // version file, "INN:"
    char szImagePubVer[VERSION_STR_LEN + 1];     // public version of the package being installed
    char szEncryptFlag[VERSION_ENCRYPT_LEN + 1]; // "ECI": the package's sub-images are encrypted
    char szImageIdent[VERSION_IDENT_LEN + 1];    // key material for decrypting the package
};

// Filled by the update decision and read later on the same (worker) thread.
extern VERSION_INFO_S g_stVersionInfo;

// Versions need VERSION_STR_LEN + 1 bytes, the date VERSION_DATE_LEN + 1 and
// the time VERSION_TIME_LEN + 1. A key the file lacks leaves its text as it
// was; without any version file the versions become "Unknown" and date and
// time stay untouched (-1).
int UPDATE_ReadVersionFile(char *pszPubVer, char *pszNewVer, char *pszInnerVer, char *pszBuildDate,
                           char *pszBuildTime);

// The same on a version file at another place (a board's, judged elsewhere).
int UPDATE_ReadVersionFileAt(const char *pszPath, char *pszPubVer, char *pszNewVer, char *pszInnerVer,
                             char *pszBuildDate, char *pszBuildTime);

// pszRev needs VERSION_UBOOT_LEN + 1 bytes. "Unknown" and -1 when nothing
// could be read.
int UPDATE_GetUbootVersion(char *pszRev);

int UPDATE_CountUpdateRecords(const char *pszPath, uint32_t *pulCount);
int UPDATE_TrimUpdateRecords(const char *pszPath, uint32_t ulCount);

// pszSuffix needs VERSION_SUFFIX_LEN + 1 bytes; pszDst holds nDstSize bytes.
void UPDATE_AppendBuildDate(const char *pszDate, char *pszSuffix, char *pszDst,
                            size_t nDstSize = VERSION_STR_LEN + 1);
