/* The floor of the work a flash writer does: one erase of the span the data
 * covers (with -E of the whole partition), one write and one read-back in
 * chunks of CHUNK bytes (1 MiB unless given), compared in memory; with -s on
 * an O_SYNC descriptor, as flashcp's. The data is the image file, or LEN bytes
 * of it from OFF; on NAND its last page is filled up with 0xFF. With -w it only
 * writes (the span erased before, nothing read back); with -n it erases and
 * writes, and reads nothing back (what a partition writer that does not
 * verify does).
 *   flash_floor [-s] [-E|-w] [-n] [-c CHUNK] [-g OFF -l LEN] IMAGE /dev/mtdN */
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>


static int fail(const char *what)
{
    perror(what);
    return 1;
}

int main(int argc, char **argv)
{
    size_t chunk = 1 << 20;
    off_t from = 0;
    long len = -1;
    int flags = O_RDWR;
    int whole = 0;
    int write_only = 0;
    int no_back = 0;
    int opt;
    while ((opt = getopt(argc, argv, "sEwnc:g:l:")) != -1) {
        if (opt == 's') {
            flags |= O_SYNC;
        } else if (opt == 'E') {
            whole = 1;
        } else if (opt == 'w') {
            write_only = 1;
        } else if (opt == 'n') {
            no_back = 1;
        } else if (opt == 'g') {
            from = atol(optarg);
        } else if (opt == 'l') {
            len = atol(optarg);
        } else if (opt == 'c' && atol(optarg) > 0) {
            chunk = (size_t)atol(optarg);
        } else {
            optind = argc + 1;
            break;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "usage: flash_floor [-s] [-E|-w] [-n] [-c CHUNK] [-g OFF -l LEN] IMAGE /dev/mtdN\n");
        return 2;
    }
    argv += optind - 1;
    int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        return fail(argv[1]);
    }
    int fd = open(argv[2], flags);
    struct mtd_info_user info;
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        return fail(argv[2]);
    }
    size_t data = len >= 0 ? (size_t)len : (size_t)(st.st_size - from);
    size_t page = info.type == MTD_NANDFLASH && info.writesize > 0 ? info.writesize : 1;
    size_t size = (data + page - 1) / page * page;
    unsigned char *img = malloc(size + 1);
    unsigned char *back = malloc(chunk);
    if (img == NULL || back == NULL || pread(in, img, data, from) != (ssize_t)data) {
        return fail(argv[1]);
    }
    memset(img + data, 0xFF, size - data);
    uint32_t span = whole ? info.size : (uint32_t)((size + info.erasesize - 1) / info.erasesize * info.erasesize);
    struct erase_info_user erase = {0, span};
    if (!write_only && ioctl(fd, MEMERASE, &erase) != 0) {
        return fail("erase");
    }
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        if (write(fd, img + off, n) != (ssize_t)n) {
            return fail("write");
        }
    }
    if (write_only || no_back) {
        return 0;
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        return fail("lseek");
    }
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        if (read(fd, back, n) != (ssize_t)n || memcmp(back, img + off, n) != 0) {
            fprintf(stderr, "flash_floor: read-back differs at 0x%zx\n", off);
            return 1;
        }
    }
    close(fd);
    close(in);
    free(back);
    free(img);
    return 0;
}
