// Linked only into the static board executable (cmake/libraries.cmake), in
// place of the C library's service-name lookups, which would load name
// service modules of the build machine's C library on the board. Nothing
// looks a port up by name: libcurl hands c-ares its port as a number
// (ARES_AI_NUMERICSERV), and no one asks c-ares for a service name. A call
// that comes anyway finds no such service.
#include <cerrno>
#include <cstddef>
#include <netdb.h>

extern "C" {

struct servent *__wrap_getservbyname(const char *, const char *)
{
    errno = ENOENT;
    return nullptr;
}

int __wrap_getservbyport_r(int, const char *, struct servent *, char *, size_t, struct servent **result)
{
    *result = nullptr;
    return 0;
}

}  // extern "C"
