// verify: the checks a board's check-only run makes, in its order and with
// its own code, on a package of this machine: the key, the version file and
// the board type are the board's. Both stages: this build's first stage
// ("update -local DIR all -check"), and the second, which is the carried
// updater's own run where this machine can run it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/update_raii.h"
#include "base/update_text.h"
#include "mkpkg.h"
#include "package/update_fileio.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "package/update_pipeline.h"
#include "update/update_cmdline.h"
#include "update/update_comm.h"
#include "version/update_decision.h"
#include "version/update_version.h"

using nlohmann::json;

namespace {

struct VERIFY_S {
    std::string path;
    std::string key;         // the board's /.pub_key; none: a board without one
    std::string versionFile; // the board's version file
    std::string board;       // the board's type
    std::string ubootRev;    // the board's boot-loader revision; none: unknown
    bool bForce = false;
    bool bFirstStage = false;  // that stage alone
    bool bSecondStage = false; // that stage alone
    bool bJson = false;
};

// Everything the run carries from one check to the next, as the worker does.
struct RUN_S {
    UPDATE_PARA_S stPara{};
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1] = {};
    char szCompat[UPDATE_COMPAT_SIZE] = {};
    unsigned char aucDigSig[UPDATE_DIGSIG_SIZE] = {};
    int iHead = 0;
    UPDATE_Block<UPDATE_FILE_STRUCT_S> table;
    uint32_t ulCrc = 0;
    json checks = json::array();
    json firstCode = nullptr; // the code the run ends with
    json ranCode = nullptr;   // the carried updater's own run's code
    bool bRefused = false;    // a carried updater a board cannot start
};

// What the worker prints when one of its steps fails, after the step's own lines.
enum { W_HEAD, W_TABLE, W_DECISION, W_CRC, W_SIGNATURE };
constexpr const char *WORKER_LINES[] = {"Failed to get Image head.", "update failed! please try again!",
                                        "check update valid failed.", "update check crc failed.",
                                        "update check digital signature failed."};

// Each check not made is named once, whichever stage skipped it.
void NotChecked(json *pDoc, const std::string &name)
{
    json &list = (*pDoc)["verdict"]["not_checked"];
    if (std::find(list.begin(), list.end(), name) == list.end()) {
        list.push_back(name);
    }
}

int ParseArgs(int argc, char **argv, VERIFY_S *pstV)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool bValue = arg == "-k" || arg == "--version" || arg == "--board" || arg == "--uboot-rev";
        if (MKPKG_IsHelp(argv[i])) {
            MKPKG_Usage();
            return 1;
        }
        if (bValue && i + 1 < argc) {
            std::string value = argv[++i];
            (arg == "-k"          ? pstV->key
             : arg == "--version" ? pstV->versionFile
             : arg == "--board"   ? pstV->board
                                  : pstV->ubootRev) = value;
        } else if (arg == "--force") {
            pstV->bForce = true;
        } else if (arg == "--first-stage") {
            pstV->bFirstStage = true;
        } else if (arg == "--second-stage") {
            pstV->bSecondStage = true;
        } else if (arg == "--json") {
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
    if (pstV->versionFile.empty() != pstV->board.empty()) {
        MKPKG_Error("verify: --version and --board go together: the update decision needs both");
        return -1;
    }
    if (pstV->bFirstStage && pstV->bSecondStage) {
        MKPKG_Error("verify: --first-stage and --second-stage exclude each other: without either, both");
        return -1;
    }
    if (pstV->board.size() > 127) {
        MKPKG_Error("verify: a board type has at most 127 characters");
        return -1;
    }
    return 0;
}

// The board's command line of a stage. The second stage runs on the copy
// the first stage makes in /tmp, as the first stage hands on to it.
std::vector<std::string> BoardCommand(const VERIFY_S &v, bool bFirstStage, bool bOnBoard)
{
    size_t slash = v.path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : v.path.substr(0, slash);
    std::vector<std::string> words = {"update", "-local", bOnBoard ? "/tmp/" : dir, "all", "-check"};
    if (!bFirstStage) {
        words.push_back("-loop");
    }
    if (v.bForce) {
        words.push_back("-force");
    }
    return words;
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

// The command as one line, split at its blanks as a board's shell splits it.
int ParseBoardCommand(const std::vector<std::string> &words, UPDATE_PARA_S *pstPara)
{
    std::vector<std::string> split;
    std::string line = Joined(words);
    for (size_t start = 0; start < line.size();) {
        size_t end = line.find(' ', start);
        end = end == std::string::npos ? line.size() : end;
        if (end > start) {
            split.push_back(line.substr(start, end - start));
        }
        start = end + 1;
    }
    std::vector<char *> argv;
    for (std::string &w : split) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    char szExtra[UPDATE_EXTRA_SIZE] = {};
    int ret = 0;
    MKPKG_Capture([&] { ret = UPDATE_ParseCmdLine(static_cast<int>(split.size()), argv.data(), pstPara, szExtra); });
    return ret;
}

// The worker's own line after a failed step, as a board prints it.
void Add(RUN_S *pstRun, const std::string &name, int iCode, const std::string &okDetail,
         const std::string &failDetail, const std::string &said, const char *pszWorker = nullptr)
{
    if (iCode == 0) {
        pstRun->checks.push_back(MKPKG_Check(name, "ok", okDetail, 0, said));
        return;
    }
    std::string text = said;
    if (pszWorker != nullptr) {
        text += std::string(text.empty() || text.back() == '\n' ? "" : "\n") + pszWorker + "\n";
    }
    pstRun->checks.push_back(MKPKG_Check(name, "failed", failDetail, iCode, text));
    if (pstRun->firstCode.is_null()) {
        pstRun->firstCode = iCode;
    }
}

std::string HeadFailure(int iCode, const std::string &key)
{
    switch (iCode) {
    case -3:
        return "the package cannot be opened";
    case -5:
        return "the head cannot be read";
    case -2:
        return "no memory for the signature block";
    default:
        return key.empty() ? "head unreadable" : "the signature block does not open with " + key;
    }
}

void CheckHead(const VERIFY_S &v, RUN_S *pstRun)
{
    const char *pszKey = v.key.empty() ? nullptr : v.key.c_str();
    std::string said = MKPKG_Capture([&] {
        pstRun->iHead = UPDATE_ReadImageHead(v.path.c_str(), pstRun->szHead, pstRun->szCompat, pstRun->aucDigSig,
                                             pszKey);
    });
    Add(pstRun, "head", pstRun->iHead, pszKey != nullptr ? "signature block opened with " + v.key : "",
        HeadFailure(pstRun->iHead, v.key), said, WORKER_LINES[W_HEAD]);
}

void CheckTable(const VERIFY_S &v, RUN_S *pstRun)
{
    std::string said = MKPKG_Capture([&] { pstRun->table.Reset(UPDATE_GetFileStruct(v.path.c_str())); });
    Add(pstRun, "table", pstRun->table.Valid() ? 0 : -1, std::to_string(g_ulSubImageNum) + " entries",
        "sub-image table unreadable", said, WORKER_LINES[W_TABLE]);
}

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
        NotChecked(pDoc, "decision");
        return;
    }
    // A head that opened with no key behind it is still read.
    if (pstRun->iHead == -3 || pstRun->iHead == -5) {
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
        if (ret == 0) {
            (void)UPDATE_NeedCopyModel();
        }
    });
    const VERSION_INFO_S &i = g_stVersionInfo;
    std::string detail = "board " + v.board + ", installed " + i.szLocalPubVer + " (" + i.szLocalInnerVer +
                         "), package " + stFields.szPubVer + " (" + stFields.szInnerVer + ")";
    Add(pstRun, "decision", ret, detail, detail, said, WORKER_LINES[W_DECISION]);
}

void CheckCrc(const VERIFY_S &v, RUN_S *pstRun)
{
    int ret = 0;
    std::string said = MKPKG_Capture([&] { ret = UPDATE_CheckCrc(pstRun->ulCrc, v.path.c_str()); });
    Add(pstRun, "CRC", ret == 0 ? 0 : -9, "head " + std::to_string(pstRun->ulCrc),
        "the bytes after the head do not give the head's CRC " + std::to_string(pstRun->ulCrc), said,
        WORKER_LINES[W_CRC]);
}

void CheckSignature(const VERIFY_S &v, RUN_S *pstRun, json *pDoc)
{
    if (v.key.empty()) {
        pstRun->checks.push_back(MKPKG_Check("signature", "not checked", "no -k: as on a board without /.pub_key"));
        NotChecked(pDoc, "signature");
        return;
    }
    // Only a block that did not decrypt is the key's doing.
    if (pstRun->iHead == -1) {
        pstRun->checks.push_back(
            MKPKG_Check("signature", "failed", "the signature block does not open with " + v.key));
        return;
    }
    if (pstRun->iHead != 0) {
        pstRun->checks.push_back(MKPKG_Check("signature", "not checked", "the head was not read"));
        return;
    }
    int ret = UPDATE_CheckDigSigQuiet(v.path.c_str(), pstRun->aucDigSig);
    Add(pstRun, "signature", ret == 0 ? 0 : -12, "key " + v.key, "signed digest differs from the package's", "",
        WORKER_LINES[W_SIGNATURE]);
}

void CheckEntries(const VERIFY_S &v, RUN_S *pstRun)
{
    if (!pstRun->table.Valid()) {
        pstRun->checks.push_back(MKPKG_Check("entries", "not checked", "no table"));
        return;
    }
    UPDATE_JOB_S stJob = {&pstRun->stPara, 0,       nullptr, v.path.c_str(), pstRun->table.Get(), pstRun->ulCrc,
                          pstRun->aucDigSig};
    int ret = 0;
    // The board's boot-loader revision, never this machine's /proc: unknown
    // unless given, and then no forced boot-loader rule holds.
    const char *pszRev = v.ubootRev.empty() ? VERSION_UNKNOWN : v.ubootRev.c_str();
    std::string said = MKPKG_Capture([&] { ret = UPDATE_CheckTargets(&stJob, pszRev); });
    Add(pstRun, "entries", ret, "the sub-images of every step lie inside the file",
        "a sub-image of a step is absent or not inside the file", said);
}

// The checks of this build's updater, for one stage's command line.
void RunModel(const VERIFY_S &v, RUN_S *pstRun, json *pDoc)
{
    CheckHead(v, pstRun);
    CheckTable(v, pstRun);
    CheckDecision(v, pstRun, pDoc);
    CheckCrc(v, pstRun);
    CheckSignature(v, pstRun, pDoc);
    CheckEntries(v, pstRun);
}

// The carried updater's table entry, when the package carries one.
const json *CarriedUpdater(const json &doc)
{
    for (const json &e : doc["table"]["entries"]) {
        if (e["role"] == "updater" && e["present"].get<bool>()) {
            return &e;
        }
    }
    return nullptr;
}

// What the carried updater is, and its own run where this machine can run it.
void CheckCarried(const VERIFY_S &v, const MKPKG_PACKAGE_S &pkg, RUN_S *pstRun, json *pDoc)
{
    const json *pEntry = CarriedUpdater(*pDoc);
    if (pEntry == nullptr) {
        (*pDoc)["warnings"].push_back("the package carries no updater: a board's first stage writes it itself, "
                                      "and the second stage shown is this build's updater's");
        return;
    }
    std::vector<unsigned char> bytes((*pEntry)["length"].get<uint32_t>());
    bool bRunnable = false;
    std::string form = "the carried updater reaches past the end of the file";
    if ((*pEntry)["inside"].get<bool>() &&
        UPDATE_PreadFull(pkg.fd, bytes.data(), bytes.size(), (*pEntry)["offset"].get<uint32_t>()) ==
            static_cast<ssize_t>(bytes.size())) {
        form = MKPKG_UpdaterForm(bytes, &bRunnable);
    }
    pstRun->checks.push_back(MKPKG_Check("updater", bRunnable ? "ok" : "failed", form));
    if (!bRunnable) {
        pstRun->bRefused = true;
        return;
    }
    std::vector<std::string> words = BoardCommand(v, false, true);
    if (v.versionFile.empty()) {
        pstRun->checks.push_back(MKPKG_Check("second stage", "not checked", "no --version and --board"));
        NotChecked(pDoc, "second stage");
        return;
    }
    MKPKG_STAGE_S in{v.path, bytes, v.key, v.versionFile, v.board,
                     v.ubootRev.empty() ? VERSION_UNKNOWN : v.ubootRev, words};
    MKPKG_STAGE_RUN_S out;
    if (MKPKG_RunSecondStage(in, &out) != 0) {
        pstRun->checks.push_back(MKPKG_Check("second stage", "not checked", out.why));
        NotChecked(pDoc, "second stage");
        return;
    }
    std::string detail = "the carried updater's own run: " + Joined(words);
    pstRun->checks.push_back(
        MKPKG_Check("second stage", out.iCode == 0 ? "ok" : "failed", detail, out.iCode, out.output));
    // On a board the carried updater's word is the second stage's.
    pstRun->ranCode = out.iCode;
}

// One stage's checks, in a board's order; whether a board gets to each.
json Stage(const VERIFY_S &v, const MKPKG_PACKAGE_S &pkg, bool bFirst, json *pDoc, RUN_S *pstRun)
{
    std::vector<std::string> words = BoardCommand(v, bFirst, !bFirst);
    if (ParseBoardCommand(BoardCommand(v, bFirst, false), &pstRun->stPara) != 0) {
        return nullptr;
    }
    if (!bFirst) {
        CheckCarried(v, pkg, pstRun, pDoc);
    }
    // Where the carried updater ran, its run is the stage; this build's
    // checks stand in for it only where it did not.
    if (pstRun->ranCode.is_null() && !pstRun->bRefused) {
        RunModel(v, pstRun, pDoc);
    }
    bool bReached = true;
    for (json &c : pstRun->checks) {
        c["stage"] = bFirst ? "first" : "second";
        c["reached"] = bReached;
        bReached = bReached && !(c["status"] == "failed" && !c["code"].is_null());
    }
    json code = pstRun->ranCode.is_null() ? pstRun->firstCode : pstRun->ranCode;
    std::string result = pstRun->bRefused || (!code.is_null() && code != 0) ? "REFUSED" : "ACCEPTED";
    return {{"stage", bFirst ? "first" : "second"}, {"command", Joined(words)}, {"result", result},
            {"code", result == "REFUSED" ? code : json(0)}};
}

void Conclude(json *pDoc)
{
    json &verdict = (*pDoc)["verdict"];
    bool bDecided = (*pDoc)["board"]["type"].is_string();
    bool bReached = true;
    verdict["result"] = bDecided ? "ACCEPTED" : "NOT DECIDED";
    verdict["code"] = bDecided ? json(0) : json(nullptr);
    (*pDoc)["board"]["command"] = (*pDoc)["stages"].back()["command"];
    for (const json &stage : (*pDoc)["stages"]) {
        if (bReached && stage["result"] == "REFUSED") {
            verdict["result"] = "REFUSED";
            verdict["code"] = stage["code"];
            (*pDoc)["board"]["command"] = stage["command"];
            bReached = false;
        }
    }
    // A board's run ends at its first failure; verify goes on to show more.
    bool bFirstRefused = (*pDoc)["stages"].size() == 2 && (*pDoc)["stages"][0]["result"] == "REFUSED";
    for (json &c : (*pDoc)["checks"]) {
        if (bFirstRefused && c["stage"] == "second") {
            c["reached"] = false;
        }
        if (c["status"] != "failed") {
            continue;
        }
        // The board's last word on it says why, unless it is only the
        // worker's word that the step failed.
        std::string why = c["detail"];
        for (const json &m : c["messages"]) {
            if (c["check"] == "second stage" ||
                std::find(std::begin(WORKER_LINES), std::end(WORKER_LINES), m.get<std::string>()) == std::end(WORKER_LINES)) {
                why = m;
            }
        }
        std::string code = c["code"].is_null() ? "" : ", code " + std::to_string(c["code"].get<int>());
        (*pDoc)["problems"].push_back(c["check"].get<std::string>() + " failed" + code + ": " + why);
    }
    verdict["exit_status"] = verdict["code"].is_null() ? json(nullptr) : json(verdict["code"].get<int>() & 0xFF);
}

// What a board's fetch and path rules make of the file's name and place.
void WarnOfPlace(const std::string &path, json *pDoc)
{
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name != UPDATE_BIN_NAME) {
        (*pDoc)["warnings"].push_back("the file is named " + name + ", not " + UPDATE_BIN_NAME +
                                      ": a board fetches and reads " + UPDATE_BIN_NAME);
    }
    size_t ulDir = slash == std::string::npos ? 0 : slash + 1;
    if (ulDir > UPDATE_BIN_DIR_SIZE - 1) {
        (*pDoc)["warnings"].push_back("its directory is " + std::to_string(ulDir) + " characters long, more than a "
                                      "board's " + std::to_string(UPDATE_BIN_DIR_SIZE - 1));
    }
}

} // namespace

int MKPKG_Verify(int argc, char **argv)
{
    VERIFY_S v;
    int rc = ParseArgs(argc, argv, &v);
    if (rc != 0) {
        return rc > 0 ? MKPKG_OK : MKPKG_USAGE;
    }
    int fd = -1;
    MKPKG_PACKAGE_S pkg;
    // A file a board cannot open or read still gets the board's answer.
    const bool bRead = MKPKG_OpenPackage(v.path, &fd, &pkg) == MKPKG_OK;
    if (!bRead) {
        pkg.path = v.path;
        pkg.head.assign(UPDATE_PACKAGE_HEAD_SIZE, 0);
    }
    UPDATE_Fd owner(fd);
    json doc = {{"command", "verify"}, {"verdict", {{"not_checked", json::array()}}}};
    doc["board"] = {{"type", v.board.empty() ? json(nullptr) : json(v.board)},
                    {"version_file", v.versionFile.empty() ? json(nullptr) : json(v.versionFile)},
                    {"public_key", v.key.empty() ? json(nullptr) : json(v.key)},
                    {"uboot_rev", v.ubootRev.empty() ? json(nullptr) : json(v.ubootRev)},
                    {"force", v.bForce},
                    {"first_stage", v.bFirstStage},
                    {"second_stage", v.bSecondStage}};
    MKPKG_Describe(pkg, &doc);
    // What the description finds is shown; the board's checks judge. Of a
    // file it could not read it finds nothing.
    for (json &p : doc["problems"]) {
        if (bRead) {
            doc["warnings"].push_back(p);
        }
    }
    doc["problems"] = json::array();
    std::string why = bRead ? MKPKG_NotPackageReason(pkg) : "";
    if (!why.empty()) {
        doc["warnings"].push_back("not a package: " + why);
    }
    WarnOfPlace(v.path, &doc);
    doc["stages"] = json::array();
    doc["checks"] = json::array();
    for (bool bFirst : {true, false}) {
        // Without an updater to hand on to, a board's first stage is its only one.
        bool bNoSecond = !bFirst && !v.bSecondStage && CarriedUpdater(doc) == nullptr;
        if ((bFirst && v.bSecondStage) || (!bFirst && v.bFirstStage) || bNoSecond) {
            continue;
        }
        RUN_S run;
        json stage = Stage(v, pkg, bFirst, &doc, &run);
        if (stage.is_null()) {
            std::string cmd = Joined(BoardCommand(v, bFirst, false));
            if (v.bJson) {
                // The document all the same, with nothing decided.
                doc["board"]["command"] = cmd;
                doc["problems"].push_back("the board's command line '" + cmd + "' does not parse (a blank in the path?)");
                doc["verdict"].update({{"result", "NOT DECIDED"}, {"code", nullptr}, {"exit_status", nullptr}});
                MKPKG_Print(doc, true);
            }
            MKPKG_Error("verify: the board's command line '%s' does not parse (a blank in the path?)", cmd.c_str());
            return MKPKG_USAGE;
        }
        doc["stages"].push_back(stage);
        doc["checks"].insert(doc["checks"].end(), run.checks.begin(), run.checks.end());
    }
    Conclude(&doc);
    MKPKG_Print(doc, v.bJson);
    MKPKG_Diagnose(doc);
    std::string result = doc["verdict"]["result"];
    return result == "ACCEPTED" ? MKPKG_OK : result == "REFUSED" ? MKPKG_BAD : MKPKG_UNDECIDED;
}
