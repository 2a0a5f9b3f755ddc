// The package pipeline: one pass of an update over a package whose head and
// table have been read and whose versions have been accepted.
//
// The job comes down from the worker; the first-stage hand-off calls up into
// update/ for exactly the calls the hand-off needs: the target and flag words
// of the relaunch line (update_cmdline.h; for an encrypted package the words
// of every dispatch step, update_comm.h) and the link and launch
// (update_relaunch.h); the writing stage calls up for the copy of the running
// program to /tmp/busybox, so that one routine copies it and checks the copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/update_package.h"

struct UPDATE_PARA_S;

// The job the worker fills; the target dispatch sets ulTargets and
// pszFileName for each of its steps.
struct UPDATE_JOB_S {
    UPDATE_PARA_S *pstPara;             // the request (read only)
    uint32_t ulTargets;                 // targets of the current step
    const char *pszFileName;            // "All.bin" or the step's sub-image name
    const char *pszBinFile;             // the package path
    UPDATE_FILE_STRUCT_S *pstFileStruct; // the sub-image table
    uint32_t ulCrc;                     // package CRC from head field 4
    unsigned char *DigSig;              // UPDATE_DIGSIG_SIZE bytes
};

#define UPDATE_LINK_NAME_SIZE 513

// The second name a first stage gives the package before a relaunch, so that
// the second stage's clean-up does not take it away.
struct UPDATE_LINK_S {
    char szLinkName[UPDATE_LINK_NAME_SIZE]; // "<dir>/ln<step name>"
    char szBinName[UPDATE_LINK_NAME_SIZE];  // "<dir>/Program.bin"
    uint32_t ulLinked;                      // 1 once this pass created the link
};

// True when a pass of these targets hands the writing on to the updater the
// package carries: a first stage, and the package has one.
bool UPDATE_PassHandsOn(uint32_t ulTargets, const UPDATE_FILE_STRUCT_S *pstTable);

// 0 or a failure code (-9 CRC, -12 signature, -1 decryption, or the code of
// the step that failed).
int UPDATE_ProcessPackage(UPDATE_JOB_S *pstJob, UPDATE_LINK_S *pstLink);

// The package check, also run before a request is handed on to the package's
// updater: the CRC unless forced, then the signature when /.pub_key exists.
// 0, -9 or -12 (reported, temporary files cleared); records no failure.
int UPDATE_CheckPackage(uint16_t usForceFlag, uint32_t ulCrc, const char *pszBinFile, const unsigned char *pucDigSig);

// 0 when every entry at the table positions plPos lies inside the package
// (an absent entry does); -1 reported otherwise.
int UPDATE_CheckEntries(const UPDATE_FILE_STRUCT_S *pstTable, const char *pszBinFile, const int32_t *plPos,
                        size_t ulNum);

// The entry checks UPDATE_ProcessPackage makes for the pass of pstJob (its
// ulTargets as the pass gets them) before it extracts, erases or writes
// anything, for a run that only checks: 0, or -1 reported. The forced
// boot-loader rule takes the board's /proc/uboot_rev, or pszUbootRev where
// the caller is no board (the package builder).
int UPDATE_CheckPassEntries(const UPDATE_JOB_S *pstJob, const char *pszUbootRev = nullptr);
