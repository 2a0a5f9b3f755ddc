// The package builder: key pairs, package assembly, package inspection.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "package/update_package.h"

// Exit statuses of the builder.
constexpr int MKPKG_OK = 0;
constexpr int MKPKG_BAD = 1;   // the package failed a check, or the work failed
constexpr int MKPKG_USAGE = 2; // the command line or the manifest is wrong
constexpr int MKPKG_UNDECIDED = 3; // verify: sound so far, but no board to decide for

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
int MKPKG_Verify(int argc, char **argv);
int MKPKG_Version(int argc, char **argv);

// What the library printed on stdout while fn ran (a board's messages),
// kept off this program's own output.
std::string MKPKG_Capture(const std::function<void()> &fn);
// The non-empty lines of a captured text.
std::vector<std::string> MKPKG_Lines(const std::string &text);

// A package as info and verify show it: the head, read from a descriptor.
struct MKPKG_PACKAGE_S {
    std::string path;
    int fd = -1;                     // owned by the caller
    uint64_t ullSize = 0;
    std::vector<unsigned char> head; // the first 4096 bytes, zero past the end
};
// Opens and reads the head; reports and returns MKPKG_BAD when it cannot.
int MKPKG_OpenPackage(const std::string &path, int *pFd, MKPKG_PACKAGE_S *pstPkg);
// Why the file cannot be a package at all, or "".
std::string MKPKG_NotPackageReason(const MKPKG_PACKAGE_S &pkg);
// The "package", "head", "boards", "table" and "custom" members of the JSON
// document; problems found on the way are appended to doc["problems"].
void MKPKG_Describe(const MKPKG_PACKAGE_S &pkg, nlohmann::json *pDoc);
// One check: "check" name, "status" ("ok", "failed", "not checked"),
// "detail", "code" (the board's code, or null) and the board's "messages".
nlohmann::json MKPKG_Check(const std::string &name, const std::string &status, const std::string &detail,
                           const nlohmann::json &code = nullptr, const std::string &messages = "");
// The document as text on stdout, or as JSON when bJson.
void MKPKG_Print(const nlohmann::json &doc, bool bJson);
// Problems and warnings of the document on stderr, one prefixed line each.
void MKPKG_Diagnose(const nlohmann::json &doc);

// The customization archive at that place of the package: its entries (or
// why it cannot be read) as the "custom" member.
nlohmann::json MKPKG_ListArchive(int fd, uint32_t ulOffset, uint32_t ulLength);
// Checks a customization archive before it goes into a package: -1 (reported)
// when it is no zip archive; warns of every entry a board does nothing with.
int MKPKG_CheckArchive(const std::string &path);

// Encryption of an "ECI" package, in place, before its CRC and signature:
// the boot loader, kernel and program sub-images.
bool MKPKG_IsEncrypted(int32_t lPos);
int MKPKG_EncryptImages(int fd, uint64_t ullFileSize, const std::vector<UPDATE_FILE_STRUCT_S> &table,
                        const std::string &ident);
// Warns of encrypted entries of the described table that share a sample
// byte, and of the order their encryption needs.
void MKPKG_NoteSharedSamples(nlohmann::json *pDoc);

// Table positions of the images the board profile places, by role name.
struct MKPKG_ROLE_S {
    const char *pszName;
    int32_t lPos;
};
std::vector<MKPKG_ROLE_S> MKPKG_Roles(void);
// The role name of a table position, or "" for a position of no role.
std::string MKPKG_RoleName(int32_t lPos);

// The carried updater's bytes: whether a board can start it (32-bit ARM,
// little-endian, hard-float, no interpreter, no shared library), and what
// it is, as a sentence ("the carried updater is an x86-64 executable").
std::string MKPKG_UpdaterForm(const std::vector<unsigned char> &elf, bool *pbRunnable);
// The carried updater's own check-only second stage, as a board's first
// stage hands on to it, with the board verify was given.
struct MKPKG_STAGE_S {
    std::string package;     // copied into the sandbox's /tmp/Program.bin
    std::vector<unsigned char> updater;
    std::string key;         // /.pub_key, or none
    std::string versionFile; // /program/.version
    std::string board;       // /proc/board_type
    std::string ubootRev;    // /proc/uboot_rev
    std::vector<std::string> words; // "update", "-local", ...
};
struct MKPKG_STAGE_RUN_S {
    std::string output; // its standard output and error
    int iCode = 0;      // its exit status as the code it stands for
    std::string why;    // why it could not run
};
// 0: it ran; 1: it cannot run here (pstRun->why says why).
int MKPKG_RunSecondStage(const MKPKG_STAGE_S &in, MKPKG_STAGE_RUN_S *pstRun);
