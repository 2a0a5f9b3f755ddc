// Preloaded into the applet: a medium that takes SHORT_WRITE_AFTER bytes
// of pwrite in all and then no more (the write that crosses the limit is
// cut there, every later one fails with ENOSPC).
#include <cerrno>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/types.h>

namespace {

long long g_llWritten = 0;

} // namespace

extern "C" ssize_t pwrite(int fd, const void *pBuf, size_t ulLen, off_t lOff)
{
    using Fn = ssize_t (*)(int, const void *, size_t, off_t);
    static Fn pfnReal = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pwrite"));
    const char *pszLimit = std::getenv("SHORT_WRITE_AFTER");
    if (pszLimit != nullptr) {
        long long llLeft = std::atoll(pszLimit) - g_llWritten;
        if (llLeft <= 0) {
            errno = ENOSPC;
            return -1;
        }
        if (static_cast<long long>(ulLen) > llLeft) {
            ulLen = static_cast<size_t>(llLeft);
        }
    }
    ssize_t n = pfnReal(fd, pBuf, ulLen, lOff);
    g_llWritten += n > 0 ? n : 0;
    return n;
}

extern "C" ssize_t pwrite64(int fd, const void *pBuf, size_t ulLen, off_t lOff) __attribute__((alias("pwrite")));
