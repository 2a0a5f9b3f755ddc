// What a program sees of the board's paths without opening them (stat,
// access, links, extended attributes), and the credentials a device
// without root must fake.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "emu_libc.h"
#include "emu_paths.h"
#include "emu_raw.h"

using namespace sim;

namespace {

// Path-based stat of a special target; false when the path is not ours.
bool StatTarget(int dirfd, const char *path, struct stat *st, int *rc)
{
    // Works on the backing path through RawStat, so the stat wrappers built on it do not call back
    // into themselves. The return value says only whether the path is the board's; the outcome of
    // the system call goes to rc. A board path whose backing file is missing therefore gives true
    // with rc -1, and the wrapper passes on that failure.
    Target t {};
    if (!Classify(dirfd, path, &t)) {
        return false;
    }
    *rc = RawStat(t.backing, st);
    if (*rc == 0 && (t.kind == K_FLASH || t.kind == K_HAL)) {
        PatchNodeStat(t.kind, t.node, st);
    }
    return true;
}

// Used where a descriptor, not a path, may lead to a node: the placeholder is recognised from the
// stat result itself. A failed call leaves nothing usable in st, hence the test of rc before it is
// read.
void PatchFdStat(int rc, struct stat *st)
{
    int node = 0;
    if (rc == 0 && EnsureDev()) {
        Kind k = KindOfStat(*st, &node);
        if (k == K_FLASH || k == K_HAL) {
            PatchNodeStat(k, node, st);
        }
    }
}

}  // namespace

// Board paths are answered by StatTarget, and everything else goes to the next definition of the
// same function. The cast lets one helper serve both structures, so it needs struct stat and
// struct stat64 to have the same layout, as they do on 64-bit Linux.
#define STAT_WRAPPER(name, st_t)                                                    \
    extern "C" int name(const char *path, st_t *st) noexcept                        \
    {                                                                               \
        int rc = 0;                                                                 \
        if (StatTarget(AT_FDCWD, path, reinterpret_cast<struct stat *>(st), &rc)) { \
            return rc;                                                              \
        }                                                                           \
        REAL(name);                                                                 \
        return real_##name(path, st);                                               \
    }
STAT_WRAPPER(stat, struct stat)
STAT_WRAPPER(stat64, struct stat64)
STAT_WRAPPER(lstat, struct stat)
STAT_WRAPPER(lstat64, struct stat64)

#define FSTAT_WRAPPER(name, st_t)                                         \
    extern "C" int name(int fd, st_t *st) noexcept                        \
    {                                                                     \
        REAL(name);                                                       \
        int rc = real_##name(fd, st);                                     \
        PatchFdStat(rc, reinterpret_cast<struct stat *>(st));             \
        return rc;                                                        \
    }
FSTAT_WRAPPER(fstat, struct stat)
FSTAT_WRAPPER(fstat64, struct stat64)

#define FSTATAT_WRAPPER(name, st_t)                                                   \
    extern "C" int name(int dirfd, const char *path, st_t *st, int flags) noexcept    \
    {                                                                                 \
        int rc = 0;                                                                   \
        if (path != nullptr && path[0] != '\0' &&                                     \
            StatTarget(dirfd, path, reinterpret_cast<struct stat *>(st), &rc)) {      \
            return rc;                                                                \
        }                                                                             \
        REAL(name);                                                                   \
        rc = real_##name(dirfd, path, st, flags);                                     \
        PatchFdStat(rc, reinterpret_cast<struct stat *>(st));                         \
        return rc;                                                                    \
    }
FSTATAT_WRAPPER(fstatat, struct stat)
FSTATAT_WRAPPER(fstatat64, struct stat64)

// Entry points of programs built against older C libraries.
extern "C" int __xstat(int, const char *path, struct stat *st) { return stat(path, st); }
// The first argument is glibc's structure version and is ignored. Forwarding to the wrapper above
// gives these callers the same patched result.
extern "C" int __xstat64(int, const char *path, struct stat64 *st) { return stat64(path, st); }
extern "C" int __lxstat(int, const char *path, struct stat *st) { return lstat(path, st); }
extern "C" int __lxstat64(int, const char *path, struct stat64 *st) { return lstat64(path, st); }
extern "C" int __fxstat(int, int fd, struct stat *st) { return fstat(fd, st); }
extern "C" int __fxstat64(int, int fd, struct stat64 *st) { return fstat64(fd, st); }
extern "C" int __fxstatat(int, int dirfd, const char *path, struct stat *st, int flags)
{
    return fstatat(dirfd, path, st, flags);
}
extern "C" int __fxstatat64(int, int dirfd, const char *path, struct stat64 *st, int flags)
{
    return fstatat64(dirfd, path, st, flags);
}

// Handles paths and descriptors in one function: a board path is redirected before the call, while
// a descriptor is recognised afterwards from the device and inode numbers returned. Both routes
// meet at the patch of the result.
extern "C" int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx) noexcept
{
    REAL(statx);
    Target t {};
    // A null or empty path means the call is about dirfd itself, so there is nothing to classify.
    bool byPath = path != nullptr && path[0] != '\0' && Classify(dirfd, path, &t);
    // The backing path already accounts for dirfd, because Classify resolved the name against it,
    // so AT_FDCWD is passed in its place.
    int rc = byPath ? real_statx(AT_FDCWD, t.backing, flags, mask, stx) : real_statx(dirfd, path, flags, mask, stx);
    if (rc != 0) {
        return rc;
    }
    Kind k = t.kind;
    int node = t.node;
    if (!byPath && EnsureDev()) {
        // KindOfStat takes a struct stat, so one is built from the statx result with just the
        // device and inode numbers filled in.
        struct stat st {};
        st.st_dev = makedev(stx->stx_dev_major, stx->stx_dev_minor);
        st.st_ino = stx->stx_ino;
        k = KindOfStat(st, &node);
    }
    if (k == K_FLASH || k == K_HAL) {
        // PatchNodeStat knows only struct stat. A blank one is patched, and its mode and device
        // number are then carried over into the statx fields.
        struct stat st {};
        PatchNodeStat(k, node, &st);
        stx->stx_mode = static_cast<uint16_t>(st.st_mode);
        stx->stx_rdev_major = major(st.st_rdev);
        stx->stx_rdev_minor = minor(st.st_rdev);
        // Without this the size of the placeholder file would show through.
        stx->stx_size = 0;
    }
    return rc;
}

// The question is put to the backing path, so the answer reflects the permissions of the
// placeholder or proc copy, and a missing copy gives the real function's own error. A null path is
// not classified and reaches the real function unchanged.
#define ACCESS_WRAPPER(name)                                    \
    extern "C" int name(const char *path, int how) noexcept     \
    {                                                           \
        Target t {};                                            \
        REAL(name);                                             \
        if (Classify(AT_FDCWD, path, &t)) {                     \
            return real_##name(t.backing, how);                 \
        }                                                       \
        return real_##name(path, how);                          \
    }
ACCESS_WRAPPER(access)
ACCESS_WRAPPER(eaccess)
ACCESS_WRAPPER(euidaccess)

extern "C" int faccessat(int dirfd, const char *path, int how, int flags) noexcept
{
    Target t {};
    REAL(faccessat);
    if (Classify(dirfd, path, &t)) {
        // As in statx, dirfd has been used up by Classify and must not be applied again.
        return real_faccessat(AT_FDCWD, t.backing, how, flags);
    }
    return real_faccessat(dirfd, path, how, flags);
}

namespace {

// /proc/self/fd links of emulated nodes name the device, not the placeholder.
ssize_t FixLink(char *buf, ssize_t n, size_t cap)
{
    // Errors and links that lead elsewhere pass through untouched.
    if (n <= 0 || strncmp(buf, "/.sim/", 6) != 0) {
        return n;
    }
    char tmp[PATH_MAX];
    // readlink does not terminate its result, so the text is copied with room kept for a final NUL
    // before string functions use it.
    size_t len = static_cast<size_t>(n) < sizeof(tmp) - 1 ? static_cast<size_t>(n) : sizeof(tmp) - 1;
    memcpy(tmp, buf, len);
    tmp[len] = '\0';
    char fixed[PATH_MAX];
    // Both prefixes are 11 characters long. "/.sim/node/mtd3" comes back with n = 15; tmp + 11 is
    // "mtd3", so the caller gets "/dev/mtd3" and a length of 9.
    if (strncmp(tmp, "/.sim/node/", 11) == 0) {
        snprintf(fixed, sizeof(fixed), "/dev/%s", tmp + 11);
    } else if (strncmp(tmp, "/.sim/proc/", 11) == 0) {
        snprintf(fixed, sizeof(fixed), "/proc/%s", tmp + 11);
    } else {
        return n;
    }
    // Keeps the contract of readlink: the result is cut to cap, carries no terminator, and the
    // returned length counts just the bytes stored.
    size_t m = strlen(fixed) < cap ? strlen(fixed) : cap;
    memcpy(buf, fixed, m);
    return static_cast<ssize_t>(m);
}

}  // namespace

extern "C" ssize_t readlink(const char *path, char *buf, size_t cap) noexcept
{
    REAL(readlink);
    // The path goes to the real call as given; only the answer is rewritten.
    return FixLink(buf, real_readlink(path, buf, cap), cap);
}
extern "C" ssize_t readlinkat(int dirfd, const char *path, char *buf, size_t cap) noexcept
{
    REAL(readlinkat);
    return FixLink(buf, real_readlinkat(dirfd, path, buf, cap), cap);
}

// For a board path the result is the cleaned-up name the program used, never the backing path,
// which would reveal the placeholder. The backing file is consulted only to decide whether the
// name exists.
extern "C" char *realpath(const char *path, char *resolved) noexcept
{
    Target t {};
    if (Classify(AT_FDCWD, path, &t)) {
        struct stat st {};
        if (RawStat(t.backing, &st) != 0) {
            // Any failure to stat the backing file is reported as a missing path.
            errno = ENOENT;
            return nullptr;
        }
        char abs[PATH_MAX];
        if (!Absolute(AT_FDCWD, path, abs, sizeof(abs))) {
            return nullptr;
        }
        Normalize(abs);
        // As with the C library's realpath, a null resolved means the caller receives a malloc'd
        // buffer and must free it; otherwise resolved must hold PATH_MAX bytes.
        char *out = resolved != nullptr ? resolved : static_cast<char *>(malloc(PATH_MAX));
        if (out != nullptr) {
            snprintf(out, PATH_MAX, "%s", abs);
        }
        return out;
    }
    REAL(realpath);
    return real_realpath(path, resolved);
}

// Attributes are read from the backing file, with key, buffer and size passed on unchanged, so a
// size query with n = 0 works as usual.
#define XATTR_WRAPPER(name)                                                                  \
    extern "C" ssize_t name(const char *path, const char *key, void *val, size_t n) noexcept \
    {                                                                                        \
        Target t {};                                                                         \
        REAL(name);                                                                          \
        if (Classify(AT_FDCWD, path, &t)) {                                                  \
            return real_##name(t.backing, key, val, n);                                      \
        }                                                                                    \
        return real_##name(path, key, val, n);                                               \
    }
XATTR_WRAPPER(getxattr)
XATTR_WRAPPER(lgetxattr)

// ---- credentials ------------------------------------------------------------

namespace {

// In a device started without root the user namespace forbids setgroups;
// the board's root would be allowed. Daemons that drop to root's own groups
// (tftpd-hpa) then go on as if it had worked.
bool GroupsDenied()
{
    // Zero-filled and read with one byte to spare, so the text stays terminated.
    char text[16] = {};
    int fd = RawOpen("/proc/self/setgroups", O_RDONLY);
    if (fd < 0) {
        // When the setting cannot be read, denial is not assumed and the caller reports the real
        // failure.
        return false;
    }
    ssize_t n = RawPread(fd, text, sizeof(text) - 1, 0);
    RawClose(fd);
    // Comparing four characters ignores the newline that follows the word.
    return n > 0 && strncmp(text, "deny", 4) == 0;
}

}  // namespace

// The real call comes first, and its failure is hidden only if it is EPERM and the namespace
// forbids setgroups. In that case the process keeps the groups it had. Other errors, and EPERM
// where setgroups is allowed, still reach the program.
extern "C" int setgroups(size_t n, const gid_t *list) noexcept
{
    REAL(setgroups);
    int rc = real_setgroups(n, list);
    if (rc != 0 && errno == EPERM && GroupsDenied()) {
        return 0;
    }
    return rc;
}

// Follows the same rule as setgroups, so a daemon using either call sees the same behaviour.
extern "C" int initgroups(const char *user, gid_t gid)
{
    REAL(initgroups);
    int rc = real_initgroups(user, gid);
    if (rc != 0 && errno == EPERM && GroupsDenied()) {
        return 0;
    }
    return rc;
}

