/* The CRC peer: zlib's crc32 over a package from offset 4096 to the end,
 * read with a page-aligned 256 KiB buffer of its own. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

int main(int argc, char **argv)
{
    enum { BLOCK = 262144 };
    void *buf = NULL;
    if (argc != 2 || posix_memalign(&buf, 4096, BLOCK) != 0) {
        fprintf(stderr, "usage: zlib_crc FILE\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY);
    if (fd < 0 || lseek(fd, 4096, SEEK_SET) != 4096) {
        perror(argv[1]);
        return 1;
    }
    uLong crc = crc32(0, Z_NULL, 0);
    ssize_t n;
    while ((n = read(fd, buf, BLOCK)) > 0) {
        crc = crc32(crc, buf, (uInt)n);
    }
    if (n < 0) {
        perror(argv[1]);
        return 1;
    }
    printf("%08lx\n", crc);
    free(buf);
    close(fd);
    return 0;
}
