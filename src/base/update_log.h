// The update log, the message forms, and the command runners.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <ctime>

enum UPDATE_LOG_FORM_E {
    UPDATE_LOG_REPORT = 0, // log line and bare message on stdout
    UPDATE_LOG_ONLY = 1,   // log line only
    UPDATE_LOG_PRINT = 2,  // stdout only
};

#define UPDATE_LOG_FILE "/var/log/update.log"

void UPDATE_Log(int iForm, const char *pszFile, int iLine, const char *pszFmt, ...)
    __attribute__((format(printf, 4, 5)));

#define UPDATE_REPORT(...) UPDATE_Log(UPDATE_LOG_REPORT, __FILE__, __LINE__, __VA_ARGS__)
#define UPDATE_LOGONLY(...) UPDATE_Log(UPDATE_LOG_ONLY, __FILE__, __LINE__, __VA_ARGS__)
#define UPDATE_PRINT(...) UPDATE_Log(UPDATE_LOG_PRINT, __FILE__, __LINE__, __VA_ARGS__)

// Formats one whole log line: date, time, [file line], message. Returns the
// line; pure, so that the format can be checked from a fixed time.
size_t UPDATE_FormatLogLine(char *pszDst, size_t nSize, const struct tm *pstTm, const char *pszFile,
                            int iLine, const char *pszFmt, va_list ap)
    __attribute__((format(printf, 6, 0)));

// Opens the log on UPDATE_LOG_FILE ("a+"), closing a stream still open.
// Prints "Open log file %s failed" and returns -1 when it cannot.
int UPDATE_OpenLog(void);
int UPDATE_OpenLogAt(const char *pszPath);
void UPDATE_CloseLog(void);
bool UPDATE_LogIsOpen(void);

// The command runners give their children an empty standard input: no
// command may wait on the operator's terminal.
int UPDATE_System(const char *pszCmd, const char *pszShow = nullptr);
// As UPDATE_System, but the child keeps the caller's standard input: only for
// the package's own updater, whose boot-loader prompt reads the terminal.
// iKeepFd (-1: none), close-on-exec in the caller, is left open for it.
int UPDATE_SystemOnTerminal(const char *pszCmd, int iKeepFd = -1);
int UPDATE_Exec(const char *pszCmd);
int UPDATE_ExecArgv(char *const apszArgv[]);
int FUNC_CountPid(const char *pszName);
void UPDATE_Reboot(void);
int UPDATE_ClearTmp(void);
int UPDATE_ClearAll(void);
