/* The CRC peer: zlib's crc32 over a package from offset 4096 to the end, on
 * THREADS threads (default 1) as our pass shares it out: 256 KiB chunks, chunk
 * k read by thread k mod THREADS into a page-aligned buffer of its own, the
 * chunk CRCs joined in file order with crc32_combine.
 *   zlib_crc FILE [THREADS] */
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

enum { BLOCK = 262144, START = 4096, MAX_THREADS = 16 };

struct reader {
    int fd;
    int index;
    int count;
    size_t chunks;
    uLong *crcs;
    int failed;
};

static void *read_chunks(void *arg)
{
    struct reader *r = arg;
    void *buf = NULL;
    if (posix_memalign(&buf, 4096, BLOCK) != 0) {
        r->failed = 1;
        return NULL;
    }
    for (size_t k = (size_t)r->index; k < r->chunks; k += (size_t)r->count) {
        ssize_t n = pread(r->fd, buf, BLOCK, START + (off_t)k * BLOCK);
        if (n < 0) {
            r->failed = 1;
            break;
        }
        r->crcs[k] = crc32(crc32(0, Z_NULL, 0), buf, (uInt)n);
    }
    free(buf);
    return NULL;
}

int main(int argc, char **argv)
{
    int threads = argc == 3 ? atoi(argv[2]) : 1;
    struct stat st;
    int fd = argc == 2 || argc == 3 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0 || fstat(fd, &st) != 0 || threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "usage: zlib_crc FILE [THREADS]\n");
        return 2;
    }
    size_t chunks = st.st_size > START ? (size_t)(st.st_size - START + BLOCK - 1) / BLOCK : 0;
    uLong *crcs = calloc(chunks + 1, sizeof(*crcs));
    struct reader r[MAX_THREADS];
    pthread_t tid[MAX_THREADS];
    for (int i = 0; i < threads; i++) {
        r[i] = (struct reader){fd, i, threads, chunks, crcs, 0};
        if (i > 0 && pthread_create(&tid[i], NULL, read_chunks, &r[i]) != 0) {
            return 1;
        }
    }
    read_chunks(&r[0]);
    int failed = r[0].failed;
    for (int i = 1; i < threads; i++) {
        pthread_join(tid[i], NULL);
        failed |= r[i].failed;
    }
    if (failed) {
        perror(argv[1]);
        return 1;
    }
    uLong crc = crc32(0, Z_NULL, 0);
    for (size_t k = 0; k < chunks; k++) {
        off_t len = k + 1 < chunks ? BLOCK : st.st_size - START - (off_t)k * BLOCK;
        crc = crc32_combine(crc, crcs[k], len);
    }
    printf("%08lx\n", crc);
    free(crcs);
    close(fd);
    return 0;
}
