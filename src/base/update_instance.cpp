#include "base/update_instance.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"

namespace {

int g_iInstanceFd = -1;

constexpr int LOCK_ATTEMPTS = 3;
constexpr int LOCK_RETRY = 2;

bool SameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// /tmp is everyone's: a file someone else made there, or linked there, must
// not decide whether the board may be updated.
bool IsOwnLockFile(const struct stat &st)
{
    return S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

// A descriptor of the lock file that this process was started with and holds
// the lock through: the one its first stage handed it, or its own from
// before the relocation's exec.
int FindHeld(const struct stat &stFile, int iSkip)
{
    std::unique_ptr<DIR, int (*)(DIR *)> dir(opendir("/proc/self/fd"), closedir);
    if (dir == nullptr) {
        return -1;
    }
    const int iDirFd = dirfd(dir.get());
    while (const struct dirent *pstEntry = readdir(dir.get())) {
        char *pEnd = nullptr;
        const long lFd = std::strtol(pstEntry->d_name, &pEnd, 10);
        if (pEnd == pstEntry->d_name || *pEnd != '\0' || lFd == iSkip || lFd == iDirFd) {
            continue;
        }
        const int iFd = static_cast<int>(lFd);
        struct stat st {};
        if (fstat(iFd, &st) != 0 || !SameFile(st, stFile)) {
            continue;
        }
        // Whatever this process runs next must not inherit it.
        (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
        if (flock(iFd, LOCK_EX | LOCK_NB) == 0) {
            return iFd;
        }
    }
    return -1;
}

int TryLock(void)
{
    UPDATE_Fd fd(open(UPDATE_LOCK_FILE, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !IsOwnLockFile(st)) {
        return -1;
    }
    const int iHeld = FindHeld(st, fd.Get());
    if (iHeld >= 0) {
        g_iInstanceFd = iHeld;
        return 1;
    }
    if (flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? 0 : -1;
    }
    // Locked a file that was replaced in between: the next start would find
    // another one under the name.
    struct stat stNow {};
    if (lstat(UPDATE_LOCK_FILE, &stNow) != 0 || !SameFile(st, stNow)) {
        return LOCK_RETRY;
    }
    g_iInstanceFd = fd.Release();
    return 1;
}

// pidof finds a relocated instance by the name it was started as.
const char *ProgramName(const char *pszArg0)
{
    const char *pszSlash = strrchr(pszArg0, '/');
    return pszSlash == nullptr ? pszArg0 : pszSlash + 1;
}

} // namespace

int UPDATE_LockInstance(void)
{
    if (g_iInstanceFd >= 0) {
        return 1;
    }
    for (int i = 0; i < LOCK_ATTEMPTS; ++i) {
        const int ret = TryLock();
        if (ret != LOCK_RETRY) {
            return ret;
        }
    }
    return -1;
}

int UPDATE_InstanceFd(void)
{
    return g_iInstanceFd;
}

int UPDATE_ClaimInstance(const char *pszArg0)
{
    const int iLock = UPDATE_LockInstance();
    if (iLock == 0 || (iLock < 0 && FUNC_CountPid(ProgramName(pszArg0)) > 1)) {
        UPDATE_PRINT("Update is running, please wait.\n");
        return -1;
    }
    return 0;
}
