/* dns_answer NAME ADDR: a name server for one name on the board's
 * 127.0.0.1:53, for the scenarios (the board's busybox has none and its
 * network reaches no other). A queries for NAME get ADDR, other queries of
 * NAME an empty answer, other names NXDOMAIN. Prints each question it
 * answers: "TYPE NAME". Runs until killed. */
#include <arpa/inet.h>
#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

/* The question's name as dotted text; its length in the packet, 0 if bad. */
static size_t read_name(const unsigned char *p, size_t len, char *out, size_t size)
{
    size_t i = 0, o = 0;
    while (i < len && p[i] != 0) {
        size_t n = p[i++];
        if (n > 63 || i + n > len || o + n + 2 > size) {
            return 0;
        }
        if (o != 0) {
            out[o++] = '.';
        }
        memcpy(out + o, p + i, n);
        o += n;
        i += n;
    }
    out[o] = '\0';
    return i < len ? i + 1 : 0;
}

int main(int argc, char **argv)
{
    struct in_addr addr;
    if (argc != 3 || inet_pton(AF_INET, argv[2], &addr) != 1) {
        fprintf(stderr, "usage: dns_answer NAME ADDR\n");
        return 2;
    }
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(53)};
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || bind(s, (struct sockaddr *)&sa, sizeof(sa)) != 0) {
        perror("dns_answer: bind");
        return 1;
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    for (;;) {
        unsigned char q[512], r[512];
        struct sockaddr_in from;
        socklen_t flen = sizeof(from);
        ssize_t n = recvfrom(s, q, sizeof(q), 0, (struct sockaddr *)&from, &flen);
        char name[256];
        size_t nlen = n > 12 ? read_name(q + 12, (size_t)n - 12, name, sizeof(name)) : 0;
        if (nlen == 0 || 12 + nlen + 4 > (size_t)n) {
            continue;
        }
        size_t qend = 12 + nlen + 4;
        unsigned type = (unsigned)q[12 + nlen] << 8 | q[12 + nlen + 1];
        int ours = strcasecmp(name, argv[1]) == 0;
        int answer = ours && type == 1;
        memcpy(r, q, qend);
        r[2] = 0x84 | (q[2] & 0x01); /* response, authoritative, RD as asked */
        r[3] = ours ? 0x00 : 0x03;
        r[6] = 0, r[7] = (unsigned char)answer; /* answers */
        r[8] = r[9] = r[10] = r[11] = 0;
        size_t rlen = qend;
        if (answer) {
            const unsigned char rr[] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            memcpy(r + rlen, rr, sizeof(rr));
            rlen += sizeof(rr);
            memcpy(r + rlen, &addr, 4);
            rlen += 4;
        }
        sendto(s, r, rlen, 0, (struct sockaddr *)&from, flen);
        printf("%u %s\n", type, name);
    }
}
