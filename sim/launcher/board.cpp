// The board directory: its defaults, its description, the flash image and
// shared state it keeps between boots, and the boot log.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "factory.h"
#include "flash_state.h"
#include "launcher.h"

namespace devsim {

namespace {

// The text ends with a newline, so InitBoardDir can append "factory blank" and have it stand as a
// line of its own.
const char *kDefaultConf =
    "# Board description of the simulated device (see sim/README.md).\n"
    "# Without mtd lines the board-9 partition table applies:\n"
    "# 128 MiB NAND, 128 KiB erase blocks, 2 KiB pages.\n"
    "flash nand\n";

}  // namespace

// board.conf doubles as the mark of a board already set up. The subdirectories are made on each
// call, which restores one that was deleted, while the default files are written only as long as
// board.conf is absent, so a user's edits survive.
void InitBoardDir(const std::string &dir, bool blank)
{
    MkdirP(dir);
    for (const char *sub : {"proc", "proc/rmc", "root/program", "runtime", "store", "log", "flash", "last"}) {
        MkdirBelow(dir, sub);
    }
    // The test does not follow a link, so even a dangling link named board.conf counts as present
    // here. LoadBoard then refuses to read through it and ends the launcher.
    if (ExistsBelow(dir, "board.conf")) {
        return;
    }
    // A field board keeps its logs there, and the update its record.
    MkdirBelow(dir, "runtime/log");
    WriteBelow(dir, "proc/board_type", "NVR-B9\n");
    WriteBelow(dir, "proc/uboot_rev", std::string(sim::kFactoryUbootRev) + "\n");
    WriteBelow(dir, "proc/env",
              "bootdelay=1\nbaudrate=115200\nDEVICE_SERIAL_NUMBER=B9SIM0000000001\n"
              "MAC_ADDRESS=02:00:00:00:09:01\nBOARD_SERIAL_NUMBER=B9BRD0000000001\n");
    WriteBelow(dir, "proc/cmdline",
              "mem=256M console=ttyAMA0,115200 root=/dev/mtdblock5 rootfstype=squashfs mtdparts=nand:...\n");
    WriteBelow(dir, "root/program/.version", sim::kFactoryVersionFile);
    // Written after the proc files and the version file: a run that dies among those leaves no
    // board.conf, and the next one writes them all again.
    WriteBelow(dir, "board.conf", std::string(kDefaultConf) + (blank ? "factory blank\n" : ""));
    if (blank) {
        // Made now, erased, so that a board.conf written over this one
        // (another table, another chip) still finds no factory image.
        Board b {};
        sim::DefaultBoard9(&b);
        int fd = OpenFileBelow(dir, "flash/chip.img", O_RDWR | O_CREAT, 0644);
        // The file grows as one hole, which reads as erased because contents are stored inverted.
        // Its size is what counts later: PrepareFlash lays out the factory images only into a file
        // of size 0.
        if (fd < 0 || ftruncate(fd, static_cast<off_t>(b.chipSize)) != 0) {
            Die("make " + dir + "/flash/chip.img");
        }
        close(fd);
    }
}

// Defaults go in first and the description is parsed over them. The raw text is handed back as
// well, because PrepareFlash hashes it to notice a changed description.
void LoadBoard(const std::string &dir, Board *b, std::string *text)
{
    sim::DefaultBoard9(b);
    if (!ReadBelow(dir, "board.conf", text)) {
        Die("read " + dir + "/board.conf");
    }
    char err[256];
    if (sim::ParseBoard(text->c_str(), b, err, sizeof(err)) != 0) {
        DieMsg(dir + "/" + err);
    }
}

namespace {

bool BadFromFactory(const Board &b, uint64_t chipOff)
{
    for (int i = 0; i < b.nBad; ++i) {
        // Compares block numbers, not offsets, so a bad entry may point anywhere into its block:
        // with 0x20000-byte blocks, 0x45000 and 0x40000 are both block 2.
        if (b.bad[i] / b.eraseSize == chipOff / b.eraseSize) {
            return true;
        }
    }
    return false;
}

// Into a chip image just made, by partition name, skipping the blocks bad
// from the factory as the factory's programmer does; an image that does not
// fit its partition (another board's table) is left out.
void LayOutFactory(int fd, const Board &b)
{
    for (const sim::FactoryImage &img : sim::FactoryImages()) {
        for (int i = 0; i < b.nParts; ++i) {
            const sim::Part &p = b.parts[i];
            if (strcmp(p.name, img.part) != 0 || img.data.size() > p.size) {
                continue;
            }
            uint64_t at = p.off;
            // A bad block moves `at` on but not `done`, so the data shifts to the next good block.
            // With 0x20000-byte blocks, a partition at 0 and block 0 bad, a 0x30000-byte image
            // puts 0x20000 bytes at 0x20000 and the other 0x10000 at 0x40000. The walk stops at
            // the partition's end.
            for (size_t done = 0; done < img.data.size() && at < p.off + p.size; at += b.eraseSize) {
                if (BadFromFactory(b, at)) {
                    continue;
                }
                std::string chunk = img.data.substr(done, b.eraseSize);
                // Inverted like everything in the chip image: 0x27 is stored as 0xD8.
                for (char &c : chunk) {
                    c = static_cast<char>(~c);
                }
                if (pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size())) {
                    Die("write the factory image");
                }
                done += chunk.size();
            }
        }
    }
}

}  // namespace

// Brings the chip image, the shared state and the eMMC image in line with the description and
// returns the number of this boot. Each call counts as a boot, the one made by FlashCommand
// included.
uint32_t PrepareFlash(const std::string &dir, const Board &b, const std::string &conf)
{
    std::string chip = dir + "/flash/chip.img";
    int fd = OpenFileBelow(dir, "flash/chip.img", O_RDWR | O_CREAT, 0644);
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0) {
        Die("open " + chip);
    }
    // A chip that grows gains a hole, which reads as erased; one that shrinks loses what lay past
    // the new end.
    if (static_cast<uint64_t>(st.st_size) != b.chipSize && ftruncate(fd, static_cast<off_t>(b.chipSize)) != 0) {
        Die("size " + chip);
    }
    // st still holds the size from before ftruncate, so 0 means the file was made just now (or was
    // empty). Calling fstat again before this test would keep the factory images from ever being
    // laid out.
    if (st.st_size == 0 && !b.factoryBlank) {
        LayOutFactory(fd, b);
    }
    close(fd);
    uint32_t nBlocks = static_cast<uint32_t>(b.chipSize / b.eraseSize);
    std::string statePath = dir + "/flash/state";
    fd = OpenFileBelow(dir, "flash/state", O_RDWR | O_CREAT, 0644);
    // A fixed header, then one flag byte per erase block: 128 MiB in 128 KiB blocks is 1024
    // blocks, so 4096 + 1024 = 5120 bytes.
    size_t len = sim::kStateHeader + nBlocks;
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(len)) != 0) {
        Die("open " + statePath);
    }
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (m == MAP_FAILED) {
        Die("mmap " + statePath);
    }
    auto *s = static_cast<sim::FlashState *>(m);
    auto *blocks = static_cast<uint8_t *>(m) + sim::kStateHeader;
    uint32_t hash = sim::HashText(conf.c_str());
    // A new file is all zeros and fails the magic test. A different block count also starts over,
    // since the flag bytes would no longer belong to the same blocks; grown bad blocks and the
    // boot count are lost with it.
    if (memcmp(s->magic, sim::kStateMagic, sizeof(s->magic)) != 0 || s->nBlocks != nBlocks) {
        memset(m, 0, len);
        memcpy(s->magic, sim::kStateMagic, sizeof(s->magic));
        s->nBlocks = nBlocks;
    }
    // A changed description restarts the fault, tool and cut counters only. The boot count and the
    // block flags are kept.
    if (s->confHash != hash) {
        memset(s->faultHits, 0, sizeof(s->faultHits));
        memset(s->toolRuns, 0, sizeof(s->toolRuns));
        memset(s->cutHits, 0, sizeof(s->cutHits));
        s->confHash = hash;
    }
    // Locks are rebuilt at each boot, while the bad flag stays, so a block that went bad in an
    // earlier boot is still bad: flags 3 become 1 when lockAll is off.
    for (uint32_t i = 0; i < nBlocks; ++i) {
        blocks[i] = static_cast<uint8_t>((blocks[i] & ~sim::BLOCK_LOCKED) | (b.lockAll ? sim::BLOCK_LOCKED : 0));
    }
    // Only ever adds flags: dropping a bad block from the description does not make it good again
    // in an existing state file.
    for (int i = 0; i < b.nBad; ++i) {
        blocks[b.bad[i] / b.eraseSize] |= sim::BLOCK_BAD;
    }
    for (int i = 0; i < b.nLocks; ++i) {
        blocks[b.locks[i] / b.eraseSize] |= sim::BLOCK_LOCKED;
    }
    // The increment also makes an old power-off mark stale. A cut in boot 4 stores 5 in powerOff;
    // in the next boot `boots` is 5, and the mark for that boot would be 6.
    uint32_t boot = ++s->boots;
    munmap(m, len);
    if (b.nMmc > 0) {
        std::string mmc = dir + "/flash/mmc.img";
        fd = OpenFileBelow(dir, "flash/mmc.img", O_RDWR | O_CREAT, 0644);
        // Unlike the chip image, this one is only grown, never cut. Entry 0 is the whole eMMC
        // device, so its size covers the partitions.
        if (fd < 0 || fstat(fd, &st) != 0 ||
            (static_cast<uint64_t>(st.st_size) < b.mmc[0].size && ftruncate(fd, static_cast<off_t>(b.mmc[0].size)) != 0)) {
            Die("open " + mmc);
        }
        close(fd);
    }
    return boot;
}

namespace {

int ParseMtd(const Board &b, const char *s)
{
    // Takes "mtd4" as well as "4". A bare "mtd" leaves nothing to parse and "4x" leaves a rest
    // behind the digits; both are refused.
    const char *p = strncmp(s, "mtd", 3) == 0 ? s + 3 : s;
    char *end = nullptr;
    long n = strtol(p, &end, 10);
    if (*p == '\0' || *end != '\0' || n < 0 || n >= b.nParts) {
        DieMsg(std::string("no partition ") + s + " on this board");
    }
    return static_cast<int>(n);
}

}  // namespace

// Host-side access to the flash contents (stored inverted).
int FlashCommand(int argc, char **argv)
{
    if (argc < 5) {
        DieMsg("usage: update-device flash DIR read MTD [OFF LEN] | write MTD OFF FILE");
    }
    std::string dir = argv[2];
    Board b {};
    std::string conf;
    LoadBoard(dir, &b, &conf);
    // Must come before the open below, which does not create the file: this makes the chip image
    // and gives it the board's size.
    PrepareFlash(dir, b, conf);
    int mtd = ParseMtd(b, argv[4]);
    const sim::Part &p = b.parts[mtd];
    int fd = OpenFileBelow(dir, "flash/chip.img", O_RDWR);
    if (fd < 0) {
        Die("open chip image");
    }
    std::vector<uint8_t> buf(1 << 16);
    if (strcmp(argv[3], "read") == 0) {
        uint64_t off = argc > 5 ? strtoull(argv[5], nullptr, 0) : 0;
        // Without LEN the read runs to the partition's end: offset 0x10000 in 0x40000 bytes gives
        // 0x30000. An offset past the end gives length 0 here, and the range check below then
        // refuses it.
        uint64_t len = argc > 6 ? strtoull(argv[6], nullptr, 0) : p.size - (off < p.size ? off : p.size);
        if (off + len > p.size) {
            DieMsg("range outside the partition");
        }
        while (len > 0) {
            size_t c = len < buf.size() ? static_cast<size_t>(len) : buf.size();
            ssize_t r = pread(fd, buf.data(), c, static_cast<off_t>(p.off + off));
            size_t got = r > 0 ? static_cast<size_t>(r) : 0;
            // Bytes the file did not deliver become zero and, once inverted, 0xFF, the same as
            // erased flash.
            memset(buf.data() + got, 0, c - got);
            for (size_t i = 0; i < c; ++i) {
                buf[i] = static_cast<uint8_t>(~buf[i]);
            }
            if (fwrite(buf.data(), 1, c, stdout) != c) {
                Die("write stdout");
            }
            off += c;
            len -= c;
        }
        return 0;
    }
    if (strcmp(argv[3], "write") == 0 && argc == 7) {
        uint64_t off = strtoull(argv[5], nullptr, 0);
        std::string data;
        if (!ReadText(argv[6], &data)) {
            Die(std::string("read ") + argv[6]);
        }
        // The data goes straight into the image at this offset; the bad and locked flags are not
        // consulted and no block is skipped.
        if (off + data.size() > p.size) {
            DieMsg("image does not fit the partition");
        }
        for (char &c : data) {
            c = static_cast<char>(~c);
        }
        if (pwrite(fd, data.data(), data.size(), static_cast<off_t>(p.off + off)) != static_cast<ssize_t>(data.size())) {
            Die("write chip image");
        }
        return 0;
    }
    DieMsg("usage: update-device flash DIR read MTD [OFF LEN] | write MTD OFF FILE");
}

// Adds an "updater" line unless the description already has one, at its very start or after a
// newline. An "updater" in the middle of a line does not count.
void NoteUpdater(const std::string &board, const std::string &updater, std::string *conf)
{
    if (updater.empty() || conf->rfind("updater ", 0) == 0 || conf->find("\nupdater ") != std::string::npos) {
        return;
    }
    // A last line without a newline gets one first; otherwise "flash nand" would run together with
    // "updater" into one line.
    std::string line = (conf->empty() || conf->back() == '\n' ? "" : "\n") + std::string("updater ") + updater + "\n";
    AppendBelow(board, "board.conf", line);
    *conf += line;
}

// A log file that cannot be opened or written is passed over in silence, but a missing or linked
// log directory ends the launcher in ParentBelow.
void RecordBoot(const std::string &board, uint32_t boot, const std::string &what)
{
    AppendBelow(board, "log/boot.log", "boot " + std::to_string(boot) + ": " + what + "\n");
}

}  // namespace devsim
