// Data on a flash node goes through the flash rules; whatever would move
// bytes past them (kernel-side copies, truncation, mapping) is refused.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include "emu_board.h"
#include "emu_libc.h"
#include "emu_record.h"

using namespace sim;

// The kind is looked up afresh on each call and not remembered by descriptor number, because a
// number can be closed and reused for another file at any time. Descriptors other than flash nodes
// go on to the C library's function through real_read.
extern "C" ssize_t read(int fd, void *buf, size_t n)
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        return FdRead(fd, node, buf, n);
    }
    REAL(read);
    return real_read(fd, buf, n);
}

extern "C" ssize_t write(int fd, const void *buf, size_t n)
{
    int node = 0;
    Kind k = KindOfFd(fd, &node);
    if (k == K_FLASH) {
        return FdWrite(fd, node, buf, n);
    }
    // The HAL node is driven through ioctl() alone, so a plain write is refused before it can
    // reach the placeholder.
    if (k == K_HAL) {
        errno = EINVAL;
        return -1;
    }
    REAL(write);
    ssize_t r = real_write(fd, buf, n);
    // Only the r bytes the real write accepted are searched, not all n: if "xr" is cut short after
    // one byte, nothing happens. The letter counts anywhere in the data, so "bar" resets the board
    // as well. The event is logged first, because the device is expected to end inside
    // BoardReset().
    if (k == K_RMC && r > 0 && memchr(buf, 'r', static_cast<size_t>(r)) != nullptr) {
        Append(kEventLog, "reset: \"r\" written to /proc/rmc/test");
        BoardReset(1);
    }
    return r;
}

// A positioned read goes straight to FlashRead() and never through FdRead(), so the descriptor's
// own position stays where it was, as pread() requires. The sign is checked before the cast, since
// -1 would turn into a huge unsigned offset. DeviceChip() needs no EnsureBoard() here: a K_FLASH
// answer already implies a loaded board. The offt parameter lets one body serve both offset types.
#define PREAD_WRAPPER(name, offt)                                                                \
    extern "C" ssize_t name(int fd, void *buf, size_t n, offt off)                               \
    {                                                                                            \
        int node = 0;                                                                            \
        if (KindOfFd(fd, &node) == K_FLASH) {                                                    \
            if (off < 0) {                                                                       \
                errno = EINVAL;                                                                  \
                return -1;                                                                       \
            }                                                                                    \
            return FlashRead(DeviceChip(), node, static_cast<uint64_t>(off), buf, n);            \
        }                                                                                        \
        REAL(name);                                                                              \
        return real_##name(fd, buf, n, off);                                                     \
    }
// The counterpart for writing keeps the same order: kind first, then the sign of the offset, then
// the cast. It too leaves the descriptor's position alone, so a later write() continues where the
// previous one ended.
#define PWRITE_WRAPPER(name, offt)                                                               \
    extern "C" ssize_t name(int fd, const void *buf, size_t n, offt off)                         \
    {                                                                                            \
        int node = 0;                                                                            \
        if (KindOfFd(fd, &node) == K_FLASH) {                                                    \
            if (off < 0) {                                                                       \
                errno = EINVAL;                                                                  \
                return -1;                                                                       \
            }                                                                                    \
            return FlashWrite(DeviceChip(), node, static_cast<uint64_t>(off), buf, n);           \
        }                                                                                        \
        REAL(name);                                                                              \
        return real_##name(fd, buf, n, off);                                                     \
    }

// The plain and the 64 names are separate symbols in the C library, and a program may be linked
// against either, so both must be wrapped or one of them would reach the placeholder.
PREAD_WRAPPER(pread, off_t)
PREAD_WRAPPER(pread64, off64_t)
PWRITE_WRAPPER(pwrite, off_t)
PWRITE_WRAPPER(pwrite64, off64_t)

namespace {

// The MTD driver has no vector operations: the kernel runs one plain
// read or write per element, so alignment rules apply per element.
ssize_t VecIo(int fd, int node, const struct iovec *iov, int cnt, bool out, off_t at)
{
    // A negative offset in at means "use and advance the descriptor's position", while 0 or more
    // means "start there and leave the position alone". readv() and writev() pass -1 for this. The
    // preadv2 family hands its offset over as given, because Linux defines -1 there as the current
    // position. An empty vector returns 0.
    ssize_t total = 0;
    for (int i = 0; i < cnt; ++i) {
        ssize_t r;
        // The offset is carried along by hand: with at 4096 and a first element of 2048 bytes, the
        // second starts at 6144. In the other branch FdRead() and FdWrite() move the kernel's
        // position after each element, so adding total there would count it twice.
        if (at >= 0) {
            r = out ? FlashWrite(DeviceChip(), node, static_cast<uint64_t>(at + total), iov[i].iov_base, iov[i].iov_len)
                    : FlashRead(DeviceChip(), node, static_cast<uint64_t>(at + total), iov[i].iov_base, iov[i].iov_len);
        } else {
            r = out ? FdWrite(fd, node, iov[i].iov_base, iov[i].iov_len) : FdRead(fd, node, iov[i].iov_base, iov[i].iov_len);
        }
        // Bytes already moved must be reported, or the caller would repeat them. If two elements
        // of 2048 bytes are written and the second fails, the result is 2048; if the first fails,
        // it is -1.
        if (r < 0) {
            return total > 0 ? total : -1;
        }
        total += r;
        // A short element ends the transfer. Going on would fill the next buffer although this one
        // still has a hole, and the total could no longer tell the caller which bytes are valid.
        if (static_cast<size_t>(r) < iov[i].iov_len) {
            break;
        }
    }
    return total;
}

}  // namespace

extern "C" ssize_t readv(int fd, const struct iovec *iov, int cnt)
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        return VecIo(fd, node, iov, cnt, false, -1);
    }
    REAL(readv);
    return real_readv(fd, iov, cnt);
}
extern "C" ssize_t writev(int fd, const struct iovec *iov, int cnt)
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        return VecIo(fd, node, iov, cnt, true, -1);
    }
    REAL(writev);
    return real_writev(fd, iov, cnt);
}

// The negative offset has to be caught here and not in VecIo(), which would take it for a request
// to use the descriptor's position and move data at the wrong place without an error.
#define PVEC_WRAPPER(name, out, offt)                                                    \
    extern "C" ssize_t name(int fd, const struct iovec *iov, int cnt, offt off)          \
    {                                                                                    \
        int node = 0;                                                                    \
        if (KindOfFd(fd, &node) == K_FLASH) {                                            \
            if (off < 0) {                                                               \
                errno = EINVAL;                                                          \
                return -1;                                                               \
            }                                                                            \
            return VecIo(fd, node, iov, cnt, out, off);                                  \
        }                                                                                \
        REAL(name);                                                                      \
        return real_##name(fd, iov, cnt, off);                                           \
    }
// The second argument is the direction handed to VecIo(): false reads from the node, true writes
// to it.
PVEC_WRAPPER(preadv, false, off_t)
PVEC_WRAPPER(preadv64, false, off64_t)
PVEC_WRAPPER(pwritev, true, off_t)
PVEC_WRAPPER(pwritev64, true, off64_t)

#define PVEC2_WRAPPER(name, out, offt)                                                             \
    extern "C" ssize_t name(int fd, const struct iovec *iov, int cnt, offt off, int flags)         \
    {                                                                                              \
        int node = 0;                                                                              \
        if (KindOfFd(fd, &node) == K_FLASH) {                                                      \
            return VecIo(fd, node, iov, cnt, out, off);                                            \
        }                                                                                          \
        REAL(name);                                                                                \
        return real_##name(fd, iov, cnt, off, flags);                                              \
    }
PVEC2_WRAPPER(preadv2, false, off_t)
PVEC2_WRAPPER(preadv64v2, false, off64_t)
PVEC2_WRAPPER(pwritev2, true, off_t)
PVEC2_WRAPPER(pwritev64v2, true, off64_t)

#define LSEEK_WRAPPER(name, offt)                                      \
    extern "C" offt name(int fd, offt off, int whence) noexcept        \
    {                                                                  \
        int node = 0;                                                  \
        if (KindOfFd(fd, &node) == K_FLASH) {                          \
            return FdSeek(fd, node, off, whence);                      \
        }                                                              \
        REAL(name);                                                    \
        return real_##name(fd, off, whence);                           \
    }
LSEEK_WRAPPER(lseek, off_t)
LSEEK_WRAPPER(lseek64, off64_t)

extern "C" int ioctl(int fd, unsigned long req, ...) noexcept
{
    va_list ap;
    va_start(ap, req);
    // The optional argument is fetched as a pointer whatever the request is, and passed on
    // unchanged. Whether it really is an address depends on req, which is left to the receiving
    // function to interpret.
    void *arg = va_arg(ap, void *);
    va_end(ap);
    int node = 0;
    Kind k = KindOfFd(fd, &node);
    if (k == K_FLASH) {
        return FlashIoctl(DeviceChip(), node, req, arg);
    }
    if (k == K_HAL) {
        // No node number is passed, because there is a single HAL node and KindOfFd() sets node
        // for flash only.
        return HalIoctl(DeviceChip(), req, arg);
    }
    REAL(ioctl);
    return real_ioctl(fd, req, arg);
}

// The driver offers no kernel-side copies, truncation, space allocation or
// mapping; refusing them here keeps every byte on the emulated path.
namespace {
// Only the kinds matter, so the node number is thrown away. Both ends are tested because a copy
// out of a flash node has to be stopped as well: the kernel would read the empty placeholder and
// report the end of the file at once.
bool AnyFlashNode(int a, int b)
{
    int node = 0;
    return KindOfFd(a, &node) == K_FLASH || KindOfFd(b, &node) == K_FLASH;
}
}  // namespace

extern "C" ssize_t sendfile(int out, int in, off_t *off, size_t n) noexcept
{
    if (AnyFlashNode(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(sendfile);
    return real_sendfile(out, in, off, n);
}
// Has its own body instead of calling sendfile(), because off points to an off64_t, which can be
// wider than off_t on 32-bit targets, and a pointer cannot be converted the way a value can.
extern "C" ssize_t sendfile64(int out, int in, off64_t *off, size_t n) noexcept
{
    if (AnyFlashNode(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(sendfile64);
    return real_sendfile64(out, in, off, n);
}
extern "C" ssize_t copy_file_range(int in, off64_t *inOff, int out, off64_t *outOff, size_t n, unsigned int flags)
{
    if (AnyFlashNode(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(copy_file_range);
    return real_copy_file_range(in, inOff, out, outOff, n, flags);
}
// One end of a splice is a pipe, so moving data between a flash node and another file takes two
// calls. Testing both ends stops whichever of them touches the node.
extern "C" ssize_t splice(int in, off64_t *inOff, int out, off64_t *outOff, size_t n, unsigned int flags)
{
    if (AnyFlashNode(out, in)) {
        errno = EINVAL;
        return -1;
    }
    REAL(splice);
    return real_splice(in, inOff, out, outOff, n, flags);
}
// Passed on, the length would apply to the placeholder and not to the partition, whose size is
// fixed by the board description.
extern "C" int ftruncate(int fd, off_t len) noexcept
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        errno = EINVAL;
        return -1;
    }
    REAL(ftruncate);
    return real_ftruncate(fd, len);
}
extern "C" int ftruncate64(int fd, off64_t len) noexcept
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        errno = EINVAL;
        return -1;
    }
    REAL(ftruncate64);
    return real_ftruncate64(fd, len);
}
// ENODEV is what Linux documents for a descriptor that is not a regular file, whereas truncation
// reports EINVAL.
extern "C" int fallocate(int fd, int mode, off_t off, off_t len)
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        errno = ENODEV;
        return -1;
    }
    REAL(fallocate);
    return real_fallocate(fd, mode, off, len);
}
extern "C" int fallocate64(int fd, int mode, off64_t off, off64_t len)
{
    int node = 0;
    if (KindOfFd(fd, &node) == K_FLASH) {
        errno = ENODEV;
        return -1;
    }
    REAL(fallocate64);
    return real_fallocate64(fd, mode, off, len);
}
extern "C" void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) noexcept
{
    int node = 0;
    // The flag is tested first because the descriptor has no meaning for anonymous memory and is
    // often -1. This also spares those frequent calls the fstat behind KindOfFd().
    if ((flags & MAP_ANONYMOUS) == 0 && KindOfFd(fd, &node) == K_FLASH) {
        char name[32];
        NodeName(node, name, sizeof(name));
        Append(kTraceLog, "mmap of /dev/%s refused", name);
        // Set after Append(), so that nothing done while logging can replace the error the caller
        // sees. Failure is MAP_FAILED, not a null pointer.
        errno = ENODEV;
        return MAP_FAILED;
    }
    REAL(mmap);
    return real_mmap(addr, len, prot, flags, fd, off);
}
extern "C" void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off64_t off) noexcept
{
    // Goes through the wrapper above, so the refusal and its trace line exist in one place.
    return mmap(addr, len, prot, flags, fd, off);
}

