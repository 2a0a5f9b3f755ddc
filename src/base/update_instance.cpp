#include "base/update_instance.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

int UPDATE_LockInstance(void)
{
    // Not close-on-exec, and never closed: closing any descriptor of the
    // file would drop the lock, and the relocation's exec must keep it.
    const int fd = open(UPDATE_LOCK_FILE, O_RDWR | O_CREAT, 0600);
    if (fd < 0) {
        return -1;
    }
    struct flock stLock {};
    stLock.l_type = F_WRLCK;
    stLock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &stLock) == 0) {
        return 1;
    }
    const int iErr = errno;
    close(fd);
    return iErr == EACCES || iErr == EAGAIN ? 0 : -1;
}
