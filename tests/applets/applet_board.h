// Boards and images shared by the applet scenarios.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"

namespace applets {

// NOR board: 64 KiB blocks; mtd1 holds 16 blocks, mtd2 16 MiB.
constexpr uint32_t kNorBlock = 0x10000;
constexpr uint32_t kNandBlock = 0x20000;

inline void NorBoard(scenario::Device &dev)
{
    for (const char *line : {"flash nor", "erasesize 0x10000", "chipsize 0x2000000", "mtd 0 0x0 0x40000 boot",
                             "mtd 1 0x40000 0x100000 config", "mtd 2 0x140000 0x1000000 kernel"}) {
        dev.Conf(line);
    }
}

inline std::string Pattern(size_t n, uint32_t seed = 1) { return TestBytes(n, seed); }

inline std::string Erased(size_t n) { return std::string(n, '\xff'); }

inline scenario::RunResult Applet(scenario::Device &dev, std::vector<std::string> args)
{
    args.insert(args.begin(), scenario::Updater());
    return dev.Run(args);
}

} // namespace applets
