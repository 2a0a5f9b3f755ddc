// Shared by the interposed C library functions: the next definition of a
// function, looked up once per function.
#pragma once
#include <dlfcn.h>

#define REAL(name)                                                                        \
    static decltype(&name) real_##name = nullptr;                                         \
    if (real_##name == nullptr) {                                                         \
        real_##name = reinterpret_cast<decltype(&name)>(dlsym(RTLD_NEXT, #name));         \
    }
