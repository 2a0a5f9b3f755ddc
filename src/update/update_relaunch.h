// Running from memory and handing on: the relocation of the running program
// to /tmp/memupdate, the hand-on of unrecognized arguments to the updater a
// package carries, the package's second name across a relaunch, and the
// launch of that updater.
#pragma once

#include <cstddef>

#include "package/update_pipeline.h"

#define UPDATE_LAUNCH_CMD_SIZE 512
#define UPDATE_MEMUPDATE_FILE "/tmp/memupdate"
// The running program's name, read from /proc/self/exe: a name that fills
// the buffer counts as unreadable.
#define UPDATE_EXE_NAME_SIZE 64
#define UPDATE_SELF_COPY_CMD_SIZE 512

struct UPDATE_PARA_S;

// Hard-links szBinName to szLinkName: 0 or -1.
int UPDATE_CreateLink(UPDATE_LINK_S *pstLink);
// Runs the package's updater (/tmp/busybox) on the package in pszDir with
// the words of pszPara and "-loop": 0, or the shell's status; -1 when the
// line would not fit its 512 bytes.
int UPDATE_Launch(const char *pszDir, const char *pszPara);
// The launch line, the directory and every word of pszPara one shell word
// each. 0, or -1 (reported, pszCmd emptied) when it does not fit nSize.
int UPDATE_FormatLaunchCmd(const char *pszDir, const char *pszPara, char *pszCmd, size_t nSize);

// The running program's name into pszName (nSize bytes): 0, or -1 (reported)
// when it cannot be read or does not fit.
int UPDATE_ReadSelfExe(char *pszName, size_t nSize);
// Copies the running program, named pszExe, to the fixed path pszDest;
// pszCmd (UPDATE_SELF_COPY_CMD_SIZE bytes) receives the command for the
// caller's messages. 0, the shell's status, or -1 when the copy is not as
// large as the running program (logged only; the copy is removed).
int UPDATE_CopySelf(const char *pszExe, const char *pszDest, char *pszCmd, size_t nSize);

// Re-executes the program from /tmp/memupdate with argv and the environment.
// Returns 0 when it already runs from there or from /tmp/busybox, and a
// non-zero code when it cannot relocate; otherwise it does not return.
int UPDATE_Relocate(char **argv);
// Verifies the package and hands the request, unrecognized arguments
// (pszExtra) included, to the updater the package carries. 0 or a failure
// code: the exit status of the run. A start whose request is sound is
// refused while another update runs (pszArg0: the name it was started as),
// before it fetches anything.
int RelocateUpdate(UPDATE_PARA_S *pstPara, const char *pszExtra, const char *pszArg0);
