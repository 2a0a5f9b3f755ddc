// Boot environment copies as the tests prepare and check them, with zlib's
// CRC-32 as the independent reference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <zlib.h>

constexpr uint32_t kPart = 0x80000; // both partitions on board 9
constexpr uint32_t kLarge = 0x80000;
constexpr uint32_t kSmall = 0x20000;

inline uint32_t Crc(const std::string &s, size_t off, size_t len)
{
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef *>(s.data()) + off, static_cast<uInt>(len)));
}

inline uint32_t StoredCrc(const std::string &copy)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<uint8_t>(copy[static_cast<size_t>(i)]);
    }
    return v;
}

inline std::string WithCrc(std::string copy, uint32_t size)
{
    uint32_t crc = Crc(copy, 4, size - 4);
    for (int i = 0; i < 4; ++i) {
        copy[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    }
    return copy;
}

// A partition of environment bytes, different per seed and never
// erased-looking, valid over the span of the installed boot loader.
inline std::string FactoryCopy(uint32_t seed, uint32_t size)
{
    std::string s(kPart, '\0');
    for (size_t i = 0; i < s.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>((seed >> 16) % 0xFF);
    }
    return WithCrc(s, size);
}
