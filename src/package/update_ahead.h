// Integrity passes ahead of the check steps. The HTTP download folds the
// CRC and the digest as its bytes arrive; where the package is already in
// place when a stage starts, a thread computes them while the stage waits.
// A check step takes a result only for the file it was computed from (same
// device, inode, size, modification and change time) and reads the file
// itself otherwise. Everything here runs on the thread of the update (the
// pass thread's result is taken once it is joined), so no lock is needed.
#pragma once

#include <cstddef>
#include <cstdint>

// The download begins a new package file.
void UPDATE_FoldStart(void);
// Bytes the download appended to the file, in file order.
void UPDATE_FoldBytes(const void *pData, size_t ulLen);
// The download's file is complete as fd shows it; fd < 0: it failed or a
// write went short, nothing is kept.
void UPDATE_FoldEnd(int fd);

// Starts both passes over a package in place on a thread of their own;
// nothing when it cannot be opened (the steps that need it say so).
void UPDATE_StartPasses(const char *pszBinPath);
// Ends the pass thread, if any, and forgets every result.
void UPDATE_StopPasses(void);

// A result for the file open on fd, waiting for the pass thread when it
// works on that file: true with the value, false when the caller computes.
bool UPDATE_KnownCrc(int fd, uint32_t *pulCrc);
bool UPDATE_KnownDigest(int fd, unsigned char *pucDigest);
