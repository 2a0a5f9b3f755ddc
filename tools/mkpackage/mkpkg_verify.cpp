// verify: the checks a board's check-only run makes ("update -local DIR all
// -check"), in its order and with its own code, on a package of this
// machine: the key, the version file and the board type are the board's.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/update_raii.h"
#include "base/update_text.h"
#include "mkpkg.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "package/update_pipeline.h"
#include "update/update_cmdline.h"
#include "update/update_comm.h"
#include "version/update_decision.h"
#include "version/update_version.h"

using nlohmann::json;

namespace {

// The request as ParseArgs leaves it. An empty string means the option was not given; versionFile
// and board are either both set or both empty.
struct VERIFY_S {
    std::string path;
    std::string key;         // the board's /.pub_key; none: a board without one
    std::string versionFile; // the board's version file
    std::string board;       // the board's type
    // Adds -force to the board's command line, and so reaches the decision through the parsed
    // parameters.
    bool bForce = false;
    // Leaves -loop out of the board's command line.
    bool bFirstStage = false;
    bool bJson = false;
};

// Everything the run carries from one check to the next, as the worker does.
struct RUN_S {
    // Filled by the board's own parser in ParseBoardCommand, then read by the decision and the
    // entry check.
    UPDATE_PARA_S stPara{};
    // One byte longer than the field, which leaves room for a NUL after a text that fills it.
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1] = {};
    char szCompat[UPDATE_COMPAT_SIZE] = {};
    unsigned char aucDigSig[UPDATE_DIGSIG_SIZE] = {};
    // Result of reading the head. The decision and the signature check look at it to see whether
    // they have anything to work on.
    int iHead = 0;
    UPDATE_Block<UPDATE_FILE_STRUCT_S> table;
    // Starts as the CRC from the head text. The decision gets its address and may set it, and the
    // CRC and entry checks use what is then in it.
    uint32_t ulCrc = 0;
    json checks = json::array();
    json firstCode = nullptr; // the code the run ends with
};

// Returns 0 to go on, 1 when help was shown and -1 after reporting a bad argument. MKPKG_Verify
// turns 1 into success and -1 into a usage error.
int ParseArgs(int argc, char **argv, VERIFY_S *pstV)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool bValue = arg == "-k" || arg == "--version" || arg == "--board";
        if (MKPKG_IsHelp(argv[i])) {
            MKPKG_Usage();
            return 1;
        }
        // A value option that is the last word has no value and falls through to
        // MKPKG_BadArgument, where bValue tells that case from an unknown option.
        if (bValue && i + 1 < argc) {
            std::string value = argv[++i];
            (arg == "-k" ? pstV->key : arg == "--version" ? pstV->versionFile : pstV->board) = value;
        } else if (arg == "--force") {
            pstV->bForce = true;
        } else if (arg == "--first-stage") {
            pstV->bFirstStage = true;
        } else if (arg == "--json") {
            // Only the first plain word is the package. A second one, an empty word or an unknown
            // option ends up as a bad argument.
            pstV->bJson = true;
        } else if (pstV->path.empty() && !arg.empty() && arg[0] != '-') {
            pstV->path = arg;
        } else {
            MKPKG_BadArgument("verify", arg, bValue);
            return -1;
        }
    }
    if (pstV->path.empty()) {
        MKPKG_Error("verify: no package given");
        return -1;
    }
    // True when exactly one of the two was given.
    if (pstV->versionFile.empty() != pstV->board.empty()) {
        MKPKG_Error("verify: --version and --board go together: the update decision needs both");
        return -1;
    }
    if (pstV->board.size() > 127) {
        MKPKG_Error("verify: a board type has at most 127 characters");
        return -1;
    }
    return 0;
}

// The request the board's command line makes of it.
std::vector<std::string> BoardCommand(const VERIFY_S &v)
{
    size_t slash = v.path.rfind('/');
    // The board is given a directory, not a file: "/tmp/a/p.bin" gives "/tmp/a", "/p.bin" gives
    // "/" and "p.bin" gives ".".
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : v.path.substr(0, slash);
    std::vector<std::string> words = {"update", "-local", dir, "all", "-check"};
    if (!v.bFirstStage) {
        words.push_back("-loop");
    }
    if (v.bForce) {
        words.push_back("-force");
    }
    return words;
}

// Runs the board's parser over the words. They are taken by value because the parser gets writable
// pointers into them, and the caller still needs its own copy to show the command. What the parser
// prints is dropped; only its result counts.
int ParseBoardCommand(std::vector<std::string> words, UPDATE_PARA_S *pstPara)
{
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    // argv ends with a null pointer as it does in main, and the count passed on does not include
    // it.
    argv.push_back(nullptr);
    char szExtra[UPDATE_EXTRA_SIZE] = {};
    int ret = 0;
    MKPKG_Capture([&] { ret = UPDATE_ParseCmdLine(static_cast<int>(words.size()), argv.data(), pstPara, szExtra); });
    return ret;
}

// Records a check from its result code: 0 is ok, any other value failed. The code is kept with the
// record and, for the first failure, with the run.
void Add(RUN_S *pstRun, const std::string &name, int iCode, const std::string &okDetail,
         const std::string &failDetail, const std::string &said)
{
    if (iCode == 0) {
        pstRun->checks.push_back(MKPKG_Check(name, "ok", okDetail, 0, said));
        return;
    }
    pstRun->checks.push_back(MKPKG_Check(name, "failed", failDetail, iCode, said));
    // Later failures do not replace the first code: after -9 and then -12 the run still ends with
    // -9, as a board would have stopped there.
    if (pstRun->firstCode.is_null()) {
        pstRun->firstCode = iCode;
    }
}

// Must run first, as it fills the head text, the board list and the signature block for the later
// checks. Without a key the reader gets a null pointer, not an empty path.
void CheckHead(const VERIFY_S &v, RUN_S *pstRun)
{
    const char *pszKey = v.key.empty() ? nullptr : v.key.c_str();
    std::string said = MKPKG_Capture([&] {
        pstRun->iHead = UPDATE_ReadImageHead(v.path.c_str(), pstRun->szHead, pstRun->szCompat, pstRun->aucDigSig,
                                             pszKey);
    });
    Add(pstRun, "head", pstRun->iHead, pszKey != nullptr ? "signature block opened with " + v.key : "",
        pszKey != nullptr ? "head or signature block unreadable with " + v.key : "head unreadable", said);
}

void CheckTable(const VERIFY_S &v, RUN_S *pstRun)
{
    std::string said = MKPKG_Capture([&] { pstRun->table.Reset(UPDATE_GetFileStruct(v.path.c_str())); });
    // The reader returns a pointer and no code, so a missing table is recorded as -1. The table
    // stays owned by the run, because CheckEntries needs it.
    Add(pstRun, "table", pstRun->table.Valid() ? 0 : -1, std::to_string(g_ulSubImageNum) + " entries",
        "sub-image table unreadable", said);
}

// Asks the board's own decision code whether this package may be installed over the given version
// on the given board type. It also sets ulCrc and g_stVersionInfo, so it has to run before the CRC
// and entry checks even when there is nothing to decide.
void CheckDecision(const VERIFY_S &v, RUN_S *pstRun, json *pDoc)
{
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_SplitHead(pstRun->szHead, &stFields);
    pstRun->ulCrc = stFields.ulCrc;
    if (v.versionFile.empty()) {
        // What the decision leaves for the entry checks.
        std::memset(&g_stVersionInfo, 0, sizeof(g_stVersionInfo));
        UPDATE_StrCopy(g_stVersionInfo.szEncryptFlag, stFields.szEncryptFlag);
        UPDATE_StrCopy(g_stVersionInfo.szImagePubVer, stFields.szPubVer);
        pstRun->checks.push_back(MKPKG_Check("decision", "not checked", "no --version and --board"));
        (*pDoc)["verdict"]["not_checked"].push_back("decision");
        return;
    }
    // A head that opened with no key behind it is still read.
    if (pstRun->iHead == -3 || pstRun->iHead == -5) {
        // Not added to the verdict's list of unchecked items: the head check has already failed
        // with a code, so the run is refused in any case.
        pstRun->checks.push_back(MKPKG_Check("decision", "not checked", "the head was not read"));
        return;
    }
    // The decision splits both texts in place.
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1];
    char szCompat[UPDATE_COMPAT_SIZE];
    std::memcpy(szHead, pstRun->szHead, sizeof(szHead));
    std::memcpy(szCompat, pstRun->szCompat, sizeof(szCompat));
    const UPDATE_PARA_S &p = pstRun->stPara;
    int ret = 0;
    std::string said = MKPKG_Capture([&] {
        ret = UPDATE_CheckUpdateValidFor(p.ForceFlag, p.CheckFlag, p.UpdateType, szHead, szCompat,
                                         v.versionFile.c_str(), v.board.c_str(), &pstRun->ulCrc);
        // Called only after a yes, and its answer is dropped.
        if (ret == 0) {
            (void)UPDATE_NeedCopyModel();
        }
    });
    const VERSION_INFO_S &i = g_stVersionInfo;
    // The installed versions are read from g_stVersionInfo, so this must stay after the decision.
    // The text serves success and failure alike, since it shows what was compared with what.
    std::string detail = "board " + v.board + ", installed " + i.szLocalPubVer + " (" + i.szLocalInnerVer +
                         "), package " + stFields.szPubVer + " (" + stFields.szInnerVer + ")";
    Add(pstRun, "decision", ret, detail, detail, said);
}

void CheckCrc(const VERIFY_S &v, RUN_S *pstRun)
{
    int ret = 0;
    std::string said = MKPKG_Capture([&] { ret = UPDATE_CheckCrc(pstRun->ulCrc, v.path.c_str()); });
    // Any nonzero result is recorded as -9, the code this check contributes to the verdict.
    Add(pstRun, "CRC", ret == 0 ? 0 : -9, "head " + std::to_string(pstRun->ulCrc),
        "the bytes after the head do not give the head's CRC " + std::to_string(pstRun->ulCrc), said);
}

// Has three outcomes before any digest is compared: without a key the check is skipped and named
// in the verdict, with an unopened head it fails, and otherwise the signature block read by
// CheckHead is used.
void CheckSignature(const VERIFY_S &v, RUN_S *pstRun, json *pDoc)
{
    if (v.key.empty()) {
        pstRun->checks.push_back(MKPKG_Check("signature", "not checked", "no -k: as on a board without /.pub_key"));
        (*pDoc)["verdict"]["not_checked"].push_back("signature");
        return;
    }
    if (pstRun->iHead != 0) {
        // Recorded directly and not through Add, so the run's first code remains the one the head
        // check gave.
        pstRun->checks.push_back(
            MKPKG_Check("signature", "failed", "the signature block does not open with " + v.key));
        return;
    }
    int ret = UPDATE_CheckDigSigQuiet(v.path.c_str(), pstRun->aucDigSig);
    Add(pstRun, "signature", ret == 0 ? 0 : -12, "key " + v.key, "signed digest differs from the package's", "");
}

void CheckEntries(const VERIFY_S &v, RUN_S *pstRun)
{
    // The job below points into the table, so there is nothing to check without one.
    if (!pstRun->table.Valid()) {
        pstRun->checks.push_back(MKPKG_Check("entries", "not checked", "no table"));
        return;
    }
    // The job only borrows: everything it points to belongs to the run or the arguments, and both
    // outlive the call.
    UPDATE_JOB_S stJob = {&pstRun->stPara, 0,       nullptr, v.path.c_str(), pstRun->table.Get(), pstRun->ulCrc,
                          pstRun->aucDigSig};
    int ret = 0;
    // The check asks the boot-loader revision of a board this machine is
    // not: its complaint about the missing proc file is not the package's.
    std::fflush(stderr);
    // MKPKG_Capture covers stdout only, so stderr is diverted separately. If either descriptor is
    // unavailable, the check runs with stderr as it is. The same condition guards the restore,
    // which therefore happens only after a diversion was attempted.
    UPDATE_Fd saved(::dup(STDERR_FILENO));
    UPDATE_Fd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (saved.Valid() && null.Valid()) {
        ::dup2(null.Get(), STDERR_FILENO);
    }
    std::string said = MKPKG_Capture([&] { ret = UPDATE_CheckTargets(&stJob); });
    if (saved.Valid() && null.Valid()) {
        ::dup2(saved.Get(), STDERR_FILENO);
    }
    Add(pstRun, "entries", ret, "the sub-images of every step lie inside the file",
        "a sub-image of a step is absent or not inside the file", said);
}

// Joins the words with single blanks for display. Nothing is quoted, so a blank inside a path
// looks like a separator.
std::string Joined(const std::vector<std::string> &words)
{
    std::string text;
    for (const std::string &w : words) {
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

// Turns the recorded checks into problems and a verdict. It must run after the last check and
// before the checks are copied into the document, because it also marks each one as reached or
// not.
void Conclude(RUN_S *pstRun, json *pDoc)
{
    json &verdict = (*pDoc)["verdict"];
    bool bDecided = (*pDoc)["board"]["type"].is_string();
    // A board's run ends at its first failure; verify goes on to show more.
    bool bReached = true;
    for (json &c : pstRun->checks) {
        // Marked before bReached is updated, so the failing check itself counts as reached.
        // Results of ok, failed with -9 and ok give true, true and false.
        c["reached"] = bReached;
        bReached = bReached && !(c["status"] == "failed" && !c["code"].is_null());
    }
    for (const json &c : pstRun->checks) {
        if (c["status"] != "failed") {
            continue;
        }
        // The board's last word on it says why.
        std::string why = c["messages"].empty() ? c["detail"].get<std::string>() : c["messages"].back().get<std::string>();
        std::string code = c["code"].is_null() ? "" : ", code " + std::to_string(c["code"].get<int>());
        (*pDoc)["problems"].push_back(c["check"].get<std::string>() + " failed" + code + ": " + why);
    }
    // A failure wins over a missing board: a package with a bad CRC is refused even when no
    // decision could be made.
    if (!pstRun->firstCode.is_null()) {
        int iCode = pstRun->firstCode;
        verdict["result"] = "REFUSED";
        verdict["code"] = iCode;
        // A process exit status keeps only the low eight bits, so -9 becomes 247 and -12 becomes
        // 244.
        verdict["exit_status"] = iCode & 0xFF;
    } else if (!bDecided) {
        verdict["result"] = "NOT DECIDED";
        verdict["code"] = nullptr;
        verdict["exit_status"] = nullptr;
    } else {
        // Needs a board type and no failed check. A run without a key can also get here; the
        // verdict then lists "signature" as not checked.
        verdict["result"] = "ACCEPTED";
        verdict["code"] = 0;
        verdict["exit_status"] = 0;
    }
}

} // namespace

// Runs the whole command: arguments, description, the checks in the board's order, verdict and
// output. The exit value follows the verdict, with a separate one for a run that was not decided.
int MKPKG_Verify(int argc, char **argv)
{
    VERIFY_S v;
    int rc = ParseArgs(argc, argv, &v);
    if (rc != 0) {
        return rc > 0 ? MKPKG_OK : MKPKG_USAGE;
    }
    int fd = -1;
    MKPKG_PACKAGE_S pkg;
    rc = MKPKG_OpenPackage(v.path, &fd, &pkg);
    // Takes the descriptor before rc is tested, so it is closed on the failure path too.
    UPDATE_Fd owner(fd);
    if (rc != MKPKG_OK) {
        return rc;
    }
    RUN_S run;
    std::vector<std::string> words = BoardCommand(v);
    // Parsed before any check, as the decision and the entry check use the parameters it yields.
    if (ParseBoardCommand(words, &run.stPara) != 0) {
        MKPKG_Error("verify: the board's command line '%s' does not parse (a blank in the path?)",
                    Joined(words).c_str());
        return MKPKG_USAGE;
    }
    // "not_checked" exists from the start, because the printing code reads it even when nothing
    // was skipped.
    json doc = {{"command", "verify"}, {"verdict", {{"not_checked", json::array()}}}};
    doc["board"] = {{"type", v.board.empty() ? json(nullptr) : json(v.board)},
                    {"version_file", v.versionFile.empty() ? json(nullptr) : json(v.versionFile)},
                    {"public_key", v.key.empty() ? json(nullptr) : json(v.key)},
                    {"force", v.bForce},
                    {"first_stage", v.bFirstStage},
                    {"command", Joined(words)}};
    MKPKG_Describe(pkg, &doc);
    // What the description finds is shown; the board's checks judge.
    for (json &p : doc["problems"]) {
        doc["warnings"].push_back(p);
    }
    // Emptied after the move, so that Conclude's failed checks are the only problems of a verify
    // run.
    doc["problems"] = json::array();
    std::string why = MKPKG_NotPackageReason(pkg);
    // Only a warning: the checks still run, and their codes show how a board would answer such a
    // file.
    if (!why.empty()) {
        doc["warnings"].push_back("not a package: " + why);
    }
    // The order is fixed by the shared run. The decision needs the head texts and sets the CRC,
    // the CRC check uses it, the signature check needs the head's result, and the entry check
    // needs the table and the CRC.
    CheckHead(v, &run);
    CheckTable(v, &run);
    CheckDecision(v, &run, &doc);
    CheckCrc(v, &run);
    CheckSignature(v, &run, &doc);
    CheckEntries(v, &run);
    Conclude(&run, &doc);
    // A copy, so it has to follow Conclude, which adds "reached" to each record.
    doc["checks"] = run.checks;
    MKPKG_Print(doc, v.bJson);
    MKPKG_Diagnose(doc);
    std::string result = doc["verdict"]["result"];
    return result == "ACCEPTED" ? MKPKG_OK : result == "REFUSED" ? MKPKG_BAD : MKPKG_UNDECIDED;
}
