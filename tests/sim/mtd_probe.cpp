// mtd_probe: pokes an MTD node the way flash tools do, one operation per
// run, and prints the outcome ("ok", values, or "error ENAME").
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "mtd_abi.h"

namespace {


// Takes a long so that the byte counts of pwrite, write and sendfile fit as well as the 0 or -1 of
// an ioctl. Every value from 0 up prints "ok", so a count is not shown. The error name is taken
// from errno as it stands at this call.
int Report(long r)
{
    if (r < 0) {
        printf("error %s\n", strerrorname_np(errno));
        return 1;
    }
    printf("ok\n");
    return 0;
}

// Base 0 lets the prefix choose: "0x800" and "2048" give the same value, and "010" is octal 8.
// Text without a number gives 0.
unsigned long Num(const char *s) { return strtoul(s, nullptr, 0); }

std::string Unhex(const char *h)
{
    std::string out;
    // Needs two digits per byte, so an odd last digit is dropped: "f0f" gives the single byte
    // 0xf0.
    for (size_t i = 0; h[i] != '\0' && h[i + 1] != '\0'; i += 2) {
        char b[3] = {h[i], h[i + 1], 0};
        out += static_cast<char>(strtoul(b, nullptr, 16));
    }
    return out;
}

// Ends the process on failure, so callers use the descriptor without a check. The line printed has
// the same form as Report's.
int Open(const char *dev)
{
    int fd = open(dev, O_RDWR);
    if (fd < 0) {
        printf("error %s\n", strerrorname_np(errno));
        exit(1);
    }
    return fd;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: mtd_probe OP DEV [ARGS]\n");
        return 2;
    }
    std::string op = argv[1];
    const char *dev = argv[2];
    // This and the next three operations come before the shared Open below, as they must not open
    // the node that way first.
    if (op == "rawopen") {
        return Report(syscall(SYS_openat, AT_FDCWD, dev, O_RDWR));
    }
    if (op == "stat") {
        struct stat st {};
        if (stat(dev, &st) != 0) {
            return Report(-1);
        }
        printf("%s %u:%u\n", S_ISCHR(st.st_mode) ? "char" : "other", major(st.st_rdev), minor(st.st_rdev));
        return 0;
    }
    if (op == "hal") {
        int fd = Open("/dev/hal_misc");
        struct {
            int32_t type;
            char name[36];
            char dev[64];
        } rec {};
        rec.type = 3;
        // Here the second argument is a name to look up, not a path. It is cut to 35 characters
        // plus the terminator, and the ioctl's answer is read from rec.dev.
        snprintf(rec.name, sizeof(rec.name), "%s", dev);
        if (ioctl(fd, 0x40D02, &rec) != 0) {
            return Report(-1);
        }
        printf("%s\n", rec.dev);
        return 0;
    }
    if (op == "fwrite" && argc == 5) {
        FILE *f = fopen(dev, "r+");
        if (f == nullptr || fseek(f, static_cast<long>(Num(argv[3])), SEEK_SET) != 0) {
            return Report(-1);
        }
        std::string data = Unhex(argv[4]);
        size_t n = fwrite(data.data(), 1, data.size(), f);
        // fwrite may only fill the stream's buffer and still return the full count. A refusal by
        // the device then shows up in fflush, so both results decide the outcome.
        int flushed = fflush(f);
        fclose(f);
        return Report(n == data.size() && flushed == 0 ? 0 : -1);
    }
    // A known operation with the wrong number of arguments also gets this far: the node is opened,
    // no branch matches, and the run ends with "unknown operation" and status 2.
    int fd = Open(dev);
    if (op == "info") {
        sim::MtdInfoUser i {};
        if (ioctl(fd, 0x80204D01, &i) != 0) {
            return Report(-1);
        }
        printf("type=%u flags=0x%x size=0x%x erasesize=0x%x writesize=0x%x oobsize=%u\n", i.type, i.flags, i.size,
               i.erasesize, i.writesize, i.oobsize);
        return 0;
    }
    if ((op == "erase" || op == "lock" || op == "unlock" || op == "islocked") && argc == 5) {
        sim::EraseInfoUser e {static_cast<uint32_t>(Num(argv[3])), static_cast<uint32_t>(Num(argv[4]))};
        unsigned long req = op == "erase" ? 0x40084D02 : op == "lock" ? 0x40084D05 : op == "unlock" ? 0x40084D06 : 0x80084D17;
        int r = ioctl(fd, req, &e);
        // The answer is the ioctl's return value, so it is printed as a number; Report would turn
        // both 0 and 1 into "ok".
        if (op == "islocked" && r >= 0) {
            printf("%d\n", r);
            return 0;
        }
        return Report(r);
    }
    if ((op == "bad" || op == "markbad") && argc == 4) {
        int64_t off = static_cast<int64_t>(Num(argv[3]));
        int r = ioctl(fd, op == "bad" ? 0x40084D0B : 0x40084D0C, &off);
        if (op == "bad" && r >= 0) {
            printf("%d\n", r);
            return 0;
        }
        return Report(r);
    }
    if (op == "write" && argc == 5) {
        std::string data = Unhex(argv[4]);
        return Report(pwrite(fd, data.data(), data.size(), static_cast<off_t>(Num(argv[3]))));
    }
    if (op == "fill" && argc == 6) {
        std::string data(Num(argv[4]), static_cast<char>(Num(argv[5])));
        // Seeks and then writes at the file position, where "write" passes its offset to pwrite. A
        // refused seek is reported before any data is sent.
        if (lseek(fd, static_cast<off_t>(Num(argv[3])), SEEK_SET) < 0) {
            return Report(-1);
        }
        return Report(write(fd, data.data(), data.size()));
    }
    if (op == "read" && argc == 5) {
        std::string data(Num(argv[4]), '\0');
        ssize_t n = pread(fd, data.data(), data.size(), static_cast<off_t>(Num(argv[3])));
        if (n < 0) {
            return Report(-1);
        }
        // Prints only the bytes that were read. At the end of the device that is an empty line, so
        // the output is still one line.
        for (ssize_t i = 0; i < n; ++i) {
            printf("%02x", static_cast<unsigned char>(data[static_cast<size_t>(i)]));
        }
        printf("\n");
        return 0;
    }
    if (op == "seek" && argc == 4) {
        off_t r = lseek(fd, static_cast<off_t>(Num(argv[3])), SEEK_SET);
        if (r >= 0) {
            printf("%lld\n", static_cast<long long>(r));
            return 0;
        }
        return Report(-1);
    }
    if ((op == "sendfile" || op == "copy") && argc == 4) {
        int in = open(argv[3], O_RDONLY);
        // The two calls take their descriptors in opposite order, but both copy from the file into
        // the node. The null offsets make them use and advance the file positions.
        long r = op == "sendfile" ? sendfile(fd, in, nullptr, 4096) : copy_file_range(in, nullptr, fd, nullptr, 4096, 0);
        return Report(r);
    }
    fprintf(stderr, "mtd_probe: unknown operation %s\n", op.c_str());
    return 2;
}
