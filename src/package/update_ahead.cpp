#include "package/update_ahead.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "update_settings.h"

namespace {

struct FILE_ID_S {
    dev_t dev;
    ino_t ino;
    off_t size;
    struct timespec mtim;
    struct timespec ctim;
};

bool IdOf(int fd, FILE_ID_S *pstId)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        return false;
    }
    *pstId = {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    return true;
}

bool SameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameId(const FILE_ID_S &a, const FILE_ID_S &b)
{
    return a.dev == b.dev && a.ino == b.ino && a.size == b.size && SameTime(a.mtim, b.mtim) &&
           SameTime(a.ctim, b.ctim);
}

bool Later(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The file's identity once the clock that stamps its writes has moved past
// its last change: a write in the same tick as that change would leave the
// times as they are, any later one changes them. At most a tick's wait.
bool SettledId(int fd, FILE_ID_S *pstId)
{
    for (int i = 0; i < 100; i++) {
        if (!IdOf(fd, pstId)) {
            return false;
        }
        struct timespec stNow {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &stNow);
        if (Later(stNow, pstId->ctim) && Later(stNow, pstId->mtim)) {
            return true;
        }
        const struct timespec stTick = {0, 1000000};
        ::nanosleep(&stTick, nullptr);
    }
    return false;
}

struct KNOWN_S {
    bool bCrc;
    bool bDigest;
    FILE_ID_S stId;
    uint32_t ulCrc;
    unsigned char aucDigest[UPDATE_DIGSIG_LEN];
};

// The results the check steps may take.
KNOWN_S g_stKnown;

// The download's fold: chunks of UPDATE_STREAM_BLOCK from offset 0, as the
// package check reads them.
struct FOLD_S {
    bool bOn;
    uint64_t ullPos;  // bytes folded
    uint32_t ulCrc;   // from offset 4096
    SHA256_CTX stChunk; // the chunk being filled
    unsigned char aucDigest[UPDATE_DIGSIG_LEN]; // the chunks completed
};

FOLD_S g_stFold;

struct AHEAD_S {
    bool bRunning;
    pthread_t thread;
    int fd;
    FILE_ID_S stId; // the file as the thread found it
    bool bDigest;
    std::atomic<bool> bStop;
    KNOWN_S stResult; // the thread's; read after the join
};

AHEAD_S g_stAhead;

void EndChunk(FOLD_S *pstF)
{
    unsigned char aucSha[SHA256_DIGEST_LENGTH];
    SHA256_Final(aucSha, &pstF->stChunk);
    UPDATE_FoldSha256Term(aucSha, pstF->aucDigest);
    SHA256_Init(&pstF->stChunk);
}

void *AheadMain(void *pArg)
{
    auto *pstA = static_cast<AHEAD_S *>(pArg);
    KNOWN_S stR {};
    FILE_ID_S stAfter {};
    // The stage's commands run beside the passes: they keep a core.
    if (UPDATE_CountPasses(pstA->fd, pstA->bDigest, true, &pstA->bStop, &stR.ulCrc, stR.aucDigest) == 0 &&
        IdOf(pstA->fd, &stAfter) && SameId(stAfter, pstA->stId)) {
        stR.bCrc = true;
        stR.bDigest = pstA->bDigest;
        stR.stId = stAfter;
        pstA->stResult = stR;
    }
    return nullptr;
}

void JoinAhead(void)
{
    if (!g_stAhead.bRunning) {
        return;
    }
    pthread_join(g_stAhead.thread, nullptr);
    g_stAhead.bRunning = false;
    ::close(g_stAhead.fd);
    g_stAhead.fd = -1;
    if (g_stAhead.stResult.bCrc) {
        g_stKnown = g_stAhead.stResult;
    }
}

// The known results for the file on fd, or null.
const KNOWN_S *Known(int fd)
{
    FILE_ID_S stId {};
    if (!IdOf(fd, &stId)) {
        return nullptr;
    }
    if (g_stAhead.bRunning) {
        // Another file than the thread's: its passes are of no use now.
        if (!SameId(stId, g_stAhead.stId)) {
            g_stAhead.bStop = true;
        }
        JoinAhead();
    }
    return g_stKnown.bCrc && SameId(stId, g_stKnown.stId) ? &g_stKnown : nullptr;
}

} // namespace

void UPDATE_FoldStart(void)
{
    g_stKnown = {};
    g_stFold.bOn = true;
    g_stFold.ullPos = 0;
    g_stFold.ulCrc = 0xFFFFFFFFU;
    SHA256_Init(&g_stFold.stChunk);
    std::memset(g_stFold.aucDigest, UPDATE_SETTING_DIGEST_START_BYTE, sizeof(g_stFold.aucDigest));
}

void UPDATE_FoldBytes(const void *pData, size_t ulLen)
{
    static const unsigned char aucZeros[UPDATE_SIGN_SIZE] = {};
    constexpr uint64_t SIGN_END = UPDATE_SIGN_OFFSET + UPDATE_SIGN_SIZE;
    FOLD_S &f = g_stFold;
    if (!f.bOn) {
        return;
    }
    const auto *p = static_cast<const unsigned char *>(pData);
    while (ulLen > 0) {
        const uint64_t ullChunkEnd = (f.ullPos / UPDATE_STREAM_BLOCK + 1) * UPDATE_STREAM_BLOCK;
        uint64_t ullEnd = std::min<uint64_t>(f.ullPos + ulLen, ullChunkEnd);
        // A piece lies wholly inside or outside the signature block and the head.
        for (uint64_t ullCut : {uint64_t{UPDATE_SIGN_OFFSET}, SIGN_END, uint64_t{UPDATE_PACKAGE_HEAD_SIZE}}) {
            if (ullCut > f.ullPos && ullCut < ullEnd) {
                ullEnd = ullCut;
            }
        }
        const auto n = static_cast<size_t>(ullEnd - f.ullPos);
        const bool bSign = f.ullPos >= UPDATE_SIGN_OFFSET && f.ullPos < SIGN_END;
        SHA256_Update(&f.stChunk, bSign ? aucZeros : p, n);
        if (f.ullPos >= UPDATE_PACKAGE_HEAD_SIZE) {
            f.ulCrc = UPDATE_Crc32Mpeg2(p, n, f.ulCrc);
        }
        f.ullPos = ullEnd;
        p += n;
        ulLen -= n;
        if (f.ullPos == ullChunkEnd) {
            EndChunk(&f);
        }
    }
}

void UPDATE_FoldEnd(int fd)
{
    FOLD_S &f = g_stFold;
    const bool bOn = f.bOn;
    f.bOn = false;
    FILE_ID_S stId {};
    if (fd < 0 || !bOn || !SettledId(fd, &stId) || static_cast<uint64_t>(stId.size) != f.ullPos) {
        return;
    }
    if (f.ullPos % UPDATE_STREAM_BLOCK != 0) {
        EndChunk(&f);
    }
    g_stKnown.bCrc = true;
    g_stKnown.bDigest = true;
    g_stKnown.stId = stId;
    g_stKnown.ulCrc = f.ulCrc;
    std::memcpy(g_stKnown.aucDigest, f.aucDigest, sizeof(f.aucDigest));
}

void UPDATE_StartPasses(const char *pszBinPath)
{
    UPDATE_StopPasses();
    AHEAD_S &a = g_stAhead;
    a.fd = ::open(pszBinPath, O_RDONLY | O_CLOEXEC);
    if (a.fd < 0) {
        return;
    }
    a.bStop = false;
    a.stResult = {};
    // Without a key the digest is never compared.
    a.bDigest = ::access(UPDATE_PUB_KEY_FILE, F_OK) == 0;
    if (!SettledId(a.fd, &a.stId) || pthread_create(&a.thread, nullptr, AheadMain, &a) != 0) {
        ::close(a.fd);
        a.fd = -1;
        return;
    }
    a.bRunning = true;
}

void UPDATE_StopPasses(void)
{
    g_stAhead.bStop = true;
    JoinAhead();
    g_stKnown = {};
}

bool UPDATE_KnownCrc(int fd, uint32_t *pulCrc)
{
    const KNOWN_S *pstK = Known(fd);
    if (pstK == nullptr) {
        return false;
    }
    *pulCrc = pstK->ulCrc;
    return true;
}

bool UPDATE_KnownDigest(int fd, unsigned char *pucDigest)
{
    const KNOWN_S *pstK = Known(fd);
    if (pstK == nullptr || !pstK->bDigest) {
        return false;
    }
    std::memcpy(pucDigest, pstK->aucDigest, UPDATE_DIGSIG_LEN);
    return true;
}
