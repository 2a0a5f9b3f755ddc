// The update command line: arguments are the input's NUL-separated pieces.
#include <algorithm>
#include <cctype>

#include "base/update_log.h"
#include "flash/update_board.h"
#include "fuzz_support.h"
#include "package/update_package.h"
#include "update/update_cmdline.h"

namespace {

constexpr size_t MAX_ARGS = 24;

bool IsDottedQuad(const char *psz)
{
    int iGroups = 0;
    while (true) {
        int iDigits = 0;
        // The cast is needed because isdigit is undefined for negative char values, which fuzz
        // input easily contains.
        while (isdigit(static_cast<unsigned char>(*psz))) {
            ++psz;
            ++iDigits;
        }
        if (iDigits < 1 || iDigits > 3) {
            return false;
        }
        ++iGroups;
        if (*psz == '\0') {
            return iGroups == 4;
        }
        if (*psz++ != '.') {
            return false;
        }
    }
}

// Tests what must hold after parsing whether it succeeded or not; only the rule on extra arguments
// depends on ret. The board profile has to be selected beforehand.
void CheckRequest(const UPDATE_PARA_S &stPara, const char *pszExtra, int ret)
{
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_ParseCmdLine");
    fuzz::CheckTerminated(stPara.Remote, "Remote");
    fuzz::CheckTerminated(stPara.User, "User");
    fuzz::CheckTerminated(stPara.Password, "Password");
    fuzz::CheckTerminated(stPara.Path, "Path");
    fuzz::CheckTerminated(stPara.Url, "Url");
    fuzz::CheckTerminated(pszExtra, UPDATE_EXTRA_SIZE, "extra arguments");
    if (ret == 0 && pszExtra[0] != '\0') {
        fuzz::Fail("unknown arguments collected on success");
    }
    if (stPara.TransType >= UPDATE_TRANS_KIND_NUM || stPara.TransType == UPDATE_TRANS_LOCAL_ALT ||
        stPara.TransType == UPDATE_TRANS_TFTP_ALT) {
        fuzz::Fail("transfer kind the command line never sets");
    }
    // Target words only reach the targets this board has.
    const uint32_t ulAllowed = g_pstBoardProfile->ulTargetMask | UPDATE_TARGET_UPDATE;
    if ((stPara.UpdateType & ~ulAllowed) != 0) {
        fuzz::Fail("target outside the board's mask");
    }
    if (stPara.RebootFlag > 1 || stPara.ForceFlag > 1 || stPara.CheckFlag > 1 || stPara.PathFlag > 1 ||
        stPara.DebugFlag > 1) {
        fuzz::Fail("flag other than 0 or 1");
    }
}

// The views point into text, so its storage must outlive the result. Runs of blanks give no empty
// words: " a  b" yields "a" and "b".
std::vector<std::string_view> Words(std::string_view text)
{
    std::vector<std::string_view> words;
    for (size_t pos = 0; pos < text.size();) {
        // min turns npos into the text's size, so the last word needs no blank after it.
        size_t end = std::min(text.find(' ', pos), text.size());
        if (end > pos) {
            words.push_back(text.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return words;
}

// The words handed to the second stage: the target, the flags (force, wait,
// check only), then the unknown words, whole and in order, up to the first
// that did not fit.
void CheckRelaunch(const UPDATE_PARA_S &stPara, const char *pszExtra)
{
    char szPara[UPDATE_PARA_TEXT_SIZE];
    memset(szPara, 'x', sizeof(szPara));
    UPDATE_BuildRelaunchPara(&stPara, pszExtra, szPara);
    fuzz::CheckTerminated(szPara, "relaunch parameters");
    char szTarget[UPDATE_PARA_TEXT_SIZE] = {};
    // The update target is masked out because it is not expected among the relaunch words.
    // szTarget starts zeroed since the call appends to it.
    UPDATE_AppendTarget(stPara.UpdateType & ~static_cast<uint32_t>(UPDATE_TARGET_UPDATE), 1, szTarget);
    // Each flag that is passed on adds one word, with waiting expressed by RebootFlag 0. One
    // target word with ForceFlag 1, RebootFlag 0 and CheckFlag 0 makes 3.
    const size_t nLead = Words(szTarget).size() + (stPara.ForceFlag == 1) + (stPara.RebootFlag == 0) +
                         (stPara.CheckFlag == 1);
    std::vector<std::string_view> para = Words(szPara);
    std::vector<std::string_view> extra = Words(pszExtra);
    // The size tests come first: they keep the subtraction from wrapping and both ranges of
    // std::equal within bounds. Fewer words than extra holds are accepted, as the list may be cut
    // short.
    if (para.size() < nLead || para.size() - nLead > extra.size() ||
        !std::equal(para.begin() + static_cast<long>(nLead), para.end(), extra.begin())) {
        fuzz::Fail("relaunch words are not the unknown words in order:", szPara);
    }
    char szSource[UPDATE_PARA_TEXT_SIZE];
    char szBinPath[UPDATE_PARA_TEXT_SIZE];
    memset(szSource, 'x', sizeof(szSource));
    memset(szBinPath, 'x', sizeof(szBinPath));
    UPDATE_GetBinPath(&stPara, szSource, szBinPath);
    fuzz::CheckTerminated(szSource, "package source");
    fuzz::CheckTerminated(szBinPath, "package path");
    // The package's directory: what comes before its name, or ".".
    char szDir[UPDATE_BIN_DIR_SIZE];
    memset(szDir, 'x', sizeof(szDir));
    int ret = UPDATE_GetBinDir(szBinPath, szDir);
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_GetBinDir");
    std::string_view path(szBinPath);
    // The directory must be a prefix directly followed by the package name; "." is accepted only
    // when the path starts with that name. When the call fails, only the termination of its inputs
    // has been tested.
    if (ret == 0 && !(path.starts_with(szDir) && path.substr(strlen(szDir)).starts_with(UPDATE_BIN_NAME)) &&
        !(strcmp(szDir, ".") == 0 && path.starts_with(UPDATE_BIN_NAME))) {
        fuzz::Fail("package directory is not what precedes the package name:", szDir);
    }
}

} // namespace

// libFuzzer calls this once before the first input. CheckRequest reads the mask through
// g_pstBoardProfile, so the profile must be in place by then.
extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Init();
    if (UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0) {
        fuzz::Fail("no board profile");
    }
    return 0;
}

namespace {

bool IsPasswordOption(const std::string &arg)
{
    return arg == "-p" || arg == "-password";
}

// What the echo and the address check log for one command line, without
// each line's date and time.
std::string LogOf(const std::vector<std::string> &args, UPDATE_PARA_S *pstPara)
{
    fuzz::Argv a("update", args);
    char szExtra[UPDATE_EXTRA_SIZE] = {};
    (void)UPDATE_ParseCmdLine(a.argc, a.argv, pstPara, szExtra);
    fuzz::MemFile log("update.log", "");
    UPDATE_OpenLogAt(log.path.c_str());
    UPDATE_EchoCmdLine(a.argc, a.argv, pstPara);
    (void)UPDATE_CheckRemote(pstPara);
    // Moves the log away from the temporary file before it is read and goes out of scope, so later
    // messages do not land there.
    UPDATE_OpenLogAt("/dev/null");
    std::string text = log.Read();
    std::string shown;
    // sizeof counts the terminator, hence the minus one, which leaves 19. The min calls below keep
    // a line shorter than the stamp from being cut past its end.
    constexpr size_t STAMP = sizeof("2020-01-01 00:00:00") - 1;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = std::min(text.find('\n', pos), text.size());
        shown.append(text, std::min(pos + STAMP, end), end - std::min(pos + STAMP, end)).append("\n");
        pos = end + 1;
    }
    return shown;
}

// The password never reaches the log: another password gives the same log.
// The echo also hides words after a password option that the parser took
// for something else; where changing one changes the request, the logs may
// differ, so only requests alike but for the password are compared.
void CheckPasswordHidden(const std::vector<std::string> &args)
{
    std::vector<std::string> other = args;
    bool bChanged = false;
    for (size_t i = 1; i < other.size(); ++i) {
        if (IsPasswordOption(args[i - 1]) && !IsPasswordOption(args[i]) && !args[i].empty()) {
            // The replacement keeps the length, so output that depends only on length stays equal,
            // and it differs in the first character: "abc" becomes "QQQ", "Qab" becomes "RRR". The
            // options are looked up in args, which stays unchanged.
            other[i].assign(args[i].size(), args[i][0] == 'Q' ? 'R' : 'Q');
            bChanged = true;
        }
    }
    if (!bChanged) {
        return;
    }
    UPDATE_PARA_S stA{};
    UPDATE_PARA_S stB{};
    const std::string logA = LogOf(args, &stA);
    const std::string logB = LogOf(other, &stB);
    // The passwords differ on purpose, so both are blanked before the requests are compared. The
    // logs count only if the rest is identical.
    memset(stA.Password, 0, sizeof(stA.Password));
    memset(stB.Password, 0, sizeof(stB.Password));
    if (memcmp(&stA, &stB, sizeof(stA)) == 0 && logA != logB) {
        fuzz::Fail("the password reaches the log");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    const std::vector<std::string> args = fuzz::Split(pData, ulSize, '\0', MAX_ARGS);
    fuzz::Argv a("update", args);
    const int argc = a.argc;
    char **argv = a.argv;

    // The caller starts from a zeroed request, as the entry does.
    UPDATE_PARA_S stPara{};
    char szExtra[UPDATE_EXTRA_SIZE] = {};
    int ret = UPDATE_ParseCmdLine(argc, argv, &stPara, szExtra);
    CheckRequest(stPara, szExtra, ret);
    CheckRelaunch(stPara, szExtra);
    UPDATE_EchoCmdLine(argc, argv, &stPara);
    int iRemote = UPDATE_CheckRemote(&stPara);
    fuzz::CheckCode(iRemote, {0, -1}, "UPDATE_CheckRemote");
    // The form matters only for transfers from a server; other kinds may pass the check with any
    // address text.
    if (iRemote == 0 && UPDATE_TransFromServer(stPara.TransType) && !IsDottedQuad(stPara.Remote)) {
        fuzz::Fail("server address accepted that is no dotted quad:", stPara.Remote);
    }
    CheckPasswordHidden(args);
    // Runs the address check on every word after the program name, whatever its role, and requires
    // agreement in both directions.
    for (int i = 1; i < argc; ++i) {
        int iIp = UPDATE_CheckIp(argv[i]);
        fuzz::CheckCode(iIp, {0, -1}, "UPDATE_CheckIp");
        if ((iIp == 0) != IsDottedQuad(argv[i])) {
            fuzz::Fail("address check disagrees with the dotted-quad form:", argv[i]);
        }
    }
    return 0;
}
