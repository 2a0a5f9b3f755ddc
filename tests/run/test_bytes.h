// Reproducible pseudo-random contents for packages and images of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline std::string TestBytes(size_t n, uint32_t seed = 0)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 2463534242u;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}
