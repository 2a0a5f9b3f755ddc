// Throughput of the package CRC and digest passes, each beside a peer doing
// the same work in the same run. Prints MB/s (10^6 bytes) and ratios.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <mbedtls/sha256.h>
#include <random>
#include <utility>
#include <string>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "base/update_raii.h"

namespace {

constexpr size_t PACKAGE_SIZE = 96U << 20;
constexpr int ROUNDS = 5;

double Seconds(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count();
}

// Best of a few rounds of each, in MB/s over nBytes. The rounds of the two
// alternate, so that load from elsewhere on the machine hits both alike.
std::pair<double, double> Rates(size_t nBytes, const std::function<void()> &fnOurs,
                                const std::function<void()> &fnPeer)
{
    double ours = 1e30;
    double peer = 1e30;
    for (int i = 0; i < ROUNDS; i++) {
        peer = std::min(peer, Seconds(fnPeer));
        ours = std::min(ours, Seconds(fnOurs));
    }
    return {static_cast<double>(nBytes) / ours / 1e6, static_cast<double>(nBytes) / peer / 1e6};
}

volatile uint32_t g_ulSink; // keeps the peers' results alive

void Line(const char *pszWhat, const char *pszPeer, std::pair<double, double> rates)
{
    auto [dRate, dPeer] = rates;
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
    auto zlibBuf = [&] { g_ulSink = static_cast<uint32_t>(crc32(0, pBody, static_cast<uInt>(body))); };
    // The same pass with zlib's routine: same reads, same buffer size.
    auto zlibPass = [&] {
        std::vector<unsigned char> block(UPDATE_STREAM_BLOCK);
        uLong crc = 0;
        ::lseek(fd.Get(), UPDATE_PACKAGE_HEAD_SIZE, SEEK_SET);
        for (ssize_t n; (n = ::read(fd.Get(), block.data(), block.size())) > 0;) {
            crc = crc32(crc, block.data(), static_cast<uInt>(n));
        }
        g_ulSink = static_cast<uint32_t>(crc);
    };
    auto crcPass = [&] {
        uint32_t crc = 0;
        UPDATE_CountFileCrc(fd.Get(), &crc);
        g_ulSink = crc;
    };
    std::printf("CRC-32/MPEG-2 (peer: zlib crc32, same bytes, same reads)\n");
    Line("CRC pass (file, UPDATE_CountFileCrc)", "zlib crc32 pass (file)", Rates(body, crcPass, zlibPass));
    Line("UPDATE_Crc32Mpeg2 (buffer)", "zlib crc32 (buffer)",
         Rates(body, [&] { g_ulSink = UPDATE_Crc32Mpeg2(pBody, body, 0xFFFFFFFFU); }, zlibBuf));
    Line("byte step (buffer)", "zlib crc32 (buffer)",
         Rates(body, [&] { g_ulSink = UPDATE_Crc32Mpeg2Bytewise(pBody, body, 0xFFFFFFFFU); }, zlibBuf));

    unsigned char aucRes[32];
    auto shaBuf = [&] {
        for (size_t off = 0; off < PACKAGE_SIZE; off += UPDATE_STREAM_BLOCK) {
            mbedtls_sha256_ret(data.data() + off, UPDATE_STREAM_BLOCK, aucRes, 0);
        }
    };
    auto digPass = [&] { UPDATE_CountSha256(fd.Get(), aucRes); };
    std::string cmd = std::string("sha256sum '") + pszPath + "' >/dev/null";
    auto sum = [&] { g_ulSink = static_cast<uint32_t>(std::system(cmd.c_str())); };
    std::printf("Folded SHA-256 digest (peers: sha256sum of the file, mbed TLS SHA-256 over the buffer)\n");
    Line("digest pass (file, UPDATE_CountSha256)", "sha256sum (file)", Rates(PACKAGE_SIZE, digPass, sum));
    Line("digest pass (file, UPDATE_CountSha256)", "mbed TLS SHA-256 (buffer)", Rates(PACKAGE_SIZE, digPass, shaBuf));
    return 0;
}
