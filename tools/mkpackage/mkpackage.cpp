// mkpackage: makes and inspects firmware packages for the updater.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "flash/update_board.h"
#include "mkpkg.h"
#include "package/update_package.h"
#include "update_settings.h"

void MKPKG_Usage(void)
{
    std::printf("mkpackage %s: firmware package builder\n"
                "usage:\n"
                "  mkpackage keygen [-b BITS] [-o DIR] [-f]\n"
                "      write DIR/pri_key and DIR/.pub_key (2048 bits by default, up to 4096)\n"
                "  mkpackage build -o PACKAGE [-k PRI_KEY | --no-sign] [-m MANIFEST] [--allow-empty] [--encrypt [--no-gap]]\n"
                "                  [--allow-bad-custom] [OPTIONS]\n"
                "      --inner VER  --field2 TEXT  --public VER  --suffix TEXT  --board NAME...\n"
                "      --uboot FILE  --config FILE  --kernel FILE  --program FILE\n"
                "      --updater FILE  --custom FILE  --image POS=FILE...  --flash-offset POS=OFFSET...\n"
                "  mkpackage info [-k PUB_KEY] [--json] PACKAGE\n"
                "      print the head, the boards and the table; verify CRC and signature\n"
                "  mkpackage verify [-k PUB_KEY] [--version FILE --board TYPE] [--uboot-rev REV] [--force]\n"
                "                   [--first-stage | --second-stage] [--json] PACKAGE\n"
                "      the checks of a board's check-only run in both stages, its verdict and its code\n"

                "  mkpackage version [-o FILE] [--date 'YYYY-MM-DD HH:MM:SS'] (PACKAGE | --inner VER --public VER)\n"
                "      the version file of a board running that firmware (/program/.version)\n",
                UPDATE_SETTING_TOOL_VERSION);
}

bool MKPKG_IsHelp(const char *pszArg)
{
    return std::strcmp(pszArg, "-h") == 0 || std::strcmp(pszArg, "--help") == 0;
}

// The caller decides bKnown, since each command has its own options. Otherwise the text decides: a
// dash followed by something more is an unknown option, while a lone "-" or an empty string counts
// as a stray word.
void MKPKG_BadArgument(const char *pszCmd, const std::string &arg, bool bKnown)
{
    if (bKnown) {
        MKPKG_Error("%s: '%s' needs a value", pszCmd, arg.c_str());
    } else if (arg.size() > 1 && arg[0] == '-') {
        MKPKG_Error("%s: unknown option '%s'", pszCmd, arg.c_str());
    } else {
        MKPKG_Error("%s: unexpected argument '%s'", pszCmd, arg.c_str());
    }
}

// Formats in two passes: the first only measures the text, the second fills a buffer of that size,
// so long paths are not cut off.
void MKPKG_Error(const char *pszFmt, ...)
{
    va_list ap;
    va_start(ap, pszFmt);
    // vsnprintf uses up the va_list it is given, so the measuring pass works on a copy and the
    // second pass still has all its arguments.
    va_list apLen;
    va_copy(apLen, ap);
    int iLen = std::vsnprintf(nullptr, 0, pszFmt, apLen);
    va_end(apLen);
    // One byte more than the text, because vsnprintf also writes a terminating NUL. A negative
    // length, meaning a format error, is treated as an empty message.
    std::string text(static_cast<size_t>(iLen < 0 ? 0 : iLen) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), pszFmt, ap);
    va_end(ap);
    text.resize(text.size() - 1);
    // Strips trailing newlines, so "bad\n\n" becomes "bad". When nothing but newlines is left,
    // find_last_not_of returns npos, and npos + 1 wraps to 0, which empties the text.
    text.resize(text.find_last_not_of('\n') + 1);
    // One line, written whole: a message never runs into the next one.
    text = "mkpackage: " + text + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Reads the selected board profile at every call, so main has to select one before any command
// looks up a role. The updater and custom positions are counted from the program image and move
// with it.
std::vector<MKPKG_ROLE_S> MKPKG_Roles(void)
{
    const BOARD_PART_S *part = g_pstBoardProfile->astPart;
    int32_t lProgram = part[MTD_PROGRAM].lImageIndex;
    return {
        {"uboot", part[MTD_BOOTLOAD].lImageIndex},
        {"config", part[MTD_CONFIG].lImageIndex},
        {"kernel", part[MTD_KERNEL].lImageIndex},
        {"program", lProgram},
        {"updater", lProgram + static_cast<int32_t>(UPDATE_POS_UPDATER)},
        {"custom", lProgram + static_cast<int32_t>(UPDATE_POS_CUSTOM)},
    };
}

std::string MKPKG_RoleName(int32_t lPos)
{
    for (const MKPKG_ROLE_S &r : MKPKG_Roles()) {
        if (r.lPos == lPos) {
            return r.pszName;
        }
    }
    return "";
}

int main(int argc, char **argv)
{
    if (UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0) {
        MKPKG_Error("board %d has no profile in this build", BOARD_ID);
        return MKPKG_BAD;
    }
    if (argc < 2 || MKPKG_IsHelp(argv[1])) {
        MKPKG_Usage();
        return argc < 2 ? MKPKG_USAGE : MKPKG_OK;
    }
    const char *pszCmd = argv[1];
    if (std::strcmp(pszCmd, "keygen") == 0) {
        return MKPKG_Keygen(argc - 1, argv + 1);
    }
    if (std::strcmp(pszCmd, "build") == 0) {
        return MKPKG_Build(argc - 1, argv + 1);
    }
    if (std::strcmp(pszCmd, "info") == 0) {
        return MKPKG_Info(argc - 1, argv + 1);
    }
    if (std::strcmp(pszCmd, "verify") == 0) {
        return MKPKG_Verify(argc - 1, argv + 1);
    }
    if (std::strcmp(pszCmd, "version") == 0) {
        return MKPKG_Version(argc - 1, argv + 1);
    }
    MKPKG_Error("unknown command '%s'", pszCmd);
    MKPKG_Usage();
    return MKPKG_USAGE;
}
