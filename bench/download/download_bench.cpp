// HTTP download of a package from the device's nginx: the updater's download
// against the curl tool, the same download with its 1 ms pause per chunk
// removed (a benchmark-only preload) against curl, and the pause's share.
// Every side is a process of its own; rounds interleave them.
//   download_bench URL          the benchmark
//   download_bench fetch URL    one download by the updater
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "acquire/update_download.h"
#include "package/update_package.h"

#include "../common/bench_stats.h"

// Starts itself again with "fetch" for the updater's side and spawns curl for the other, so that
// Run can time both alike as child processes. The rounds fill three vectors, which Of reduces to
// minimum and median and Line prints as ratios to curl. The preloaded side leaves its count of
// skipped pauses in PAUSES_FILE, so main reads that file only after the rounds and multiplies the
// count by what PauseSeconds measures.
extern char **environ;

namespace {

const char *const PAUSES_FILE = "/tmp/bench-pauses";
const char *const CURL_FILE = "/tmp/bench-curl.bin";

double Seconds(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Wall time of one run of argv with extra environment words; exits on failure.
double Run(const std::vector<std::string> &argv, const std::vector<std::string> &env)
{
    // The pointers borrow the strings of argv and env, which outlive the spawn.
    std::vector<char *> args;
    for (const std::string &a : argv) {
        args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    // Extra words go ahead of the inherited ones, so a lookup from the front finds them first.
    std::vector<char *> envp;
    for (const std::string &e : env) {
        envp.push_back(const_cast<char *>(e.c_str()));
    }
    for (char **e = environ; *e != nullptr; e++) {
        envp.push_back(*e);
    }
    envp.push_back(nullptr);
    ::unlink(UPDATE_TMP_BIN_FILE);
    ::unlink(CURL_FILE);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts once the outputs of earlier runs are gone and the file actions are built;
    // it covers process start, download and exit.
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    // waitpid runs only after a successful spawn; a failed run ends the benchmark instead of
    // entering the samples.
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0 ||
        waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "download_bench: %s failed\n", argv[0].c_str());
        std::exit(1);
    }
    double s = Seconds(t0);
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// What one usleep(1000) really takes here.
double PauseSeconds()
{
    // One sleep overshoots by a varying amount, so the mean of 200 is taken: 0.212 s in total
    // gives 1.06 ms.
    constexpr int N = 200;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < N; i++) {
        ::usleep(1000);
    }
    return Seconds(t0) / N;
}

// A ratio above 1 means slower than curl: medians of 3 s and 2 s print 1.50.
void Line(const char *pszWhat, Stats s, Stats p, int iRounds)
{
    std::printf("  %-34s min %6.2f s  median %6.2f s | curl min %6.2f s  median %6.2f s | "
                "ours/curl min %.2f median %.2f (%d rounds)\n",
                pszWhat, s.dMin, s.dMedian, p.dMin, p.dMedian, s.dMin / p.dMin, s.dMedian / p.dMedian, iRounds);
    std::printf("summary\t%s\t%.2f s\tcurl %.2f s\t%.2f (min %.2f)\tnone\t-\n", pszWhat, s.dMedian, p.dMedian,
                s.dMedian / p.dMedian, s.dMin / p.dMin);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::string(argv[1]) == "fetch") {
        return UPDATE_GetRemoteBin(5, "", "", "", UPDATE_TMP_BIN_FILE, argv[2]) == 0 ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: download_bench URL | download_bench fetch URL\n");
        return 2;
    }
    const std::string self = argv[0];
    const std::string url = argv[1];
    const char *pszRounds = std::getenv("BENCH_ROUNDS");
    // Text that is no number becomes 0 and is raised to 1, as Of needs at least one sample.
    int iRounds = pszRounds != nullptr ? std::max(1, std::atoi(pszRounds)) : 5;
    const std::vector<std::string> fetch = {self, "fetch", url};
    const std::vector<std::string> curl = {"curl", "-s", "-o", CURL_FILE, url};
    const std::vector<std::string> pauseFree = {"LD_PRELOAD=" BENCH_PAUSE_FREE, std::string("BENCH_PAUSES=") + PAUSES_FILE};
    std::vector<double> ours;
    std::vector<double> noPause;
    std::vector<double> peer;
    Run(curl, {}); // the package into the server's page cache
    for (int i = 0; i < iRounds; i++) {
        // Each side goes first in turn.
        for (int k = 0; k < 3; k++) {
            // Round 0 runs updater, pause-free, curl; round 1 pause-free, curl, updater; round 2
            // curl, updater, pause-free.
            switch ((i + k) % 3) {
            case 0: ours.push_back(Run(fetch, {})); break;
            case 1: noPause.push_back(Run(fetch, pauseFree)); break;
            default: peer.push_back(Run(curl, {})); break;
            }
        }
    }
    struct stat st {};
    // Run deletes CURL_FILE before each start, and the last round may end with another side, so
    // curl fetches once more for the size.
    Run(curl, {});
    ::stat(CURL_FILE, &st);
    // The preload rewrites its file at exit, so this is one run's count, not a sum over rounds.
    unsigned long ulPauses = 0;
    std::ifstream(PAUSES_FILE) >> ulPauses;
    const double dPause = PauseSeconds();
    Stats s = Of(ours);
    Stats f = Of(noPause);
    Stats p = Of(peer);
    std::printf("download: %lld MiB from nginx over the device's loopback\n", static_cast<long long>(st.st_size >> 20));
    Line("download (updater)", s, p, iRounds);
    Line("download without the pause", f, p, iRounds);
    const double dShare = static_cast<double>(ulPauses) * dPause;
    std::printf("  the pause: %lu chunks x %.3f ms measured = %.2f s, %.0f%% of the updater's median\n", ulPauses,
                dPause * 1e3, dShare, 100 * dShare / s.dMedian);
    std::printf("summary\tdownload: the pause's share\t%.2f s\t%lu chunks x %.3f ms\t%.0f%%\tnone\t-\n", dShare,
                ulPauses, dPause * 1e3, 100 * dShare / s.dMedian);
    return 0;
}
