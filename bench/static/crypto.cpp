// The board executable's choice of SHA-256 and AES code, timed on ARMv7
// (under user-mode emulation of a Cortex-A15): OpenSSL's own SHA-256
// routines against mbed TLS's on 256 KiB chunks, as the digest pass folds
// them; and the aes_decrypt applet's step (a key schedule and one block per
// 16 bytes, every block with a key of its own), OpenSSL's AES routines
// against mbed TLS's. Rounds interleaved; min and median.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/sha.h>

#include <mbedtls/aes.h>
#include <mbedtls/sha256.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

constexpr size_t CHUNK = 256 << 10;
constexpr int SHA_CHUNKS = 64;           // 16 MiB
constexpr int AES_BLOCKS = 256 << 10;    // 4 MiB
unsigned char g_sink[32];

double Seconds(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void ShaOpenssl(const std::vector<unsigned char> &buf)
{
    for (int i = 0; i < SHA_CHUNKS; i++) {
        SHA256_CTX c;
        SHA256_Init(&c);
        SHA256_Update(&c, buf.data(), buf.size());
        SHA256_Final(g_sink, &c);
    }
}

void ShaMbedtls(const std::vector<unsigned char> &buf)
{
    for (int i = 0; i < SHA_CHUNKS; i++) {
        mbedtls_sha256_ret(buf.data(), buf.size(), g_sink, 0);
    }
}

void AesMbedtls(unsigned char *key)
{
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    unsigned char block[16] = {};
    for (int i = 0; i < AES_BLOCKS; i++) {
        key[i & 31]++;
        mbedtls_aes_setkey_dec(&ctx, key, 256);
        mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_DECRYPT, block, block);
    }
    mbedtls_aes_free(&ctx);
    g_sink[0] ^= block[0];
}

void AesOpenssl(unsigned char *key)
{
    AES_KEY k;
    unsigned char block[16] = {};
    for (int i = 0; i < AES_BLOCKS; i++) {
        key[i & 31]++;
        AES_set_decrypt_key(key, 256, &k);
        AES_decrypt(block, block, &k);
    }
    g_sink[0] ^= block[0];
}

struct Stats {
    double min, median;
};

Stats Of(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2};
}

void Row(const char *what, const char *ours, const std::vector<double> &a, const char *peer,
         const std::vector<double> &b, int rounds)
{
    Stats sa = Of(a), sb = Of(b);
    std::printf("%s, %d rounds: %s min %.3f s median %.3f s | %s min %.3f s median %.3f s\n", what, rounds, ours,
                sa.min, sa.median, peer, sb.min, sb.median);
    std::printf("summary\t%s (%s)\t%.3f s\t%s %.3f s\t%.2f (min %.2f)\t-\t-\n", what, ours, sa.median, peer,
                sb.median, sa.median / sb.median, sa.min / sb.min);
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::vector<unsigned char> buf(CHUNK);
    for (size_t i = 0; i < buf.size(); i++) {
        buf[i] = static_cast<unsigned char>(i * 131 + 7);
    }
    unsigned char key[32] = {1, 2, 3};
    std::vector<double> shaOssl, shaMbed, aesMbed, aesOssl;
    for (int r = 0; r < rounds; r++) {
        if (r % 2 == 0) {
            shaOssl.push_back(Seconds([&] { ShaOpenssl(buf); }));
            shaMbed.push_back(Seconds([&] { ShaMbedtls(buf); }));
            aesMbed.push_back(Seconds([&] { AesMbedtls(key); }));
            aesOssl.push_back(Seconds([&] { AesOpenssl(key); }));
        } else {
            shaMbed.push_back(Seconds([&] { ShaMbedtls(buf); }));
            shaOssl.push_back(Seconds([&] { ShaOpenssl(buf); }));
            aesOssl.push_back(Seconds([&] { AesOpenssl(key); }));
            aesMbed.push_back(Seconds([&] { AesMbedtls(key); }));
        }
    }
    Row("SHA-256 of 16 MiB on ARMv7 (emulated)", "OpenSSL, ours", shaOssl, "mbed TLS", shaMbed, rounds);
    Row("AES-256 key schedule + block, 256 Ki blocks, ARMv7 (emulated)", "OpenSSL, ours", aesOssl, "mbed TLS", aesMbed,
        rounds);
    // The results stay observable, so that no loop is optimized away.
    std::printf("(check byte %02x)\n", g_sink[0]);
    return 0;
}
