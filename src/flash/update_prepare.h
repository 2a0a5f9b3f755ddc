// Update preparation (service stop, tool copy, model copy) and the NOR
// flash unlock after a run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Set by UPDATE_StopServices before its commands run; the callers test it so
// that the services are stopped at most once per process.
extern std::atomic<bool> g_bServicesStopped;

// Copies busybox, the board tools and the C libraries to /var/cmdtmp and
// binds them over the originals. 0, or -1 when the loader name is not found.
int UPDATE_CopyTools(void);
// Stops the device's services; runs its commands on every call.
void UPDATE_StopServices(void);
// Returns the result of the copy command (not used by the caller).
int UPDATE_CopyModel(void);
// Unlocks the whole chip of a NOR board; does nothing on other flash types.
void UPDATE_UnlockFlash(void);
// The file's size from stat, or -1.
int64_t UPDATE_GetFileSize(const char *pszPath);

// The tool-copy commands for a loader name, in the order they run. Returns
// the number of commands (10), or -1 when one does not fit its buffer.
#define UPDATE_COPY_TOOLS_CMDS 10
#define UPDATE_COPY_TOOLS_CMD_LEN 512
int UPDATE_BuildCopyToolsCmds(const char *pszLoader, char aszCmd[][UPDATE_COPY_TOOLS_CMD_LEN], size_t nCmds);
