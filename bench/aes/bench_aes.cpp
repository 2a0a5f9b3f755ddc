// Decryption throughput, each side a process of its own on the same file,
// restored before every run, rounds interleaved (alternating which side goes
// first), min and median, ours over the peer's:
//   block and sample mode (S 17) of the applet against a plain program doing
//     the same work with OpenSSL's AES (the format changes the key before
//     every block, so every block costs a key expansion there too), and
//     against `openssl enc -d -aes-256-ecb -nopad` over as many bytes with
//     one key (what the cipher costs without the format's key schedule);
//   the hand-off: a 64 MiB program in four parallel parts against one
//     applet run over the whole program.
//
//   bench_aes UPDATER SCRATCH                    the benchmark (inside the simulated device)
//   bench_aes peer FILE KEYFILE START LEN STRIDE the OpenSSL side, in place like the applet
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "crypt/aes_decrypt.h"
#include "flash/update_board.h"
#include "package/update_decrypt.h"

#include "../common/bench_spawn.h"
#include "../common/bench_stats.h"

namespace {

constexpr size_t RANGE = 64U << 20;
constexpr uint32_t OFFSET = 4096;
constexpr const char *IDENT = "KTBQV300R003B03V3.0.12build7";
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

void WriteWhole(const char *pszPath, const unsigned char *p, size_t n)
{
    UPDATE_Fd fd(::open(pszPath, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (!fd.Valid() || ::write(fd.Get(), p, n) != static_cast<ssize_t>(n)) {
        std::perror(pszPath);
        std::exit(1);
    }
}

void Restore() { WriteWhole(g_pszFile, g_plain.data(), g_plain.size()); }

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

// Alternating rounds of both sides, each on a freshly restored file. With
// bSameBytes both sides must leave the same bytes.
void Compare(const char *pszWhat, const char *pszPeer, const std::function<void()> &fnOurs,
             const std::function<void()> &fnPeer, bool bSameBytes, double dGoal)
{
    std::vector<double> ours;
    std::vector<double> peer;
    std::vector<unsigned char> outOurs;
    std::vector<unsigned char> outPeer;
    for (int i = 0; i < g_iRounds; i++) {
        for (int side = 0; side < 2; side++) {
            const bool bOurs = (side == 0) == (i % 2 == 0);
            Restore();
            (bOurs ? ours : peer).push_back(Seconds(bOurs ? fnOurs : fnPeer));
            if (i == 0 && bSameBytes) {
                (bOurs ? outOurs : outPeer) = Contents();
            }
        }
    }
    Stats o = Of(ours);
    Stats p = Of(peer);
    const double dRatio = o.dMedian / p.dMedian;
    const char *pszSame = !bSameBytes ? "" : outOurs == outPeer && outOurs != g_plain ? ", same bytes" : ", BYTES DIFFER";
    std::printf("  %-34s min %7.3f s median %7.3f s | %-44s min %7.3f s median %7.3f s | ours/peer min %.2f "
                "median %.2f (%d rounds%s)\n",
                pszWhat, o.dMin, o.dMedian, pszPeer, p.dMin, p.dMedian, o.dMin / p.dMin, dRatio, g_iRounds, pszSame);
    char szGoal[16] = "-";
    if (dGoal > 0) {
        std::snprintf(szGoal, sizeof(szGoal), "<= %.2f", dGoal);
    }
    std::printf("summary\t%s\t%.3f s\t%s %.3f s\t%.2f (min %.2f)\t%s\t%s\n", pszWhat, o.dMedian, pszPeer, p.dMedian,
                dRatio, o.dMin / p.dMin, szGoal,
                std::strcmp(pszSame, ", BYTES DIFFER") == 0 ? "BYTES DIFFER"
                : dGoal <= 0                                ? "-"
                : dRatio <= dGoal                           ? "met"
                                                            : "NOT met");
}

// The peer's cipher: OpenSSL's AES-256 decryption, a new key for every block
// (the context keeps the cipher; each new key is expanded again). Through EVP,
// OpenSSL's fastest way: its low-level AES_set_decrypt_key has no AES-NI and
// takes about twice as long per block.
struct PEER_AES_S {
    EVP_CIPHER_CTX *pCtx = EVP_CIPHER_CTX_new();
    EVP_CIPHER *pCipher = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
    unsigned char aucKey[AES_WORK_KEY_LEN];
    PEER_AES_S()
    {
        unsigned char aucRecord[AES_KEY_RECORD_LEN];
        AES_BuildKeyRecord(IDENT, aucRecord);
        AES_FoldKey(aucRecord, aucKey);
        if (pCtx == nullptr || pCipher == nullptr ||
            EVP_DecryptInit_ex2(pCtx, pCipher, nullptr, nullptr, nullptr) != 1 ||
            EVP_CIPHER_CTX_set_padding(pCtx, 0) != 1) {
            std::exit(1);
        }
    }
    ~PEER_AES_S()
    {
        EVP_CIPHER_CTX_free(pCtx);
        EVP_CIPHER_free(pCipher);
    }
    void Block(unsigned char *p)
    {
        AES_AdvanceKey(aucKey);
        int n = 0;
        if (EVP_DecryptInit_ex2(pCtx, nullptr, aucKey, nullptr, nullptr) != 1 ||
            EVP_DecryptUpdate(pCtx, p, &n, p, AES_BLOCK_LEN) != 1 || n != AES_BLOCK_LEN) {
            std::exit(1);
        }
    }
};

// The range read whole, every complete block or group decrypted in memory,
// the range written back: the plain way to do the applet's work.
int Peer(const char *pszFile, uint64_t ullStart, uint64_t ullLen, uint64_t ullStride)
{
    UPDATE_Fd fd(::open(pszFile, O_RDWR));
    const uint64_t ullSpan = ullLen + ullStride; // the last sample may lie past the range
    std::vector<unsigned char> buf(ullSpan);
    ssize_t got = fd.Valid() ? ::pread(fd.Get(), buf.data(), buf.size(), static_cast<off_t>(ullStart)) : -1;
    if (got < static_cast<ssize_t>(ullLen)) {
        return 1;
    }
    PEER_AES_S aes;
    if (ullStride == 0) {
        for (uint64_t v = 0; v + AES_BLOCK_LEN <= ullLen; v += AES_BLOCK_LEN) {
            aes.Block(buf.data() + v);
        }
    } else {
        uint64_t pos[AES_BLOCK_LEN];
        for (uint64_t v = 0; v < ullLen && AES_SampleGroup(ullStride, ullLen - v, pos) == AES_BLOCK_LEN;
             v += AES_BLOCK_LEN * ullStride) {
            unsigned char block[AES_BLOCK_LEN];
            for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
                block[k] = buf[v + pos[k]];
            }
            aes.Block(block);
            for (uint32_t k = 0; k < AES_BLOCK_LEN; k++) {
                buf[v + pos[k]] = block[k];
            }
        }
    }
    return ::pwrite(fd.Get(), buf.data(), static_cast<size_t>(got), static_cast<off_t>(ullStart)) == got ? 0 : 1;
}

std::vector<std::string> Applet(const char *pszUpdater, uint32_t ulStride)
{
    return {pszUpdater, "aes_decrypt", "-f", g_pszFile, "-s", std::to_string(OFFSET), "-L", std::to_string(RANGE),
            "-S", std::to_string(ulStride), "-K", g_keyFile, "-p", "128"};
}

std::vector<std::string> PeerArgs(const char *pszSelf, uint32_t ulStride)
{
    return {pszSelf, "peer", g_pszFile, g_keyFile, std::to_string(OFFSET), std::to_string(RANGE),
            std::to_string(ulStride)};
}

// openssl enc over ulBytes of the plain data, with one key.
std::vector<std::string> OpensslEnc(const std::string &in, size_t ulBytes)
{
    WriteWhole(in.c_str(), g_plain.data() + OFFSET, ulBytes);
    return {"openssl", "enc", "-d", "-aes-256-ecb", "-nopad", "-K",
            "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "-in", in, "-out", in + ".out"};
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

// Output of what is measured in this process goes to /dev/null.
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

} // namespace

int main(int argc, char **argv)
{
    if (argc == 7 && std::strcmp(argv[1], "peer") == 0) {
        return Peer(argv[2], std::strtoull(argv[4], nullptr, 10), std::strtoull(argv[5], nullptr, 10),
                    std::strtoull(argv[6], nullptr, 10));
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_aes UPDATER SCRATCH | bench_aes peer FILE KEYFILE START LEN STRIDE\n");
        return 2;
    }
    const char *pszUpdater = argv[1];
    const char *pszSelf = argv[0];
    g_pszFile = argv[2];
    g_keyFile = std::string(argv[2]) + ".key";
    g_iRounds = std::max(1, std::atoi(getenv("BENCH_ROUNDS") != nullptr ? getenv("BENCH_ROUNDS") : "5"));
    if (UPDATE_SelectBoardProfile(&g_pstBoardProfile) != 0 ||
        std::system((std::string("cp ") + pszUpdater + " /tmp/busybox").c_str()) != 0) {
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
    AES_BuildKeyRecord(IDENT, rec);
    {
        UPDATE_Fd key(::open(g_keyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        char acName[AES_KEY_NAME_LEN] = "program.img";
        if (AES_WriteKeyEntry(key.Get(), acName, rec) != 0) {
            return 1;
        }
    }
    std::printf("aes decryption benchmark, %zu MiB range, %d rounds per side, each side a process (one thread)\n",
                RANGE >> 20, g_iRounds);
    const std::string enc = std::string(g_pszFile) + ".enc";
    const size_t ulSampled = RANGE / AES_GROUP_LEN * AES_BLOCK_LEN;
    const auto run = [](std::vector<std::string> v) { return [v] { RunSide("bench_aes", v); }; };

    Compare("aes_decrypt block mode, 64 MiB", "OpenSSL AES, a key expansion per block", run(Applet(pszUpdater, 0)),
            run(PeerArgs(pszSelf, 0)), true, 1.3);
    Compare("aes_decrypt block mode, 64 MiB", "openssl enc -aes-256-ecb, one key, 64 MiB", run(Applet(pszUpdater, 0)),
            run(OpensslEnc(enc, RANGE)), false, 0);
    Compare("aes_decrypt sample mode (S 17), 64 MiB", "OpenSSL AES, a key expansion per group",
            run(Applet(pszUpdater, AES_HANDOFF_STRIDE)), run(PeerArgs(pszSelf, AES_HANDOFF_STRIDE)), true, 1.3);
    const std::string sampledPeer = "openssl enc -aes-256-ecb, one key, " + std::to_string(ulSampled >> 10) + " KiB";
    Compare("aes_decrypt sample mode (S 17), 64 MiB", sampledPeer.c_str(), run(Applet(pszUpdater, AES_HANDOFF_STRIDE)),
            run(OpensslEnc(enc, ulSampled)), false, 0);
    unlink(enc.c_str());
    unlink((enc + ".out").c_str());

    const std::string one = "/tmp/busybox aes_decrypt -f '" + std::string(g_pszFile) + "' -s " +
                            std::to_string(OFFSET) + " -L " + std::to_string(RANGE) + " -S 17 -K '" + g_keyFile +
                            "' -p 128 >/dev/null";
    Compare("hand-off, program in four parts", "one applet run over the program",
            [&] { Quiet([&] { UPDATE_DecryptBin(g_pszFile, 5, table.data(), IDENT); }); },
            [&] { UPDATE_System(one.c_str()); }, true, 0);
    unlink(g_pszFile);
    unlink(g_keyFile.c_str());
    return 0;
}
