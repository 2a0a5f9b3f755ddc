#include "flash/update_nvram.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string_view>
#include <sys/ioctl.h>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"
#include "flash/update_board.h"
#include "package/update_integrity.h"
#include "version/update_version.h"

static_assert(sizeof(FLASH_ERASE_INFO_S) == sizeof(erase_info_user));
static_assert(offsetof(FLASH_ERASE_INFO_S, ulLength) == offsetof(erase_info_user, length));
static_assert(MEMERASE == 0x40084D02);

namespace {

constexpr size_t kEnvBufSize = 0x80000; // room for the large environment, whatever is read
constexpr uint32_t kEnvSizeLarge = 0x80000;
constexpr uint32_t kEnvSizeSmall = 0x20000;
constexpr uint32_t kCrcBytes = 4;
constexpr size_t kInnerLen = 15;
constexpr size_t kBoardTypeLen = 128;

constexpr const char *kEnvInnerVers[] = {"KTBQV300R003B03", "PWMZV300R001B11"};
// Boards whose boot loader never needs the rewrite.
constexpr const char *kExemptBoards[] = {"DVX-K310-T27@32-B", "DVX-K310-T27@64-B"};

// Two characters of a text from pos; fewer where the text ends first, so a
// short version compares below any two-digit threshold.
std::string_view Pair(const char *psz, size_t nCap, size_t pos)
{
    size_t len = strnlen(psz, nCap);
    if (pos >= len) {
        return {};
    }
    return {psz + pos, len - pos >= 2 ? size_t {2} : size_t {1}};
}

// Boot loaders from public version group 22, 15 on keep a 128 KiB environment.
bool SmallEnv(const char *pszPubVer)
{
    std::string_view a = Pair(pszPubVer, VERSION_STR_LEN + 1, 3);
    return a > "22" || (a == "22" && Pair(pszPubVer, VERSION_STR_LEN + 1, 6) >= "15");
}

bool LineNeedsEnv(const char *pszInnerVer)
{
    for (const char *psz : kEnvInnerVers) {
        if (strncmp(pszInnerVer, psz, kInnerLen) == 0) {
            return true;
        }
    }
    return false;
}

bool ExemptBoard(const char *pszBoard)
{
    for (const char *psz : kExemptBoards) {
        if (strcmp(pszBoard, psz) == 0) {
            return true;
        }
    }
    return false;
}

struct ENV_COPY_S {
    bool bBak; // picks the message texts
    UPDATE_Fd fd;
    UPDATE_Block<unsigned char> buf;
};

int Allocate(ENV_COPY_S *pstEnv, ENV_COPY_S *pstBak, UPDATE_Block<FLASH_ERASE_INFO_S> *pInfo)
{
    pstEnv->buf.Reset(static_cast<unsigned char *>(malloc(kEnvBufSize)));
    if (!pstEnv->buf.Valid()) {
        UPDATE_REPORT("malloc environment failed.\n");
        return -1;
    }
    pstBak->buf.Reset(static_cast<unsigned char *>(malloc(kEnvBufSize)));
    if (!pstBak->buf.Valid()) {
        UPDATE_REPORT("malloc environment_bak failed.\n");
        return -1;
    }
    pInfo->Reset(static_cast<FLASH_ERASE_INFO_S *>(malloc(sizeof(FLASH_ERASE_INFO_S))));
    if (!pInfo->Valid()) {
        UPDATE_REPORT("malloc FLASH_ERASE_INFO_S failed.\n");
        return -1;
    }
    return 0;
}

// A short read is fine: the rest of the buffer stays zero. The whole
// buffer is read, whatever the size, so that a copy can be checked over
// either span.
int ReadCopy(ENV_COPY_S *pstCopy)
{
    lseek(pstCopy->fd.Get(), 0, SEEK_SET);
    if (read(pstCopy->fd.Get(), pstCopy->buf.Get(), kEnvBufSize) >= 0) {
        return 0;
    }
    if (pstCopy->bBak) {
        UPDATE_REPORT("BakEnv Failed to read flash\n");
    } else {
        UPDATE_REPORT("Env Failed to read flash\n");
    }
    return -1;
}

uint32_t StoredCrc(const unsigned char *pucCopy)
{
    uint32_t ulCrc = 0;
    for (uint32_t i = kCrcBytes; i-- > 0;) {
        ulCrc = (ulCrc << 8) | pucCopy[i];
    }
    return ulCrc;
}

// A boot loader of either environment size reads the copy.
bool CopyHolds(const unsigned char *pucCopy)
{
    const uint32_t ulStored = StoredCrc(pucCopy);
    for (uint32_t ulSize : {kEnvSizeSmall, kEnvSizeLarge}) {
        if (UPDATE_Crc32(0, pucCopy + kCrcBytes, ulSize - kCrcBytes) == ulStored) {
            return true;
        }
    }
    return false;
}

int Rewind(const ENV_COPY_S &stCopy)
{
    off_t off = lseek(stCopy.fd.Get(), 0, SEEK_SET);
    if (off != 0) {
        UPDATE_REPORT("Failed to opt file postion\n");
        return static_cast<int>(off);
    }
    return 0;
}

void StoreCrc(unsigned char *pucCopy, uint32_t ulSpan)
{
    uint32_t ulCrc = UPDATE_Crc32(0, pucCopy + kCrcBytes, ulSpan);
    for (uint32_t i = 0; i < kCrcBytes; ++i) {
        pucCopy[i] = static_cast<unsigned char>(ulCrc >> (8 * i));
    }
}

int EraseCopy(const ENV_COPY_S &stCopy, FLASH_ERASE_INFO_S *pstInfo, uint32_t ulSize)
{
    *pstInfo = {0, ulSize};
    int ret = ioctl(stCopy.fd.Get(), MEMERASE, pstInfo);
    if (ret == 0) {
        return 0;
    }
    if (stCopy.bBak) {
        UPDATE_REPORT("BakEnv Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pstInfo->ulStart,
                      pstInfo->ulLength, ret);
    } else {
        UPDATE_REPORT("Env Failed to erase flash stFhEraseInfo (0x%x, 0x%x), lRet=%d\n", pstInfo->ulStart,
                      pstInfo->ulLength, ret);
    }
    return ret;
}

// A short write leaves this copy invalid: it fails like an error, so the
// other copy is not erased after it.
int WriteCopy(const ENV_COPY_S &stCopy, uint32_t ulSize)
{
    int ret = Rewind(stCopy);
    if (ret != 0) {
        return ret;
    }
    ssize_t n = write(stCopy.fd.Get(), stCopy.buf.Get(), ulSize);
    if (n != static_cast<ssize_t>(ulSize)) {
        UPDATE_REPORT("Failed to wirte bakenv");
        return n < 0 ? static_cast<int>(n) : -1;
    }
    return 0;
}

// One copy is erased and written back before the other is touched.
int RewriteCopy(const ENV_COPY_S &stCopy, FLASH_ERASE_INFO_S *pstInfo, uint32_t ulSize)
{
    int ret = EraseCopy(stCopy, pstInfo, ulSize);
    return ret != 0 ? ret : WriteCopy(stCopy, ulSize);
}

// A copy no span's CRC holds was torn (a cut in its erase or write): it
// takes the other copy's data, as the boot loader would, and is rewritten
// first, so that the good copy stays on the flash until it is whole again.
// With neither copy good (an environment never saved, or both torn) 1:
// nothing is touched, and the new boot loader starts on its built-in
// defaults as the old one does; a CRC stamped on those bytes would hand it
// an environment without its variables.
int Repair(ENV_COPY_S *pstEnv, ENV_COPY_S *pstBak, const ENV_COPY_S **ppstFirst, const ENV_COPY_S **ppstSecond)
{
    const bool bEnvOk = CopyHolds(pstEnv->buf.Get());
    const bool bBakOk = CopyHolds(pstBak->buf.Get());
    *ppstFirst = pstEnv;
    *ppstSecond = pstBak;
    if (!bEnvOk && !bBakOk) {
        UPDATE_LOGONLY("Env and BakEnv both fail their CRC, both left as they are\n");
        return 1;
    }
    if (!bEnvOk) {
        UPDATE_LOGONLY("Env fails its CRC, taking BakEnv\n");
        memcpy(pstEnv->buf.Get(), pstBak->buf.Get(), kEnvBufSize);
    } else if (!bBakOk) {
        UPDATE_LOGONLY("BakEnv fails its CRC, taking Env\n");
        memcpy(pstBak->buf.Get(), pstEnv->buf.Get(), kEnvBufSize);
        *ppstFirst = pstBak;
        *ppstSecond = pstEnv;
    }
    return 0;
}

} // namespace

int UPDATE_NeedUpdateEnv(void)
{
    char szRev[VERSION_UBOOT_LEN + 1] = {};
    char szBoard[kBoardTypeLen];
    UPDATE_StrCopy(szBoard, VERSION_UNKNOWN);
    UPDATE_GetUbootVersion(szRev);
    UPDATE_GetBoardType(szBoard);
    const VERSION_INFO_S &stInfo = g_stVersionInfo;
    if (!LineNeedsEnv(stInfo.szLocalInnerVer) || ExemptBoard(szBoard)) {
        return 0;
    }
    if (!SmallEnv(stInfo.szImagePubVer)) {
        UPDATE_REPORT("Image need to update env\n");
        return 1;
    }
    if (Pair(szRev, sizeof(szRev), 2) >= "58") {
        return 0;
    }
    UPDATE_REPORT("Local need to update env\n");
    return 1;
}

int UPDATE_UpdateEnvCrc(void)
{
    const uint32_t ulSize = SmallEnv(g_stVersionInfo.szImagePubVer) ? kEnvSizeSmall : kEnvSizeLarge;
    ENV_COPY_S stEnv {false, {}, {}};
    ENV_COPY_S stBak {true, {}, {}};
    UPDATE_Block<FLASH_ERASE_INFO_S> info;
    if (Allocate(&stEnv, &stBak, &info) != 0) {
        return -1;
    }
    memset(stEnv.buf.Get(), 0, kEnvBufSize);
    memset(stBak.buf.Get(), 0, kEnvBufSize);
    *info.Get() = {0, 0};
    stEnv.fd.Reset(open(UPDATE_ENV_DEV, O_RDWR | O_SYNC));
    if (!stEnv.fd.Valid()) {
        UPDATE_REPORT("Failed to open " UPDATE_ENV_DEV "\n");
        return -1;
    }
    // A backup that cannot be opened shows at its read.
    stBak.fd.Reset(open(UPDATE_BAKENV_DEV, O_RDWR | O_SYNC));
    if (ReadCopy(&stEnv) != 0 || ReadCopy(&stBak) != 0) {
        return -1;
    }
    int ret = Rewind(stEnv);
    if (ret == 0) {
        ret = Rewind(stBak);
    }
    if (ret != 0) {
        return ret;
    }
    const ENV_COPY_S *pstFirst = nullptr;
    const ENV_COPY_S *pstSecond = nullptr;
    if (Repair(&stEnv, &stBak, &pstFirst, &pstSecond) != 0) {
        return 0;
    }
    StoreCrc(stEnv.buf.Get(), ulSize - kCrcBytes);
    StoreCrc(stBak.buf.Get(), ulSize - kCrcBytes);
    ret = RewriteCopy(*pstFirst, info.Get(), ulSize);
    return ret != 0 ? ret : RewriteCopy(*pstSecond, info.Get(), ulSize);
}
