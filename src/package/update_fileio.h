// Whole-buffer reads and writes for the package passes: a read stops only at
// the end of the file, so chunk boundaries never depend on the kernel.
#pragma once

#include <cstddef>
#include <sys/types.h>

// Bytes read (less than ulLen only at the end of the file), or -1.
ssize_t UPDATE_ReadFull(int fd, void *pBuf, size_t ulLen);
// The same from offset lOff, leaving the file offset alone (readers share it).
ssize_t UPDATE_PreadFull(int fd, void *pBuf, size_t ulLen, off_t lOff);
// 0 when every byte was written, -1 otherwise.
int UPDATE_WriteFull(int fd, const void *pBuf, size_t ulLen);
