// Runs package passes inside the simulated device the way the worker and the
// target dispatch do: head, table and versions read, then one pipeline pass
// per TARGETS:NAME argument, the link renamed back after each, stopping at
// the first failure.
//
//   pipeline_drive [--force] [--first] PACKAGE TARGETS:NAME...
//
// Prints "pass NAME rc=%d linked=%u" per pass and "result=%d" last.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/update_log.h"
#include "flash/update_board.h"
#include "package/update_package.h"
#include "package/update_pipeline.h"
#include "update/update_cmdline.h"
#include "version/update_version.h"
#include "in_sandbox.h"

namespace {

// What the update decision leaves for the pipeline.
void FillVersions(const char *pszHead)
{
    VERSION_INFO_S &v = g_stVersionInfo;
    // The build date and time are read only because the reader fills all five buffers; this
    // function drops them.
    char szDate[VERSION_DATE_LEN + 1] = {};
    char szTime[VERSION_TIME_LEN + 1] = {};
    UPDATE_ReadVersionFile(v.szLocalPubVer, v.szLocalNewVer, v.szLocalInnerVer, szDate, szTime);
    UPDATE_HEAD_FIELDS_S f;
    UPDATE_SplitHead(pszHead, &f);
    snprintf(v.szImagePubVer, sizeof(v.szImagePubVer), "%s", f.szPubVer);
    snprintf(v.szEncryptFlag, sizeof(v.szEncryptFlag), "%s", f.szEncryptFlag);
    // Inner version, public version and suffix are joined without separators, so
    // "KTBQV300R003B03", "V3.0.12" and "build7" give "KTBQV300R003B03V3.0.12build7"; the copy
    // below keeps at most 64 characters.
    std::string ident = std::string(f.szInnerVer) + f.szPubVer + f.szSuffix;
    snprintf(v.szImageIdent, sizeof(v.szImageIdent), "%.64s", ident.c_str());
}

// Returns 0 when every pass succeeded, else the first non-zero pass code, or 99 for an argument
// without a colon, which is noticed only after the passes before it have run.
int RunPasses(UPDATE_JOB_S *pstJob, bool bFirst, int argc, char **argv)
{
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        size_t colon = arg.find(':');
        if (colon == std::string::npos) {
            return 99;
        }
        std::string name = arg.substr(colon + 1);
        // Base 0 takes decimal, 0x hex or leading-zero octal, and parsing stops at the colon:
        // "0x10:uImage" gives target bits 16 and the name "uImage".
        pstJob->ulTargets = static_cast<uint32_t>(strtoul(arg.c_str(), nullptr, 0));
        // With --first the bit is added on each pass, not just the opening one.
        pstJob->ulTargets |= bFirst ? UPDATE_TARGET_UPDATE : 0;
        // The job only borrows this text, which lives for one iteration, so it must be set again
        // on each pass.
        pstJob->pszFileName = name.c_str();
        UPDATE_LINK_S stLink{};
        int rc = UPDATE_ProcessPackage(pstJob, &stLink);
        printf("pass %s rc=%d linked=%u\n", name.c_str(), rc, stLink.ulLinked);
        fflush(stdout);
        // Renaming comes before the rc check, so that a failed pass also gets its package name
        // back; a failed rename is printed but leaves rc alone.
        if (stLink.ulLinked == 1 && rename(stLink.szLinkName, stLink.szBinName) != 0) {
            printf("rename %s failed\n", stLink.szLinkName);
        }
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

int Drive(bool bForce, bool bFirst, const char *pszBin, int argc, char **argv)
{
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1] = {};
    char szCompat[UPDATE_COMPAT_SIZE + 1] = {};
    unsigned char aucDigSig[UPDATE_DIGSIG_SIZE] = {};
    int rc = UPDATE_GetImageHead(UPDATE_TRANS_LOCAL, "", "", "", "", "", pszBin, szHead, szCompat, aucDigSig);
    if (rc != 0) {
        return rc;
    }
    UPDATE_FILE_STRUCT_S *pstTable = UPDATE_GetFileStruct(pszBin);
    if (pstTable == nullptr) {
        printf("no table\n");
        return -1;
    }
    FillVersions(szHead);
    UPDATE_HEAD_FIELDS_S f;
    UPDATE_SplitHead(szHead, &f);
    UPDATE_PARA_S stPara{};
    stPara.ForceFlag = bForce ? 1 : 0;
    // Targets and file name start empty because RunPasses fills them in for each pass.
    UPDATE_JOB_S stJob{&stPara, 0, nullptr, pszBin, pstTable, f.ulCrc, aucDigSig};
    rc = RunPasses(&stJob, bFirst, argc, argv);
    // The job points into the table, so it can be freed only once the passes are over.
    free(pstTable);
    return rc;
}

} // namespace

int main(int argc, char **argv)
{
    UpdateRequireConfined("pipeline_drive");
    bool bForce = false;
    bool bFirst = false;
    int i = 1;
    // Unknown "--" words are skipped silently; the first other word is the package.
    for (; i < argc && strncmp(argv[i], "--", 2) == 0; i++) {
        bForce = bForce || strcmp(argv[i], "--force") == 0;
        bFirst = bFirst || strcmp(argv[i], "--first") == 0;
    }
    if (i + 1 >= argc || UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0) {
        fprintf(stderr, "pipeline_drive: usage or board\n");
        return 99;
    }
    UPDATE_OpenLog();
    // For "--force PACKAGE A B", argc is 5 and i is 2, which leaves two pass arguments starting at
    // argv[3].
    int rc = Drive(bForce, bFirst, argv[i], argc - i - 1, argv + i + 1);
    printf("result=%d\n", rc);
    fflush(stdout);
    UPDATE_CloseLog();
    return rc == 0 ? 0 : 1;
}
