// The command line and the update request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/update_targets.h"
#include "base/update_transfer.h"

#define UPDATE_EXTRA_SIZE 512
// Fetch source, package path, relaunch parameters and echoed command line.
#define UPDATE_PARA_TEXT_SIZE 512

// What to print when no target is left (PrintType).
#define UPDATE_PRINT_INNER 0
#define UPDATE_PRINT_VERSION 20
#define UPDATE_PRINT_USAGE 30

struct UPDATE_PARA_S {
    uint16_t UpdateType;
    uint16_t PrintType;
    uint16_t TransType;
    uint16_t ForceFlag;
    uint16_t RebootFlag;
    uint16_t DebugFlag;
    uint16_t PathFlag;
    uint16_t CheckFlag;
    char Remote[32];
    char User[32];
    char Password[32];
    char Path[512];
    char Url[256];
};

// pszExtra holds UPDATE_EXTRA_SIZE bytes. 0 when every argument was known;
// -1 for a broken count rule, an option without its value, or unknown
// arguments (collected into pszExtra, each followed by one blank).
// *pbLoop, when given, tells whether a whole command line was walked and
// held "-loop" as a word of its own.
int UPDATE_ParseCmdLine(int argc, char **argv, UPDATE_PARA_S *pstPara, char *pszExtra, bool *pbLoop = nullptr);
void UPDATE_Usage(void);
void UPDATE_PrintVersion(int iPrintType);
int UPDATE_CheckRemote(const UPDATE_PARA_S *pstPara);
int UPDATE_CheckIp(const char *pszIp);
void UPDATE_EchoCmdLine(int argc, char **argv, const UPDATE_PARA_S *pstPara);
// Both buffers hold UPDATE_PARA_TEXT_SIZE bytes.
void UPDATE_GetBinPath(const UPDATE_PARA_S *pstPara, char *pszSource, char *pszBinPath);
void UPDATE_AppendTarget(uint32_t ulType, int iSkip, char *pszText, size_t nSize = UPDATE_PARA_TEXT_SIZE);
void UPDATE_AppendFlags(uint32_t ulForce, uint32_t ulReboot, char *pszText, size_t nSize = UPDATE_PARA_TEXT_SIZE);
// pszPara holds UPDATE_PARA_TEXT_SIZE bytes and starts empty.
void UPDATE_BuildRelaunchPara(const UPDATE_PARA_S *pstPara, const char *pszExtra, char *pszPara);
