/*
 * Moves whole buffers through calls that may transfer less than asked. Both readers share the Fill
 * loop and differ in the call they pass to it; the writer has its own loop.
 */
#include "package/update_fileio.h"

#include <cerrno>
#include <unistd.h>

namespace {

// Fills the buffer through fnRead(at, length, bytes so far) until it is full
// or the file ends.
template <typename Fn>
ssize_t Fill(unsigned char *p, size_t ulLen, Fn fnRead)
{
    size_t got = 0;
    while (got < ulLen) {
        ssize_t n = fnRead(p + got, ulLen - got, got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Bytes already read are given up, so that a short count means end of file and not an
        // error.
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

ssize_t UPDATE_ReadFull(int fd, void *pBuf, size_t ulLen)
{
    return Fill(static_cast<unsigned char *>(pBuf), ulLen,
                [fd](unsigned char *p, size_t n, size_t) { return ::read(fd, p, n); });
}

ssize_t UPDATE_PreadFull(int fd, void *pBuf, size_t ulLen, off_t lOff)
{
    return Fill(static_cast<unsigned char *>(pBuf), ulLen, [fd, lOff](unsigned char *p, size_t n, size_t got) {
        // The offset is worked out afresh per call: from lOff 4096, a first read of 1000 bytes
        // puts the next at 5096.
        return ::pread(fd, p, n, lOff + static_cast<off_t>(got));
    });
}

int UPDATE_WriteFull(int fd, const void *pBuf, size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    size_t done = 0;
    while (done < ulLen) {
        ssize_t n = ::write(fd, p + done, ulLen - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write of 0 bytes fails as well, since retrying it could loop forever.
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
