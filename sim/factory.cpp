// Generated, not stored: the images are a few hundred KiB and must be the
// same bytes on the simulated and the emulated board.
#include "factory.h"

namespace sim {

namespace {

uint32_t Crc32(const std::string &s, size_t off)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = off; i < s.size(); ++i) {
        crc ^= static_cast<uint8_t>(s[i]);
        for (int k = 0; k < 8; ++k) {
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
    }
    return ~crc;
}

// A header a person reading a flash dump recognises, then bytes that are
// neither erased nor a repeated pattern, so that a partial write shows.
std::string Image(const std::string &header, size_t size, uint32_t seed)
{
    std::string s = header;
    s.resize(size, '\0');
    for (size_t i = header.size(); i < size; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// CRC, then NUL-ended NAME=VALUE strings, an empty one, zeros to the span.
std::string Environment()
{
    const char *vars[] = {
        "bootdelay=1",
        "baudrate=115200",
        "bootcmd=nand read 0x82000000 0x16C0000 0x800000; bootm 0x82000000",
        "bootargs=mem=256M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs",
        "DEVICE_SERIAL_NUMBER=B9SIM0000000001",
        "MAC_ADDRESS=02:00:00:00:09:01",
        "BOARD_SERIAL_NUMBER=B9BRD0000000001",
    };
    std::string env(4, '\0');
    for (const char *v : vars) {
        env += v;
        env += '\0';
    }
    env.resize(kFactoryEnvSize, '\0');
    uint32_t crc = Crc32(env, 4);
    for (int i = 0; i < 4; ++i) {
        env[static_cast<size_t>(i)] = static_cast<char>(crc >> (8 * i));
    }
    return env;
}

}  // namespace

std::vector<FactoryImage> FactoryImages()
{
    const std::string version = " B1203 KTBQV300R003B03\n";
    const std::string env = Environment();
    return {
        {"uboot", Image(std::string("factory boot loader ") + kFactoryUbootRev + "\n", 0x30000, 1)},
        {"env", env},
        {"backenv", env},
        {"kernel", Image("factory kernel" + version, 0x28000, 4)},
        {"program", Image("factory program" + version, 0x48000, 5)},
    };
}

}  // namespace sim
