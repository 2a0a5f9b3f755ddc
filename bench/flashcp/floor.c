/* The floor of the work flashcp does: one erase of the span the image
 * covers, one write and one read-back in chunks of CHUNK bytes (1 MiB unless
 * given), compared in memory; with -s on an O_SYNC descriptor, as flashcp's.
 *   flash_floor [-s] [-c CHUNK] IMAGE /dev/mtdN */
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
    int flags = O_RDWR;
    int opt;
    while ((opt = getopt(argc, argv, "sc:")) != -1) {
        if (opt == 's') {
            flags |= O_SYNC;
        } else if (opt == 'c' && atol(optarg) > 0) {
            chunk = (size_t)atol(optarg);
        } else {
            optind = argc + 1;
            break;
        }
    }
    if (argc - optind != 2) {
        fprintf(stderr, "usage: flash_floor [-s] [-c CHUNK] IMAGE /dev/mtdN\n");
        return 2;
    }
    argv += optind - 1;
    int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0) {
        return fail(argv[1]);
    }
    size_t size = (size_t)st.st_size;
    unsigned char *img = malloc(size + 1);
    unsigned char *back = malloc(chunk);
    if (img == NULL || back == NULL || read(in, img, size) != (ssize_t)size) {
        return fail(argv[1]);
    }
    int fd = open(argv[2], flags);
    struct mtd_info_user info;
    if (fd < 0 || ioctl(fd, MEMGETINFO, &info) != 0 || info.erasesize == 0) {
        return fail(argv[2]);
    }
    struct erase_info_user erase = {0, (uint32_t)((size + info.erasesize - 1) / info.erasesize * info.erasesize)};
    if (ioctl(fd, MEMERASE, &erase) != 0) {
        return fail("erase");
    }
    for (size_t off = 0; off < size; off += chunk) {
        size_t n = size - off < chunk ? size - off : chunk;
        if (write(fd, img + off, n) != (ssize_t)n) {
            return fail("write");
        }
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
