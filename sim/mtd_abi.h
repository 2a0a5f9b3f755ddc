// The kernel's MTD character device interface, as far as the board uses it.
#pragma once
#include <cstdint>

namespace sim {

struct MtdInfoUser {
    uint8_t type;  // 3 NOR, 4 NAND
    uint32_t flags;
    uint32_t size;
    uint32_t erasesize;
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
};
// One type byte, three of padding and five 32-bit fields end at offset 24, so the 64-bit field
// brings the struct to 32.
static_assert(sizeof(MtdInfoUser) == 32);

struct EraseInfoUser {
    uint32_t start;
    uint32_t length;
};
struct EraseInfoUser64 {
    uint64_t start;
    uint64_t length;
};

// Bits 16 to 29 hold the argument's size: 0x20 here is the 32 bytes of MtdInfoUser, 0x08 in
// kMemErase an EraseInfoUser.
constexpr unsigned long kMemGetInfo = 0x80204D01;
constexpr unsigned long kMemErase = 0x40084D02;
constexpr unsigned long kMemLock = 0x40084D05;
constexpr unsigned long kMemUnlock = 0x40084D06;
constexpr unsigned long kMemGetRegionCount = 0x80044D07;
constexpr unsigned long kMemGetBadBlock = 0x40084D0B;
constexpr unsigned long kMemSetBadBlock = 0x40084D0C;
// 0x10, so this one takes the 16-byte EraseInfoUser64.
constexpr unsigned long kMemErase64 = 0x40104D14;
constexpr unsigned long kMemIsLocked = 0x80084D17;
constexpr unsigned long kHalGetPart = 0x40D02;

}  // namespace sim
