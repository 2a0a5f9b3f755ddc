// Test fixture preloaded in front of the board emulation: a driver whose
// MEMGETBADBLOCK fails with the errno in APPLET_BADQUERY_ERRNO, or whose
// MEMGETINFO answers the erase size in APPLET_INFO_ERASESIZE. Each bad-block
// query is appended to the file in APPLET_BADQUERY_LOG, so a test can count
// them.
#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <linux/ioctl.h>
#include <mtd/mtd-abi.h>

extern "C" int ioctl(int fd, unsigned long ulRequest, ...) noexcept
{
    va_list ap;
    va_start(ap, ulRequest);
    void *pArg = va_arg(ap, void *);
    va_end(ap);
    const char *pszErrno = getenv("APPLET_BADQUERY_ERRNO");
    if (ulRequest == MEMGETBADBLOCK && pszErrno != nullptr) {
        if (const char *pszLog = getenv("APPLET_BADQUERY_LOG")) {
            if (FILE *fp = fopen(pszLog, "a")) {
                fprintf(fp, "query 0x%llx\n", *static_cast<unsigned long long *>(pArg));
                fclose(fp);
            }
        }
        errno = atoi(pszErrno);
        return -1;
    }
    using IOCTL_FN = int (*)(int, unsigned long, ...);
    static IOCTL_FN pfnNext = reinterpret_cast<IOCTL_FN>(dlsym(RTLD_NEXT, "ioctl"));
    int rc = pfnNext(fd, ulRequest, pArg);
    const char *pszEraseSize = getenv("APPLET_INFO_ERASESIZE");
    if (ulRequest == MEMGETINFO && rc == 0 && pszEraseSize != nullptr) {
        static_cast<mtd_info_user *>(pArg)->erasesize = static_cast<uint32_t>(strtoul(pszEraseSize, nullptr, 0));
    }
    return rc;
}
