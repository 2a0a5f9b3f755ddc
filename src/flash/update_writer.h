// Partition writers: put one image into one partition by running the flash
// tools as child processes, with retries, and report the outcome.
#pragma once

#include <cstddef>
#include <cstdint>

// Both writers take the same arguments. pszDevName is one of the board
// profile's slot devices; pszFile the package file (sub-image) or the image
// file (single image). Result: 0, -1 when a write still fails after its
// retries, an eMMC command fails or a path cannot pass as one word, or the
// runner's result of a failed NAND erase.
int UPDATE_WriteSubImage(const char *pszDevName, const char *pszFile, int32_t lPartSize, int32_t lFlashType,
                         uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);
int UPDATE_WriteImageFile(const char *pszDevName, const char *pszFile, int32_t lPartSize, int32_t lFlashType,
                          uint32_t ulFileOffset, uint32_t ulFileLength, uint32_t ulFlashOffset);

#define UPDATE_SYNC_MMAP_CMD_LEN 64
#define UPDATE_SYNC_MMAP_ARG_LEN 5120

// Request to the board's memory-map sync hook (5184 bytes).
struct UPDATE_SYNC_MMAP_REQ_S {
    char szCmd[UPDATE_SYNC_MMAP_CMD_LEN];
    char szArg[UPDATE_SYNC_MMAP_ARG_LEN];
};

// Inert in this build: returns 0.
int UPDATE_SyncMmap(UPDATE_SYNC_MMAP_REQ_S *pstReq);

// ---- Command building, pure so that it can be checked without a flash ----

// What the probes of the running system found.
struct UPDATE_WRITE_ENV_S {
    bool bYaffs2;
    bool bJffs2;
    bool bSquashfs;
    bool bUbiRuntime;
    bool bExt4;
};

// One write request, as the writers received it.
struct UPDATE_WRITE_ARGS_S {
    const char *pszDevName;
    const char *pszFile;
    int32_t lPartSize;
    uint32_t ulFileOffset;
    uint32_t ulFileLength;
    uint32_t ulFlashOffset;
};

// True when pszDevName is the device of profile slot iSlot; a slot without a
// device matches nothing.
bool UPDATE_IsPartRole(const char *pszDevName, int iSlot);

// dd count: the partition size in whole MiB, truncated towards zero.
long UPDATE_PartSizeMiB(int32_t lPartSize);

// The command builders return 0, or -1 when the command does not fit.
int UPDATE_FormatDdCmd(char *pszCmd, size_t nSize, const char *pszFile, const char *pszTarget, int32_t lPartSize,
                       uint32_t ulFileOffset);
// NAND write of the package path; *ppszMarker gets the word printed after
// it ("MTD_BOOTLOAD", "MTD_PROGRAM") or null.
int UPDATE_FormatSubNandCmd(char *pszCmd, size_t nSize, const UPDATE_WRITE_ENV_S *pstEnv,
                            const UPDATE_WRITE_ARGS_S *pstArgs, const char **ppszMarker);
