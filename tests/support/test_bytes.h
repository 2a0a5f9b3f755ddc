// Reproducible contents for the images and packages of the tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// n bytes of a seeded sequence: a shifted, cut or misplaced copy shows, two
// seeds give unrelated contents, and no byte is 0xFF, so that no stretch of
// it can pass for erased flash.
inline std::string TestBytes(size_t n, uint32_t seed = 1)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 2463534242u;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x % 0xFF);
    }
    return s;
}
