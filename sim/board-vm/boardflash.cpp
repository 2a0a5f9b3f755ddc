// boardflash: the harness's own tool on the emulated board.
//   boardflash restore CHIP IMAGE: puts a saved chip image back into the
//     NAND after a power cycle (nandsim starts erased each boot). Pages that
//     hold only 0xFF stay unprogrammed, as they were; blocks the chip
//     reports bad are skipped, as the data saved from them means nothing.
//   boardflash halpart NAME: asks /dev/hal_misc for a partition's device.
//   boardflash factory: writes the factory image (sim/factory.h) into the
//     partitions of those names, skipping bad blocks, as the simulated
//     device lays it out on a new board.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "factory.h"

namespace {

int Fail(const char *what, unsigned long long offset)
{
    fprintf(stderr, "boardflash: %s at 0x%llx: %s\n", what, offset, strerror(errno));
    return 1;
}

bool AllErased(const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0xFF) {
            return false;
        }
    }
    return true;
}

bool ReadFull(int fd, unsigned char *p, size_t n)
{
    while (n > 0) {
        ssize_t got = read(fd, p, n);
        if (got <= 0) {
            return false;
        }
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

int Restore(int chip, int image)
{
    mtd_info_user info {};
    if (ioctl(chip, MEMGETINFO, &info) != 0) {
        return Fail("MEMGETINFO", 0);
    }
    std::vector<unsigned char> block(info.erasesize);
    unsigned written = 0;
    for (unsigned long long ofs = 0; ofs < info.size; ofs += info.erasesize) {
        if (!ReadFull(image, block.data(), block.size())) {
            return Fail("short image", ofs);
        }
        __kernel_loff_t pos = static_cast<__kernel_loff_t>(ofs);
        int bad = ioctl(chip, MEMGETBADBLOCK, &pos);
        if (bad < 0) {
            return Fail("MEMGETBADBLOCK", ofs);
        }
        if (bad > 0 || AllErased(block.data(), block.size())) {
            continue;
        }
        erase_info_user erase {static_cast<__u32>(ofs), info.erasesize};
        if (ioctl(chip, MEMERASE, &erase) != 0) {
            return Fail("MEMERASE", ofs);
        }
        for (size_t page = 0; page < block.size(); page += info.writesize) {
            const unsigned char *p = block.data() + page;
            if (AllErased(p, info.writesize)) {
                continue;
            }
            if (pwrite(chip, p, info.writesize, static_cast<off_t>(ofs + page)) != static_cast<ssize_t>(info.writesize)) {
                return Fail("write", ofs + page);
            }
        }
        ++written;
    }
    printf("boardflash: restored %u blocks\n", written);
    return 0;
}

// The board driver's record: flash type, partition name, device filled in.
struct HalPartInfo {
    int32_t lFlashType;
    char szPartName[36];
    char szDevName[64];
};

int HalPart(const char *name)
{
    int fd = open("/dev/hal_misc", O_RDWR);
    if (fd < 0) {
        return Fail("open /dev/hal_misc", 0);
    }
    HalPartInfo info {};
    info.lFlashType = 2;
    snprintf(info.szPartName, sizeof(info.szPartName), "%s", name);
    int rc = ioctl(fd, 0x40D02, &info);
    close(fd);
    if (rc != 0) {
        return Fail("hal_misc lookup", 0);
    }
    printf("%s\n", info.szDevName);
    return 0;
}

struct Device {
    int fd;
    explicit Device(const std::string &path) : fd(open(path.c_str(), O_RDWR)) {}
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;
    ~Device()
    {
        if (fd >= 0) {
            close(fd);
        }
    }
};

// The device of the partition of that name in /proc/mtd, or "".
std::string PartDevice(const char *name)
{
    FILE *f = fopen("/proc/mtd", "r");
    if (f == nullptr) {
        return "";
    }
    char line[256];
    std::string dev;
    const std::string quoted = std::string("\"") + name + "\"";
    while (dev.empty() && fgets(line, sizeof(line), f) != nullptr) {
        unsigned n = 0;
        if (sscanf(line, "mtd%u:", &n) == 1 && strstr(line, quoted.c_str()) != nullptr) {
            dev = "/dev/mtd" + std::to_string(n);
        }
    }
    fclose(f);
    return dev;
}

int WriteImage(const sim::FactoryImage &img)
{
    const std::string path = PartDevice(img.part);
    Device d(path);
    mtd_info_user info {};
    if (path.empty() || d.fd < 0 || ioctl(d.fd, MEMGETINFO, &info) != 0) {
        fprintf(stderr, "boardflash: no partition %s\n", img.part);
        return 1;
    }
    size_t done = 0;
    for (unsigned long long ofs = 0; done < img.data.size() && ofs < info.size; ofs += info.erasesize) {
        __kernel_loff_t pos = static_cast<__kernel_loff_t>(ofs);
        int bad = ioctl(d.fd, MEMGETBADBLOCK, &pos);
        if (bad < 0) {
            return Fail("MEMGETBADBLOCK", ofs);
        }
        if (bad > 0) {
            continue;
        }
        erase_info_user erase {static_cast<__u32>(ofs), info.erasesize};
        if (ioctl(d.fd, MEMERASE, &erase) != 0) {
            return Fail("MEMERASE", ofs);
        }
        std::string chunk = img.data.substr(done, info.erasesize);
        done += chunk.size();
        chunk.resize((chunk.size() + info.writesize - 1) / info.writesize * info.writesize, '\xff');
        if (pwrite(d.fd, chunk.data(), chunk.size(), static_cast<off_t>(ofs)) != static_cast<ssize_t>(chunk.size())) {
            return Fail("write", ofs);
        }
    }
    return done == img.data.size() ? 0 : Fail("no room", done);
}

int Factory()
{
    for (const sim::FactoryImage &img : sim::FactoryImages()) {
        if (WriteImage(img) != 0) {
            return 1;
        }
    }
    printf("boardflash: factory image written\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && strcmp(argv[1], "halpart") == 0) {
        return HalPart(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "factory") == 0) {
        return Factory();
    }
    if (argc != 4 || strcmp(argv[1], "restore") != 0) {
        fprintf(stderr, "usage: boardflash restore CHIP IMAGE | halpart NAME | factory\n");
        return 2;
    }
    int chip = open(argv[2], O_RDWR);
    int image = open(argv[3], O_RDONLY);
    if (chip < 0 || image < 0) {
        return Fail("open", 0);
    }
    int rc = Restore(chip, image);
    close(image);
    close(chip);
    return rc;
}
