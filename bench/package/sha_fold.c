/* The digest peer that does our pass's work: OpenSSL's SHA-256 of every
 * 256 KiB chunk of the file, folded into 32 bytes (byte i XOR= d[i] + addend),
 * on THREADS threads (default 1) sharing the chunks as our pass does, each
 * with a page-aligned buffer of its own.
 *   sha_fold FILE [THREADS] */
#include <fcntl.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { BLOCK = 262144, MAX_THREADS = 16, ADDEND = 0x5A };

struct reader {
    int fd;
    int index;
    int count;
    unsigned char fold[SHA256_DIGEST_LENGTH];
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
    for (off_t k = r->index;; k += r->count) {
        ssize_t n = pread(r->fd, buf, BLOCK, k * BLOCK);
        if (n < 0) {
            r->failed = 1;
        }
        if (n <= 0) {
            break;
        }
        unsigned char d[SHA256_DIGEST_LENGTH];
        SHA256(buf, (size_t)n, d);
        for (int i = 0; i < SHA256_DIGEST_LENGTH; i++) {
            r->fold[i] ^= (unsigned char)(d[i] + ADDEND);
        }
        if (n < BLOCK) {
            break;
        }
    }
    free(buf);
    return NULL;
}

int main(int argc, char **argv)
{
    int threads = argc == 3 ? atoi(argv[2]) : 1;
    int fd = argc == 2 || argc == 3 ? open(argv[1], O_RDONLY) : -1;
    if (fd < 0 || threads < 1 || threads > MAX_THREADS) {
        fprintf(stderr, "usage: sha_fold FILE [THREADS]\n");
        return 2;
    }
    static struct reader r[MAX_THREADS];
    pthread_t tid[MAX_THREADS];
    for (int i = 0; i < threads; i++) {
        r[i].fd = fd;
        r[i].index = i;
        r[i].count = threads;
        if (i > 0 && pthread_create(&tid[i], NULL, read_chunks, &r[i]) != 0) {
            return 1;
        }
    }
    read_chunks(&r[0]);
    unsigned char fold[SHA256_DIGEST_LENGTH];
    memset(fold, 0xA5, sizeof(fold));
    int failed = 0;
    for (int i = 0; i < threads; i++) {
        if (i > 0) {
            pthread_join(tid[i], NULL);
        }
        failed |= r[i].failed;
        for (int b = 0; b < SHA256_DIGEST_LENGTH; b++) {
            fold[b] ^= r[i].fold[b];
        }
    }
    if (failed) {
        perror(argv[1]);
        return 1;
    }
    for (int b = 0; b < SHA256_DIGEST_LENGTH; b++) {
        printf("%02x", fold[b]);
    }
    printf("\n");
    close(fd);
    return 0;
}
