// The package builder: key pairs, package assembly, package inspection.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "package/update_package.h"

// Exit statuses of the builder.
constexpr int MKPKG_OK = 0;
constexpr int MKPKG_BAD = 1;   // the package failed a check, or the work failed
constexpr int MKPKG_USAGE = 2; // the command line or the manifest is wrong

// One diagnostic line on stderr with the program's prefix.
[[gnu::format(printf, 1, 2)]] void MKPKG_Error(const char *pszFmt, ...);
void MKPKG_Usage(void);
// "-h" or "--help", where a command expects an option.
bool MKPKG_IsHelp(const char *pszArg);
// Reports an argument a command cannot take: a known option without its
// value (bKnown), an unknown option, or a stray word.
void MKPKG_BadArgument(const char *pszCmd, const std::string &arg, bool bKnown);

int MKPKG_Keygen(int argc, char **argv);
int MKPKG_Build(int argc, char **argv);
int MKPKG_Info(int argc, char **argv);
// Prints the files of the customization archive at that place of the package.
void MKPKG_ListArchive(int fd, uint32_t ulOffset, uint32_t ulLength);

// Encryption of an "ECI" package, in place, before its CRC and signature:
// the boot loader, kernel and program sub-images.
bool MKPKG_IsEncrypted(int32_t lPos);
int MKPKG_EncryptImages(int fd, uint64_t ullFileSize, const std::vector<UPDATE_FILE_STRUCT_S> &table,
                        const std::string &ident);

// Table positions of the images the board profile places, by role name.
struct MKPKG_ROLE_S {
    const char *pszName;
    int32_t lPos;
};
std::vector<MKPKG_ROLE_S> MKPKG_Roles(void);
// The role name of a table position, or "" for a position of no role.
std::string MKPKG_RoleName(int32_t lPos);
