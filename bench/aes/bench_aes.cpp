// Decryption throughput, each side beside its reference in the same run:
//   sample mode (S 17): the applet against one seek and one-byte read or
//     write per sample, the way the method reads when taken literally;
//   block mode: the applet against the in-memory floor (the same key
//     advances, key expansions and block decryptions on a buffer);
//   hand-off: a 64 MiB program in four parallel parts against one applet
//     run over the whole program.
// The file is put back before every round; rounds alternate between sides.
// Prints min and median seconds, and the ratios of both.
//
//   bench_aes UPDATER SCRATCH   (inside the simulated device)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <mbedtls/aes.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "crypt/aes_decrypt.h"
#include "flash/update_board.h"
#include "package/update_decrypt.h"

namespace {

constexpr size_t RANGE = 64U << 20;
constexpr uint32_t OFFSET = 4096;
const char *g_pszFile = nullptr;
std::string g_keyFile;
std::vector<unsigned char> g_plain;
int g_iRounds = 5;

double Seconds(const std::function<void()> &fn)
{
    auto t0 = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    return d.count();
}

void Restore()
{
    UPDATE_Fd fd(::open(g_pszFile, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.Valid() || ::write(fd.Get(), g_plain.data(), g_plain.size()) != static_cast<ssize_t>(g_plain.size())) {
        std::perror(g_pszFile);
        std::exit(1);
    }
}

std::vector<unsigned char> Contents()
{
    std::vector<unsigned char> v(g_plain.size());
    UPDATE_Fd fd(::open(g_pszFile, O_RDONLY));
    if (!fd.Valid() || ::read(fd.Get(), v.data(), v.size()) != static_cast<ssize_t>(v.size())) {
        std::perror(g_pszFile);
        std::exit(1);
    }
    return v;
}

struct Stat {
    double min;
    double median;
};

Stat Summary(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// Alternating rounds of both sides, each on a freshly restored file; the
// outputs of the two sides must be the same bytes.
void Compare(const char *pszWhat, const char *pszRef, const std::function<void()> &fnOurs,
             const std::function<void()> &fnRef, bool bSameBytes)
{
    std::vector<double> ours;
    std::vector<double> ref;
    std::vector<unsigned char> outOurs;
    std::vector<unsigned char> outRef;
    for (int i = 0; i < g_iRounds; i++) {
        Restore();
        ref.push_back(Seconds(fnRef));
        if (i == 0 && bSameBytes) {
            outRef = Contents();
        }
        Restore();
        ours.push_back(Seconds(fnOurs));
        if (i == 0 && bSameBytes) {
            outOurs = Contents();
        }
    }
    Stat o = Summary(ours);
    Stat r = Summary(ref);
    std::printf("  %-28s min %7.3f s  median %7.3f s\n", pszWhat, o.min, o.median);
    std::printf("  %-28s min %7.3f s  median %7.3f s\n", pszRef, r.min, r.median);
    std::printf("  %-28s min %7.2f    median %7.2f%s\n", "ratio (reference / ours)", r.min / o.min,
                r.median / o.median, bSameBytes ? (outOurs == outRef ? "   same bytes" : "   BYTES DIFFER") : "");
}

// Output of what is measured goes to /dev/null.
void Quiet(const std::function<void()> &fn)
{
    fflush(stdout);
    int saved = dup(1);
    UPDATE_Fd null(::open("/dev/null", O_WRONLY));
    dup2(null.Get(), 1);
    fn();
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
}

int Applet(uint64_t ullStart, uint64_t ullLen, uint32_t ulStride)
{
    std::vector<std::string> w = {"aes_decrypt", "-f", g_pszFile, "-s", std::to_string(ullStart),
                                  "-L", std::to_string(ullLen), "-S", std::to_string(ulStride),
                                  "-K", g_keyFile, "-p", "128"};
    std::vector<char *> argv;
    for (std::string &s : w) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    int rc = 0;
    Quiet([&] { rc = AES_DecryptMain(static_cast<int>(w.size()), argv.data()); });
    return rc;
}

void Step(unsigned char *pucKey, mbedtls_aes_context *pstCtx, unsigned char *pucBlock)
{
    AES_AdvanceKey(pucKey);
    mbedtls_aes_setkey_dec(pstCtx, pucKey, 256);
    mbedtls_aes_crypt_ecb(pstCtx, MBEDTLS_AES_DECRYPT, pucBlock, pucBlock);
}

void BaseKey(unsigned char *pucKey)
{
    unsigned char rec[AES_KEY_RECORD_LEN];
    AES_BuildKeyRecord("KTBQV300R003B03V3.0.12build7", rec);
    AES_FoldKey(rec, pucKey);
}

// One seek and a one-byte read per sample, then one seek and a one-byte
// write per sample.
void PerSample(uint64_t ullStart, uint64_t ullLen, uint64_t S)
{
    UPDATE_Fd fd(::open(g_pszFile, O_RDWR));
    unsigned char key[32];
    BaseKey(key);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    const uint64_t e = ullStart + ullLen;
    for (uint64_t v = ullStart; v < e && e - v > 15 * S; v += 16 * S) {
        uint64_t pos[16];
        AES_SampleGroup(S, e - v, pos);
        unsigned char block[16];
        for (int k = 0; k < 16; k++) {
            if (::lseek(fd.Get(), static_cast<off_t>(v + pos[k]), SEEK_SET) < 0 ||
                ::read(fd.Get(), &block[k], 1) != 1) {
                std::exit(1);
            }
        }
        Step(key, &ctx, block);
        for (int k = 0; k < 16; k++) {
            if (::lseek(fd.Get(), static_cast<off_t>(v + pos[k]), SEEK_SET) < 0 ||
                ::write(fd.Get(), &block[k], 1) != 1) {
                std::exit(1);
            }
        }
    }
    mbedtls_aes_free(&ctx);
}

void BlockFloor(std::vector<unsigned char> *pBuf)
{
    unsigned char key[32];
    BaseKey(key);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    for (size_t i = 0; i + 16 <= RANGE; i += 16) {
        Step(key, &ctx, pBuf->data() + OFFSET + i);
    }
    mbedtls_aes_free(&ctx);
}

// A package whose program (table position 4) is the 64 MiB range.
void WriteTable(std::vector<unsigned char> *pData, std::vector<UPDATE_FILE_STRUCT_S> *pTable)
{
    std::vector<UPDATE_FILE_STRUCT_S> &table = *pTable;
    table.assign(5, UPDATE_FILE_STRUCT_S{});
    std::strcpy(table[4].szFileName, "program.img");
    table[4].ulFileOffset = OFFSET;
    table[4].ulFileLength = RANGE;
    uint32_t n = 5;
    std::memcpy(pData->data() + 2048, &n, 4);
    std::memcpy(pData->data() + 2052, table.data(), table.size() * sizeof(table[0]));
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_aes UPDATER SCRATCH\n");
        return 2;
    }
    g_pszFile = argv[2];
    g_keyFile = std::string(argv[2]) + ".key";
    g_iRounds = std::max(1, std::atoi(getenv("BENCH_ROUNDS") != nullptr ? getenv("BENCH_ROUNDS") : "5"));
    if (UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0 ||
        std::system((std::string("cp ") + argv[1] + " /tmp/busybox").c_str()) != 0) {
        return 1;
    }
    g_plain.resize(OFFSET + RANGE + 64);
    std::mt19937 gen(1);
    for (auto &b : g_plain) {
        b = static_cast<unsigned char>(gen());
    }
    std::vector<UPDATE_FILE_STRUCT_S> table;
    WriteTable(&g_plain, &table);
    unsigned char rec[AES_KEY_RECORD_LEN];
    AES_BuildKeyRecord("KTBQV300R003B03V3.0.12build7", rec);
    {
        UPDATE_Fd key(::open(g_keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        char acName[AES_KEY_NAME_LEN] = "program.img";
        if (AES_WriteKeyEntry(key.Get(), acName, rec) != 0) {
            return 1;
        }
    }
    std::printf("aes decryption benchmark, %zu MiB range, %d rounds per side, %ld cores\n", RANGE >> 20, g_iRounds,
                sysconf(_SC_NPROCESSORS_ONLN));

    std::printf("sample mode, stride 17 (goal: reference at least 100 times slower)\n");
    Compare("applet", "per-sample seek and byte", [] { Applet(OFFSET, RANGE, 17); },
            [] { PerSample(OFFSET, RANGE, 17); }, true);

    std::printf("block mode (goal: applet within 1.3 times the floor, a ratio of 0.77 or more)\n");
    std::vector<unsigned char> buf = g_plain;
    Compare("applet", "in-memory floor", [] { Applet(OFFSET, RANGE, 0); }, [&] { BlockFloor(&buf); }, false);

    std::printf("hand-off, program in four parts (speed-up: one run / four parts)\n");
    const std::string one = "/tmp/busybox aes_decrypt -f '" + std::string(g_pszFile) + "' -s " +
                            std::to_string(OFFSET) + " -L " + std::to_string(RANGE) + " -S 17 -K '" + g_keyFile +
                            "' -p 128 >/dev/null";
    Compare("four parts (UPDATE_DecryptBin)", "one applet run",
            [&] { Quiet([&] { UPDATE_DecryptBin(g_pszFile, 5, table.data(), "KTBQV300R003B03V3.0.12build7"); }); },
            [&] { UPDATE_System(one.c_str()); }, true);
    unlink(g_pszFile);
    unlink(g_keyFile.c_str());
    return 0;
}
