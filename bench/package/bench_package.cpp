// The package CRC and digest passes over a 96 MiB package, each beside its
// strongest peers: `cksum` (the same polynomial, one thread) and zlib's crc32
// on as many threads as our pass uses; `openssl dgst -sha256` (one thread)
// and a plain program doing our pass's work with OpenSSL's SHA-256 on as many
// threads. Every side is a process of its own reading the same file from the
// page cache with page-aligned buffers; rounds interleave the sides
// (alternating which goes first) and report min and median.
//   bench_package DIR          the benchmark (DIR holds the scratch package)
//   bench_package crc FILE     our CRC pass alone
//   bench_package digest FILE  our digest pass alone, as the signature check runs it
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sched.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/update_raii.h"
#include "package/update_integrity.h"
#include "package/update_package.h"

#include "../common/bench_spawn.h"
#include "../common/bench_stats.h"

namespace {

constexpr size_t PACKAGE_SIZE = 96U << 20;

int OurPass(const std::string &what, const char *pszFile)
{
    if (what == "crc") {
        uint32_t ulCrc = 0;
        UPDATE_Fd fd(::open(pszFile, O_RDONLY | O_CLOEXEC));
        return fd.Valid() && UPDATE_CountFileCrc(fd.Get(), &ulCrc) == 0 ? 0 : 1;
    }
    // A digest that cannot match: the whole check runs and answers -1.
    unsigned char aucDigSig[UPDATE_DIGSIG_LEN] = {};
    return UPDATE_CheckDigSig(pszFile, aucDigSig) == -1 ? 0 : 1;
}

// Wall time of one run of argv, in milliseconds; exits when it fails.
double Millis(const std::vector<std::string> &argv)
{
    auto t0 = std::chrono::steady_clock::now();
    RunSide("bench_package", argv);
    std::chrono::duration<double, std::milli> d = std::chrono::steady_clock::now() - t0;
    return d.count();
}

// Our time over the peer's: at most dGoal is met (judged on the medians).
void Compare(const char *pszWhat, const std::vector<std::string> &ours, const char *pszPeer,
             const std::vector<std::string> &peer, int iRounds, double dGoal)
{
    std::vector<double> a;
    std::vector<double> b;
    Millis(ours); // warm both up: the file and the programs in the page cache
    Millis(peer);
    for (int i = 0; i < iRounds; i++) {
        if (i % 2 == 0) {
            a.push_back(Millis(ours));
            b.push_back(Millis(peer));
        } else {
            b.push_back(Millis(peer));
            a.push_back(Millis(ours));
        }
    }
    Stats s = Of(a);
    Stats p = Of(b);
    double dRatio = s.dMedian / p.dMedian;
    // A row without a goal (dGoal 0) is shown beside the one that has it.
    char szGoal[32] = "-";
    if (dGoal > 0) {
        std::snprintf(szGoal, sizeof(szGoal), "<= %.2f", dGoal);
    }
    std::printf("  %-26s min %7.1f ms  median %7.1f ms | %-30s min %7.1f ms  median %7.1f ms | "
                "ours/peer min %.2f median %.2f (goal %s, %d rounds)\n",
                pszWhat, s.dMin, s.dMedian, pszPeer, p.dMin, p.dMedian, s.dMin / p.dMin, dRatio, szGoal, iRounds);
    std::printf("summary\t%s\t%.1f ms\t%s %.1f ms\t%.2f (min %.2f)\t%s\t%s\n", pszWhat, s.dMedian, pszPeer,
                p.dMedian, dRatio, s.dMin / p.dMin, szGoal, dGoal <= 0 ? "-" : dRatio <= dGoal ? "met" : "NOT met");
}

// The first CPU of the process's set: the equal-thread rows pin both sides there.
std::string FirstCpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        for (int c = 0; c < CPU_SETSIZE; c++) {
            if (CPU_ISSET(c, &set)) {
                return std::to_string(c);
            }
        }
    }
    return "0";
}

std::vector<std::string> OnOneCpu(std::vector<std::string> argv)
{
    argv.insert(argv.begin(), {"taskset", "-c", FirstCpu()});
    return argv;
}

int WritePackage(const std::string &path)
{
    std::vector<unsigned char> data(PACKAGE_SIZE);
    std::mt19937 gen(1);
    for (auto &b : data) {
        b = static_cast<unsigned char>(gen());
    }
    UPDATE_Fd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out.Valid() || ::write(out.Get(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        std::perror(path.c_str());
        return 1;
    }
    return 0;
}

// The readers our passes start: one per CPU the process may run on, at most
// four (the file has chunks enough for all of them).
int PassThreads()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    int n = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp(n, 1, 4);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3) {
        return OurPass(argv[1], argv[2]);
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_package DIR | bench_package crc|digest FILE\n");
        return 2;
    }
    const std::string self = argv[0];
    const std::string file = std::string(argv[1]) + "/Program.bin";
    const std::string dir = self.substr(0, self.rfind('/') + 1);
    const std::string zlibCrc = dir + "bench_zlib_crc";
    const std::string shaFold = dir + "bench_sha_fold";
    if (WritePackage(file) != 0) {
        return 1;
    }
    const char *pszRounds = std::getenv("BENCH_ROUNDS");
    int iRounds = pszRounds != nullptr ? std::max(1, std::atoi(pszRounds)) : 11;
    const int n = PassThreads();
    const std::string threads = std::to_string(n);
    std::printf("package passes over %zu MiB (file in the page cache), each side a process; our passes on %d "
                "thread(s)\n", PACKAGE_SIZE >> 20, n);
    const std::string crc = "CRC pass, " + threads + " thr";
    const std::string digest = "digest pass, " + threads + " thr";
    // cksum is what a user would run instead: the goal is against it.
    Compare(crc.c_str(), {self, "crc", file}, "cksum, 1 thr", {"cksum", file}, iRounds, 1.0);
    Compare(crc.c_str(), {self, "crc", file}, ("zlib crc32, " + threads + " thr").c_str(), {zlibCrc, file, threads},
            iRounds, 0);
    Compare(digest.c_str(), {self, "digest", file}, "openssl dgst -sha256, 1 thr",
            {"openssl", "dgst", "-sha256", file}, iRounds, 1.0);
    Compare(digest.c_str(), {self, "digest", file}, ("OpenSSL SHA-256 fold, " + threads + " thr").c_str(),
            {shaFold, file, threads}, iRounds, 1.0);
    // Equal threads: both sides on the same one CPU.
    Compare("CRC pass, 1 CPU each side", OnOneCpu({self, "crc", file}), "cksum, 1 CPU", OnOneCpu({"cksum", file}),
            iRounds, 0);
    Compare("digest pass, 1 CPU each side", OnOneCpu({self, "digest", file}), "openssl dgst -sha256, 1 CPU",
            OnOneCpu({"openssl", "dgst", "-sha256", file}), iRounds, 0);
    return 0;
}
