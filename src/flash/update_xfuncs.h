// Fail-fast wrappers of the tool applets: on failure they say which call
// failed on what, on stderr, and end the process with status 1.
#pragma once

#include <cstddef>
#include <sys/types.h>

int UPDATE_XOpen(const char *pszPath, int iFlags);
off_t UPDATE_XLseek(int fd, off_t offset, int iWhence);
// Fills exactly n bytes; end of file counts as failure.
void UPDATE_XRead(int fd, void *pBuf, size_t n);
// Not fail-fast: bytes written (fewer on an error), or -1 when none were.
ssize_t UPDATE_WriteAll(int fd, const void *pBuf, size_t n);
int UPDATE_XIoctl(int fd, unsigned long ulRequest, void *pArg);
void *UPDATE_XMalloc(size_t size);
