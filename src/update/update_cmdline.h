// The command line and the update request.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/update_transfer.h"

#define UPDATE_TARGET_UIMAGE 0x0001
#define UPDATE_TARGET_PROGRAM 0x0002
#define UPDATE_TARGET_UBOOT 0x0004
#define UPDATE_TARGET_CONFIG 0x0008
#define UPDATE_TARGET_BOOTLOGO 0x0010
#define UPDATE_TARGET_ACTIVEX 0x0020
#define UPDATE_TARGET_UPDATE 0x0040
#define UPDATE_TARGET_OEM 0x0080
#define UPDATE_TARGET_SLAVEUBOOT 0x0100
#define UPDATE_TARGET_SLAVEKERNEL 0x0200
#define UPDATE_TARGET_SLAVEPROGRAM 0x0400
#define UPDATE_TARGET_TVCONFIG 0x0800
#define UPDATE_TARGET_ALL 0x00A3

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
int UPDATE_ParseCmdLine(int argc, char **argv, UPDATE_PARA_S *pstPara, char *pszExtra);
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
