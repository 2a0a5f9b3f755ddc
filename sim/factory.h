// The firmware a board leaves the factory with: an old boot loader, both
// environment copies valid for it, an old kernel and program, and the
// version file that names them. The simulated device lays it out on a new
// board (unless board.conf says `factory blank`), the emulated board too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// The installed boot loader reads its environment over this many bytes.
constexpr uint32_t kFactoryEnvSize = 0x20000;
constexpr const char *kFactoryUbootRev = "1.60.0.9";
constexpr const char *kFactoryVersionFile =
    "PUB: B1203\nNEW: B1203\nINN: KTBQV300R003B03\nBUILD: 2024-03-07 09:05:03\n";

struct FactoryImage {
    const char *part;  // partition name of the board's table
    std::string data;  // from the partition's start
};

std::vector<FactoryImage> FactoryImages();

}  // namespace sim
