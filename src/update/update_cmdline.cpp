#include "update/update_cmdline.h"

#include <cstring>
#include <string_view>

#include "flash/update_board.h"
#include "base/update_log.h"
#include "base/update_text.h"
#include "version/update_version.h"
#include "update_settings.h"

namespace {

constexpr int ARGC_ANY = 0x7FFFFFFF;

struct COUNT_RULE_S {
    const char *pszArg;
    int iMin; // the count includes the program name
    int iMax;
};

// The first argument alone picks the rule; one without a row passes. For -tftp the minimum of 4 is
// the program name, the option, its value and one more word, so 3 arguments are refused.
constexpr COUNT_RULE_S s_astCountRules[] = {
    {"-tftp", 4, 10},
    {"-ftp", 4, 14},
    {"-web", 3, ARGC_ANY},
    {"-local", 3, ARGC_ANY},
    {"-skyload", 4, 10},
    {"-fix", 3, 3},
};

struct TARGET_WORD_S {
    const char *pszWord;
    uint16_t usBits;
};

constexpr TARGET_WORD_S s_astTargetWords[] = {
    {"uImage", UPDATE_TARGET_UIMAGE},
    {"program", UPDATE_TARGET_PROGRAM},
    {"program.img", UPDATE_TARGET_PROGRAM},
    {"u-boot", UPDATE_TARGET_UBOOT},
    {"u-boot.bin", UPDATE_TARGET_UBOOT},
    {"uboot", UPDATE_TARGET_UBOOT},
    {"config", UPDATE_TARGET_CONFIG},
    {"config.img", UPDATE_TARGET_CONFIG},
    {"activex", UPDATE_TARGET_ACTIVEX},
    {"activex.img", UPDATE_TARGET_ACTIVEX},
    {"slaveuboot", UPDATE_TARGET_SLAVEUBOOT},
    {"slavekernel", UPDATE_TARGET_SLAVEKERNEL},
    {"slaveprogram", UPDATE_TARGET_SLAVEPROGRAM},
    {"tvconfig", UPDATE_TARGET_TVCONFIG},
    {"tvconfig.img", UPDATE_TARGET_TVCONFIG},
    {"all", UPDATE_TARGET_ALL},
};

enum ARG_E {
    ARG_VERSION,
    ARG_INNER,
    ARG_DEBUG,
    ARG_HELP,
    ARG_TFTP,
    ARG_FTP,
    ARG_LOCAL,
    ARG_SKYLOAD,
    ARG_CHECK,
    ARG_REBOOT,
    ARG_WAIT,
    ARG_FORCE,
    ARG_PATH,
    ARG_LOOP,
    ARG_USER,
    ARG_PASSWORD,
    // Accepted and dropped: a bare 0 or 1 changes no field, does not reach the extra text and does
    // not make the parse return -1.
    ARG_IGNORED,
};

struct ARG_ROW_S {
    const char *pszArg;
    ARG_E eArg;
};

// No option equals a target word, so looking options up first keeps the
// order of the argument table.
constexpr ARG_ROW_S s_astArgs[] = {
    {"-version", ARG_VERSION}, {"-ver", ARG_VERSION}, {"-v", ARG_VERSION},
    {"-i", ARG_INNER}, {"-innerversion", ARG_INNER},
    {"-d", ARG_DEBUG}, {"-debug", ARG_DEBUG},
    {"-help", ARG_HELP}, {"-h", ARG_HELP},
    {"-tftp", ARG_TFTP},
    {"-ftp", ARG_FTP},
    {"-local", ARG_LOCAL},
    {"-skyload", ARG_SKYLOAD},
    {"-check", ARG_CHECK}, {"-c", ARG_CHECK},
    {"-reboot", ARG_REBOOT}, {"-r", ARG_REBOOT},
    {"-wait", ARG_WAIT}, {"-w", ARG_WAIT},
    {"-force", ARG_FORCE}, {"-f", ARG_FORCE},
    {"-path", ARG_PATH}, {"-P", ARG_PATH},
    {"-loop", ARG_LOOP},
    {"-u", ARG_USER}, {"-username", ARG_USER},
    {"-p", ARG_PASSWORD}, {"-password", ARG_PASSWORD},
    {"0", ARG_IGNORED}, {"1", ARG_IGNORED},
};

// Without options the request is a TFTP transfer with a reboot at the end. ForceFlag and Url are
// not touched here, so they keep what the caller put there until an option sets them.
void SetDefaults(UPDATE_PARA_S *pstPara)
{
    pstPara->UpdateType = 0;
    pstPara->PrintType = UPDATE_PRINT_USAGE;
    pstPara->TransType = UPDATE_TRANS_TFTP;
    pstPara->RebootFlag = 1;
    pstPara->DebugFlag = 0;
    pstPara->PathFlag = 0;
    pstPara->CheckFlag = 0;
    UPDATE_StrCopy(pstPara->User, UPDATE_SETTING_FTP_USER);
    UPDATE_StrCopy(pstPara->Password, UPDATE_SETTING_FTP_PASSWORD);
    pstPara->Remote[0] = '\0';
    pstPara->Path[0] = '\0';
}

bool CountRuleHolds(int argc, char **argv)
{
    if (argc < 2) {
        return true;
    }
    for (const COUNT_RULE_S &rule : s_astCountRules) {
        if (strcmp(argv[1], rule.pszArg) == 0) {
            return argc >= rule.iMin && argc <= rule.iMax;
        }
    }
    return true;
}

const ARG_ROW_S *FindArg(const char *pszArg)
{
    for (const ARG_ROW_S &row : s_astArgs) {
        if (strcmp(pszArg, row.pszArg) == 0) {
            return &row;
        }
    }
    return nullptr;
}

const TARGET_WORD_S *FindTargetWord(const char *pszArg)
{
    for (const TARGET_WORD_S &row : s_astTargetWords) {
        if (strcmp(pszArg, row.pszWord) == 0) {
            return &row;
        }
    }
    return nullptr;
}

// Without a chosen profile the mask is 0, so target words are recognised but set no bits.
uint32_t BoardTargetMask()
{
    return g_pstBoardProfile != nullptr ? g_pstBoardProfile->ulTargetMask : 0;
}

// The field an option's value goes to (with its size), or nullptr for an
// option that takes no value.
char *ValueField(ARG_E eArg, UPDATE_PARA_S *pstPara, size_t *pnSize)
{
    switch (eArg) {
    case ARG_TFTP:
    case ARG_FTP:
        *pnSize = sizeof(pstPara->Remote);
        return pstPara->Remote;
    case ARG_LOCAL:
    case ARG_PATH:
        *pnSize = sizeof(pstPara->Path);
        return pstPara->Path;
    case ARG_SKYLOAD:
        *pnSize = sizeof(pstPara->Url);
        return pstPara->Url;
    case ARG_USER:
        *pnSize = sizeof(pstPara->User);
        return pstPara->User;
    case ARG_PASSWORD:
        *pnSize = sizeof(pstPara->Password);
        return pstPara->Password;
    default:
        return nullptr;
    }
}

// What the walk has met besides the request's fields.
struct MARKS_S {
    bool bMode; // a version, help or "-loop" word: no first-stage bit
    bool bLoop; // "-loop": started as the package's updater
};

void ApplyArg(ARG_E eArg, UPDATE_PARA_S *pstPara, MARKS_S *pstMarks)
{
    switch (eArg) {
    case ARG_VERSION:
    case ARG_INNER:
    case ARG_HELP:
        pstPara->UpdateType = 0;
        pstPara->PrintType = eArg == ARG_VERSION ? UPDATE_PRINT_VERSION
                             : eArg == ARG_INNER ? UPDATE_PRINT_INNER
                                                 : UPDATE_PRINT_USAGE;
        pstMarks->bMode = true;
        break;
    case ARG_DEBUG:
        pstPara->DebugFlag = 1;
        break;
    case ARG_TFTP:
        pstPara->TransType = UPDATE_TRANS_TFTP;
        break;
    case ARG_FTP:
        pstPara->TransType = UPDATE_TRANS_FTP;
        break;
    case ARG_LOCAL:
        pstPara->TransType = UPDATE_TRANS_LOCAL;
        pstPara->RebootFlag = 1;
        pstPara->PathFlag = 1;
        break;
    case ARG_SKYLOAD:
        pstPara->TransType = UPDATE_TRANS_SKYLOAD;
        break;
    case ARG_CHECK:
        pstPara->CheckFlag = 1;
        break;
    case ARG_REBOOT:
        pstPara->RebootFlag = 1;
        break;
    case ARG_WAIT:
        pstPara->RebootFlag = 0;
        break;
    case ARG_FORCE:
        pstPara->ForceFlag = 1;
        break;
    case ARG_PATH:
        pstPara->PathFlag = 1;
        break;
    case ARG_LOOP:
        pstMarks->bMode = true;
        pstMarks->bLoop = true;
        break;
    case ARG_USER:
    case ARG_PASSWORD:
    case ARG_IGNORED:
        break;
    }
}

// Appends the word and a blank if both fit, else nothing. Callers stop at
// the first word that does not fit: a cut or a gap in the arguments could
// mean something else to the updater they are handed to.
bool AppendWord(char *pszText, size_t nSize, std::string_view word)
{
    // The blank and the terminator both need room. With nSize 10 and 3 characters present, a word
    // of 5 fits (3 + 5 + 1 = 9), while a word of 6 makes 10 and is refused.
    size_t used = strnlen(pszText, nSize - 1);
    if (used + word.size() + 1 >= nSize) {
        return false;
    }
    UPDATE_StrAppend(pszText, nSize, word);
    UPDATE_StrAppend(pszText, nSize, " ");
    return true;
}

// An option without its value is refused like a broken count rule: nothing
// of the command line is kept, so no partly read request is acted on.
int RefuseCommandLine(UPDATE_PARA_S *pstPara, char *pszExtra)
{
    SetDefaults(pstPara);
    pstPara->ForceFlag = 0;
    pstPara->Url[0] = '\0';
    pszExtra[0] = '\0';
    return -1;
}

} // namespace

int UPDATE_ParseCmdLine(int argc, char **argv, UPDATE_PARA_S *pstPara, char *pszExtra, bool *pbLoop)
{
    SetDefaults(pstPara);
    if (pbLoop != nullptr) {
        *pbLoop = false;
    }
    if (!CountRuleHolds(argc, argv)) {
        return -1;
    }
    MARKS_S stMarks {false, false};
    bool bExtraFull = false;
    int ret = 0;
    for (int i = 1; i < argc; ++i) {
        const char *pszArg = argv[i];
        if (const ARG_ROW_S *pstRow = FindArg(pszArg); pstRow != nullptr) {
            size_t nSize = 0;
            if (char *pszField = ValueField(pstRow->eArg, pstPara, &nSize); pszField != nullptr) {
                if (i + 1 >= argc) {
                    return RefuseCommandLine(pstPara, pszExtra);
                }
                UPDATE_StrCopy(pszField, nSize, argv[++i]);
            }
            ApplyArg(pstRow->eArg, pstPara, &stMarks);
        } else if (const TARGET_WORD_S *pstWord = FindTargetWord(pszArg); pstWord != nullptr) {
            pstPara->UpdateType = static_cast<uint16_t>(pstPara->UpdateType | (pstWord->usBits & BoardTargetMask()));
        } else {
            bExtraFull = bExtraFull || !AppendWord(pszExtra, UPDATE_EXTRA_SIZE, pszArg);
            ret = -1;
        }
    }
    if (!stMarks.bMode) {
        pstPara->UpdateType = static_cast<uint16_t>(pstPara->UpdateType | UPDATE_TARGET_UPDATE);
    }
    if (pbLoop != nullptr) {
        *pbLoop = stMarks.bLoop;
    }
    return ret;
}

void UPDATE_Usage(void)
{
    const uint32_t ulMask = BoardTargetMask();
    UPDATE_PRINT("Update %s\n", UPDATE_SETTING_TOOL_VERSION);
    UPDATE_PRINT("update software of device.\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path] FILE [OPTION]\n\n");
    UPDATE_PRINT("Usage: update PROTOCOL [remote ip/local path/url] FILE [OPTION]\n\n");
    UPDATE_PRINT("PROTOCOL:\n");
    UPDATE_PRINT("        -tftp           load remote file with tftp protocol\n");
    UPDATE_PRINT("        -ftp            load remote file with  ftp protocol\n");
    UPDATE_PRINT("        -local          load file from local path\n");
    UPDATE_PRINT("        -skyload        load file from cloud\n");
    UPDATE_PRINT("FILE:\n");
    UPDATE_PRINT("        all             update uImage, program and webctrl of device\n");
    UPDATE_PRINT("        uImage          update uImage  of device\n");
    UPDATE_PRINT("        program         update program of device\n");
    UPDATE_PRINT("        config          update config of device\n");
    UPDATE_PRINT("        u-boot          update u-boot  of device\n");
    UPDATE_PRINT("        activex         update activex and logo of device\n");
    if (ulMask & UPDATE_TARGET_SLAVEUBOOT) {
        UPDATE_PRINT("        slaveuboot      update slave uboot of device\n");
    }
    if (ulMask & UPDATE_TARGET_SLAVEKERNEL) {
        UPDATE_PRINT("        slavekernel     update slave kernel of device\n");
    }
    if (ulMask & UPDATE_TARGET_SLAVEPROGRAM) {
        UPDATE_PRINT("        slaveprogram    update slave program of device\n");
    }
    UPDATE_PRINT("OPTION:\n");
    UPDATE_PRINT("        -username ftp username to be used\n");
    UPDATE_PRINT("        -password ftp password to be used\n");
    UPDATE_PRINT("        -reboot   reboot  device after update\n");
    UPDATE_PRINT("        -wait     not reboot device after update\n");
    UPDATE_PRINT("        -force    force update and ignore version\n");
    UPDATE_PRINT("        -path     path of files in tftp or ftp server\n");
    UPDATE_PRINT("        -help     print help\n");
}

void UPDATE_PrintVersion(int iPrintType)
{
    // A source that fills nothing in leaves the unknown text to be printed, so the results of the
    // reads below can be ignored.
    char szPubVer[VERSION_STR_LEN + 1] = VERSION_UNKNOWN;
    char szNewVer[VERSION_STR_LEN + 1] = VERSION_UNKNOWN;
    char szInnerVer[VERSION_STR_LEN + 1] = VERSION_UNKNOWN;
    char szBuildDate[VERSION_DATE_LEN + 1] = VERSION_UNKNOWN;
    char szBuildTime[VERSION_TIME_LEN + 1] = VERSION_UNKNOWN;
    char szBoardType[128] = VERSION_UNKNOWN;
    char szUboot[VERSION_UBOOT_LEN + 1] = VERSION_UNKNOWN;
    char szSuffix[VERSION_SUFFIX_LEN + 1] = {};

    (void)UPDATE_ReadVersionFile(szPubVer, szNewVer, szInnerVer, szBuildDate, szBuildTime);
    (void)UPDATE_GetBoardType(szBoardType);
    (void)UPDATE_GetUbootVersion(szUboot);
    UPDATE_AppendBuildDate(szBuildDate, szSuffix, szNewVer, sizeof(szNewVer));

    if (iPrintType == UPDATE_PRINT_INNER) {
        UPDATE_PRINT("Inerversion: %s\n", szInnerVer);
        return;
    }
    if (iPrintType == UPDATE_PRINT_VERSION) {
        UPDATE_PRINT("Current version: %s\n", szPubVer);
        UPDATE_PRINT("New Pub version: %s\n", szNewVer);
        UPDATE_PRINT("Inerversion: %s\n", szInnerVer);
        UPDATE_PRINT("Board type: %s\n", szBoardType);
        UPDATE_PRINT("Uboot version: %s\n", szUboot);
        UPDATE_PRINT("Build date: %s %s\n", szBuildDate, szBuildTime);
    }
}

// A server transfer needs a dotted numeric address: UPDATE_CheckIp turns down a host name at its
// first letter. An empty Remote brings up the usage text instead of an error line.
int UPDATE_CheckRemote(const UPDATE_PARA_S *pstPara)
{
    // Local and cloud transfers contact no server of ours; an invalid kind
    // is no exception.
    if (!UPDATE_TransFromServer(pstPara->TransType) && pstPara->TransType < UPDATE_TRANS_KIND_NUM) {
        return 0;
    }
    if (pstPara->Remote[0] == '\0') {
        UPDATE_Usage();
        return -1;
    }
    if (UPDATE_CheckIp(pstPara->Remote) == 0) {
        return 0;
    }
    UPDATE_REPORT("invalid remote address: %s\n", pstPara->Remote);
    return -1;
}

// Checks shape, not value: four groups of one to three digits with a dot between them. iGroup
// counts the digits since the last dot. The text 1..2 fails at the second dot with iGroup 0;
// 1.22.333 runs through but ends with iDots 2.
int UPDATE_CheckIp(const char *pszIp)
{
    int iDots = 0;
    int iGroup = 0;
    for (const char *p = pszIp; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9') {
            ++iGroup;
        } else if (*p == '.') {
            if (iGroup == 0 || iGroup > 3) {
                UPDATE_REPORT("ip address  error(j)\n");
                return -1;
            }
            ++iDots;
            iGroup = 0;
        } else {
            return -1;
        }
    }
    if (iDots == 3 && iGroup >= 1 && iGroup <= 3) {
        return 0;
    }
    UPDATE_REPORT("ip address  error(i)\n");
    return -1;
}

namespace {

constexpr const char *PASSWORD_SHOWN = "******";

// Must know the same spellings as ARG_PASSWORD in s_astArgs; one added there and not here would
// put the password in the log.
bool IsPasswordOption(const char *pszArg)
{
    return strcmp(pszArg, "-p") == 0 || strcmp(pszArg, "-password") == 0;
}

} // namespace

void UPDATE_EchoCmdLine(int argc, char **argv, const UPDATE_PARA_S *pstPara)
{
    char szLine[UPDATE_PARA_TEXT_SIZE] = {};
    for (int i = 0; i < argc; ++i) {
        // Whatever follows a password option is hidden, even where the
        // parser took it for something else: better one mask too many.
        const bool bHide = i > 0 && IsPasswordOption(argv[i - 1]);
        UPDATE_StrAppend(szLine, bHide ? PASSWORD_SHOWN : argv[i]);
        UPDATE_StrAppend(szLine, " ");
    }
    UPDATE_REPORT("Start update process: %s\n", szLine);
    UPDATE_LOGONLY("TransType:%u, UpdateType:%u, ForceFlag:%u, remote:%s, user:%s, password:%s\n",
                   static_cast<unsigned>(pstPara->TransType), static_cast<unsigned>(pstPara->UpdateType),
                   static_cast<unsigned>(pstPara->ForceFlag), pstPara->Remote, pstPara->User, PASSWORD_SHOWN);
}

// pszSource is what to fetch, pszBinPath the file the package is read from; both need
// UPDATE_PARA_TEXT_SIZE bytes. For TFTP with -path fw the source is fw/ plus UPDATE_BIN_NAME and
// the package is the temporary file. For -local /mnt both are /mnt/ plus that name.
void UPDATE_GetBinPath(const UPDATE_PARA_S *pstPara, char *pszSource, char *pszBinPath)
{
    if (pstPara->PathFlag == 1) {
        UPDATE_StrFormat(pszSource, UPDATE_PARA_TEXT_SIZE, "%s/%s", pstPara->Path, UPDATE_BIN_NAME);
        // A local package is read where it lies.
        UPDATE_StrCopy(pszBinPath, UPDATE_PARA_TEXT_SIZE,
                       UPDATE_TransFromServer(pstPara->TransType) ? UPDATE_TMP_BIN_FILE : pszSource);
    } else if (pstPara->TransType == UPDATE_TRANS_SKYLOAD) {
        UPDATE_StrCopy(pszSource, UPDATE_PARA_TEXT_SIZE, UPDATE_TMP_BIN_FILE);
        UPDATE_StrCopy(pszBinPath, UPDATE_PARA_TEXT_SIZE, UPDATE_TMP_BIN_FILE);
    } else {
        UPDATE_StrCopy(pszSource, UPDATE_PARA_TEXT_SIZE, UPDATE_BIN_NAME);
        UPDATE_StrCopy(pszBinPath, UPDATE_PARA_TEXT_SIZE, UPDATE_TMP_BIN_FILE);
    }
}

namespace {

struct TARGET_NAME_S {
    uint32_t ulType;
    const char *pszWord;
};

// These words must also stand in s_astTargetWords, so that a parser with that table reads them
// back as targets and not as extra text.
constexpr TARGET_NAME_S s_astTargetNames[] = {
    {UPDATE_TARGET_UIMAGE, "uImage "},
    {UPDATE_TARGET_PROGRAM, "program "},
    {UPDATE_TARGET_UBOOT, "uboot "},
    {UPDATE_TARGET_CONFIG, "config "},
    {UPDATE_TARGET_ACTIVEX, "activex "},
    {UPDATE_TARGET_SLAVEUBOOT, "slaveuboot "},
    {UPDATE_TARGET_SLAVEKERNEL, "slavekernel "},
    {UPDATE_TARGET_SLAVEPROGRAM, "slaveprogram "},
    {UPDATE_TARGET_ALL, "all "},
};

} // namespace

// ulType is compared as a whole, so a combination of bits without its own row finds nothing. iSkip
// then decides: 0 writes "all ", another value adds no word.
void UPDATE_AppendTarget(uint32_t ulType, int iSkip, char *pszText, size_t nSize)
{
    for (const TARGET_NAME_S &row : s_astTargetNames) {
        if (row.ulType == ulType) {
            UPDATE_StrAppend(pszText, nSize, row.pszWord);
            return;
        }
    }
    if (iSkip == 0) {
        UPDATE_StrAppend(pszText, nSize, "all ");
    }
}

// Flags start with a blank here, so the text before them need not end in one; force 1 with reboot
// 0 gives " -f -w". The reboot choice is written out either way.
void UPDATE_AppendFlags(uint32_t ulForce, uint32_t ulReboot, char *pszText, size_t nSize)
{
    if (ulForce == 1) {
        UPDATE_StrAppend(pszText, nSize, " -f");
    }
    UPDATE_StrAppend(pszText, nSize, ulReboot == 1 ? " -r" : " -w");
}

// Rebuilds words that UPDATE_ParseCmdLine can read back. The program target with force, no reboot,
// a check and the extra text "foo " gives "program -f -w -check foo ".
void UPDATE_BuildRelaunchPara(const UPDATE_PARA_S *pstPara, const char *pszExtra, char *pszPara)
{
    pszPara[0] = '\0';
    // The update bit has to be masked out, since the name table compares whole values; the parser
    // adds it again by itself.
    UPDATE_AppendTarget(pstPara->UpdateType & ~static_cast<uint32_t>(UPDATE_TARGET_UPDATE), 1, pszPara);
    if (pstPara->ForceFlag == 1) {
        UPDATE_StrAppend(pszPara, UPDATE_PARA_TEXT_SIZE, "-f ");
    }
    if (pstPara->RebootFlag == 0) {
        UPDATE_StrAppend(pszPara, UPDATE_PARA_TEXT_SIZE, "-w ");
    }
    // A check-only request stays one in the updater that takes it over:
    // without the flag that updater would write the flash and reboot.
    if (pstPara->CheckFlag == 1) {
        UPDATE_StrAppend(pszPara, UPDATE_PARA_TEXT_SIZE, "-check ");
    }
    // The extra text holds words each ended by a blank; what does not fit
    // is left out from the first word that does not, never cut inside one.
    std::string_view extra(pszExtra, strnlen(pszExtra, UPDATE_EXTRA_SIZE - 1));
    // Two blanks in a row yield an empty word, which is skipped. If the last word lacks its blank,
    // find gives npos, substr takes the rest and the loop ends.
    while (!extra.empty()) {
        size_t nEnd = extra.find(' ');
        std::string_view word = extra.substr(0, nEnd);
        if (!word.empty() && !AppendWord(pszPara, UPDATE_PARA_TEXT_SIZE, word)) {
            break;
        }
        extra = nEnd == std::string_view::npos ? std::string_view() : extra.substr(nEnd + 1);
    }
}
