/*
 * Carries out system calls for the tool applets with the error check built in, so that a caller of
 * an X function can use the result untested. Reads and writes go on after a short transfer and
 * retry on EINTR. UPDATE_WriteAll differs in that it hands errors back to its caller.
 */
#include "flash/update_xfuncs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int UPDATE_XOpen(const char *pszPath, int iFlags)
{
    // The mode counts only when iFlags creates the file, and the umask still trims it.
    int fd = open(pszPath, iFlags, 0666);
    if (fd < 0) {
        fprintf(stderr, "update: can't open '%s' (error %s)\n", pszPath, strerror(errno));
        exit(1);
    }
    return fd;
}

off_t UPDATE_XLseek(int fd, off_t offset, int iWhence)
{
    off_t pos = lseek(fd, offset, iWhence);
    if (pos == static_cast<off_t>(-1)) {
        if (iWhence == SEEK_SET) {
            fprintf(stderr, "update: lseek(%lu) (error %s)\n", static_cast<unsigned long>(offset), strerror(errno));
        } else {
            fprintf(stderr, "update: lseek (error %s)\n", strerror(errno));
        }
        exit(1);
    }
    return pos;
}

void UPDATE_XRead(int fd, void *pBuf, size_t n)
{
    char *p = static_cast<char *>(pBuf);
    size_t done = 0;
    while (done < n) {
        ssize_t got = read(fd, p + done, n - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // End of file (0) and a read error share this exit, so no errno is printed: after a 0 it
        // would be stale.
        if (got <= 0) {
            fprintf(stderr, "update: short read\n");
            exit(1);
        }
        done += static_cast<size_t>(got);
    }
}

ssize_t UPDATE_WriteAll(int fd, const void *pBuf, size_t n)
{
    const char *p = static_cast<const char *>(pBuf);
    size_t done = 0;
    while (done < n) {
        ssize_t put = write(fd, p + done, n - done);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put < 0) {
            // Progress hides the error: if 4096 of 8192 bytes went out before the failure, the
            // result is 4096, so a caller must compare it with n.
            return done > 0 ? static_cast<ssize_t>(done) : -1;
        }
        if (put == 0) {
            // A device that takes nothing more would loop here forever.
            break;
        }
        done += static_cast<size_t>(put);
    }
    return static_cast<ssize_t>(done);
}

int UPDATE_XIoctl(int fd, unsigned long ulRequest, void *pArg)
{
    int rc = ioctl(fd, ulRequest, pArg);
    if (rc < 0) {
        fprintf(stderr, "update: ioctl %#x failed (error %s)\n", static_cast<unsigned>(ulRequest), strerror(errno));
        exit(1);
    }
    return rc;
}

void *UPDATE_XMalloc(size_t size)
{
    void *p = malloc(size);
    // malloc(0) may return null without having failed.
    if (p == nullptr && size != 0) {
        fprintf(stderr, "update: out-of-memory\n");
        exit(1);
    }
    return p;
}
