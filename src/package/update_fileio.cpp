#include "package/update_fileio.h"

#include <cerrno>
#include <unistd.h>

ssize_t UPDATE_ReadFull(int fd, void *pBuf, size_t ulLen)
{
    auto *p = static_cast<unsigned char *>(pBuf);
    size_t got = 0;
    while (got < ulLen) {
        ssize_t n = ::read(fd, p + got, ulLen - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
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

int UPDATE_WriteFull(int fd, const void *pBuf, size_t ulLen)
{
    const auto *p = static_cast<const unsigned char *>(pBuf);
    size_t done = 0;
    while (done < ulLen) {
        ssize_t n = ::write(fd, p + done, ulLen - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}
