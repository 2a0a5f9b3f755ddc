// Throughput of the package CRC and digest passes, each beside a peer doing
// the same work in the same run. Prints MB/s (10^6 bytes) and ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mbedtls/sha256.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "update/update_raii.h"

namespace {

constexpr size_t PACKAGE_SIZE = 96U << 20;
constexpr int ROUNDS = 3;

// Best of a few rounds, in MB/s over nBytes.
double Rate(size_t nBytes, const std::function<void()> &fn)
{
    double best = 1e30;
    for (int i = 0; i < ROUNDS; i++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
        best = std::min(best, d.count());
    }
    return static_cast<double>(nBytes) / best / 1e6;
}

volatile uint32_t g_ulSink; // keeps the peers' results alive

void Line(const char *pszWhat, double dRate, const char *pszPeer, double dPeer)
{
    std::printf("  %-34s %8.1f MB/s   %-30s %8.1f MB/s   ratio %.2f\n", pszWhat, dRate, pszPeer, dPeer,
                dRate / dPeer);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_package SCRATCH_FILE\n");
        return 2;
    }
    const char *pszPath = argv[1];
    std::vector<unsigned char> data(PACKAGE_SIZE);
    std::mt19937 gen(1);
    for (auto &b : data) {
        b = static_cast<unsigned char>(gen());
    }
    UPDATE_Fd out(::open(pszPath, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!out.Valid() || ::write(out.Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::perror(pszPath);
        return 1;
    }
    out.Reset();
    UPDATE_Fd fd(::open(pszPath, O_RDONLY));
    std::printf("package pass benchmark, %zu MiB (file in the page cache)\n", PACKAGE_SIZE >> 20);

    const size_t body = PACKAGE_SIZE - UPDATE_PACKAGE_HEAD_SIZE;
    const unsigned char *pBody = data.data() + UPDATE_PACKAGE_HEAD_SIZE;
    double zlibRate = Rate(body, [&] { g_ulSink = static_cast<uint32_t>(crc32(0, pBody, static_cast<uInt>(body))); });
    double crcBuf = Rate(body, [&] { g_ulSink = UPDATE_Crc32Mpeg2(pBody, body, 0xFFFFFFFFU); });
    double crcByte = Rate(body, [&] { g_ulSink = UPDATE_Crc32Mpeg2Bytewise(pBody, body, 0xFFFFFFFFU); });
    double crcPass = Rate(body, [&] {
        uint32_t crc = 0;
        UPDATE_CountFileCrc(fd.Get(), &crc);
        g_ulSink = crc;
    });
    // The same pass with zlib's routine: same reads, same buffer size.
    std::vector<unsigned char> block(UPDATE_STREAM_BLOCK);
    double zlibPass = Rate(body, [&] {
        uLong crc = 0;
        ::lseek(fd.Get(), UPDATE_PACKAGE_HEAD_SIZE, SEEK_SET);
        for (ssize_t n; (n = ::read(fd.Get(), block.data(), block.size())) > 0;) {
            crc = crc32(crc, block.data(), static_cast<uInt>(n));
        }
        g_ulSink = static_cast<uint32_t>(crc);
    });
    std::printf("CRC-32/MPEG-2 (peer: zlib crc32, same bytes, same reads)\n");
    Line("CRC pass (file, UPDATE_CountFileCrc)", crcPass, "zlib crc32 pass (file)", zlibPass);
    Line("UPDATE_Crc32Mpeg2 (buffer)", crcBuf, "zlib crc32 (buffer)", zlibRate);
    Line("byte step (buffer)", crcByte, "zlib crc32 (buffer)", zlibRate);

    unsigned char aucRes[32];
    double shaBuf = Rate(PACKAGE_SIZE, [&] {
        for (size_t off = 0; off < PACKAGE_SIZE; off += UPDATE_STREAM_BLOCK) {
            mbedtls_sha256_ret(data.data() + off, UPDATE_STREAM_BLOCK, aucRes, 0);
        }
    });
    double digPass = Rate(PACKAGE_SIZE, [&] { UPDATE_CountSha256(fd.Get(), aucRes); });
    std::string cmd = std::string("sha256sum '") + pszPath + "' >/dev/null";
    double sumRate = Rate(PACKAGE_SIZE, [&] { g_ulSink = static_cast<uint32_t>(std::system(cmd.c_str())); });
    std::printf("Folded SHA-256 digest (peers: sha256sum of the file, mbed TLS SHA-256 over the buffer)\n");
    Line("digest pass (file, UPDATE_CountSha256)", digPass, "sha256sum (file)", sumRate);
    Line("digest pass (file, UPDATE_CountSha256)", digPass, "mbed TLS SHA-256 (buffer)", shaBuf);
    return 0;
}
