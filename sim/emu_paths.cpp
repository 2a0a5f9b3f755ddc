/*
 * Decides whether a path is one the board supplies and, if so, fills a Target with its kind, node
 * and backing path. Classify filters by substring, makes the name absolute, normalises it as text
 * and hands it to the matcher for its prefix. The matchers check numbers against the board's
 * tables, so EnsureBoard has to succeed before they run. A false result tells the caller to use
 * the path as it stands.
 */
#include "emu_paths.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "emu_raw.h"
#include "emu_record.h"

namespace sim {

namespace {

constexpr const char *kProcFiles[] = {"board_type", "uboot_rev", "env", "mtd"};

bool MtdTarget(const char *abs, Target *t)
{
    char *end = nullptr;
    long n = strtol(abs + 8, &end, 10);
    // The whole suffix must be a number in range without leading zeros: "/dev/mtd3" gives 3, while
    // "/dev/mtd03" and "/dev/mtd3ro" are refused.
    if (*end == '\0' && n < DeviceBoard().nParts && (n > 0 || abs[8] == '0') && (abs[8] != '0' || abs[9] == '\0')) {
        t->kind = K_FLASH;
        t->node = static_cast<int>(n);
        snprintf(t->backing, sizeof(t->backing), "%s/mtd%ld", kNodeDir, n);
        return true;
    }
    Append(kTraceLog, "%s: no such partition on this board", abs);
    return false;
}

bool MmcTarget(const char *abs, Target *t)
{
    const Board &b = DeviceBoard();
    int idx = -1;
    // The bare name is entry 0, the whole disk, and "p2" is entry 2. An entry with size 0 counts
    // as absent.
    if (abs[12] == '\0') {
        idx = 0;
    } else if (abs[12] == 'p' && abs[13] >= '1' && abs[13] <= '9') {
        char *end = nullptr;
        long n = strtol(abs + 13, &end, 10);
        idx = *end == '\0' && n < b.nMmc ? static_cast<int>(n) : -1;
    }
    if (idx < 0 || idx >= b.nMmc || b.mmc[idx].size == 0) {
        Append(kTraceLog, "%s: no such eMMC node on this board", abs);
        return false;
    }
    t->kind = K_FLASH;
    // The offset keeps eMMC entries apart from MTD partitions in the shared node numbering.
    t->node = kMmcBase + idx;
    char name[32];
    NodeName(t->node, name, sizeof(name));
    snprintf(t->backing, sizeof(t->backing), "%s/%s", kNodeDir, name);
    return true;
}

bool ProcTarget(const char *abs, Target *t)
{
    const char *rest = abs + 6;
    bool vendor = strcmp(rest, "rmc") == 0 || strncmp(rest, "rmc/", 4) == 0;
    for (const char *f : kProcFiles) {
        vendor = vendor || strcmp(rest, f) == 0;
    }
    if (!vendor) {
        return false;
    }
    t->kind = K_PROC;  // served from the board
    // Longer names are refused so that the format below never cuts one short.
    if (strlen(rest) > 64) {
        return false;
    }
    snprintf(t->backing, sizeof(t->backing), "/.sim/proc/%.64s", rest);
    struct stat st {};
    if (RawStat(t->backing, &st) != 0) {
        Append(kTraceLog, "%s: not provided by this board", abs);
    }
    // A missing file is still claimed, so the caller fails on the backing path instead of falling
    // through to the real /proc.
    return true;
}

}  // namespace

void Normalize(char *path)
{
    char out[PATH_MAX];
    size_t o = 0;
    const char *p = path;
    while (*p != '\0') {
        while (*p == '/') {
            ++p;
        }
        const char *s = p;
        while (*p != '\0' && *p != '/') {
            ++p;
        }
        size_t n = static_cast<size_t>(p - s);
        if (n == 0 || (n == 1 && s[0] == '.')) {
            continue;
        }
        if (n == 2 && s[0] == '.' && s[1] == '.') {
            // Removes the last component and its slash; at the root there is nothing to remove.
            // "/dev/x/../mtd3" becomes "/dev/mtd3".
            while (o > 0 && out[o - 1] != '/') {
                --o;
            }
            if (o > 0) {
                --o;
            }
            continue;
        }
        // Leaves room for the slash and terminator; a path that does not fit is left unchanged.
        if (o + n + 2 >= sizeof(out)) {
            return;
        }
        out[o++] = '/';
        memcpy(out + o, s, n);
        o += n;
    }
    if (o == 0) {
        out[o++] = '/';
    }
    out[o] = '\0';
    memcpy(path, out, o + 1);
}

bool Absolute(int dirfd, const char *path, char *out, size_t cap)
{
    if (path[0] == '/') {
        snprintf(out, cap, "%s", path);
        return true;
    }
    char base[PATH_MAX];
    ssize_t n;
    if (dirfd == AT_FDCWD) {
        n = syscall(SYS_getcwd, base, sizeof(base));
        // The system call counts the terminator in its length, so the length is measured again.
        n = n > 0 ? static_cast<ssize_t>(strlen(base)) : -1;
    } else {
        char link[64];
        snprintf(link, sizeof(link), "/proc/self/fd/%d", dirfd);
        n = RawReadlink(link, base, sizeof(base) - 1);
    }
    if (n <= 0) {
        return false;
    }
    base[n] = '\0';
    snprintf(out, cap, "%s/%s", base, path);
    return true;
}

bool Classify(int dirfd, const char *path, Target *t)
{
    t->kind = K_NONE;
    // Cheap test first: this runs on every open and stat of every program.
    if (path == nullptr || (strstr(path, "mtd") == nullptr && strstr(path, "hal_misc") == nullptr &&
                            strstr(path, "proc") == nullptr && strstr(path, "mmcblk") == nullptr)) {
        // Any prefix matched below must contain one of these substrings, or it is never reached.
        return false;
    }
    if (!EnsureBoard()) {
        return false;
    }
    char abs[PATH_MAX];
    if (!Absolute(dirfd, path, abs, sizeof(abs))) {
        return false;
    }
    Normalize(abs);
    if (strncmp(abs, "/dev/mtd", 8) == 0 && abs[8] >= '0' && abs[8] <= '9') {
        return MtdTarget(abs, t);
    }
    if (strncmp(abs, "/dev/mmcblk0", 12) == 0) {
        return MmcTarget(abs, t);
    }
    if (strcmp(abs, "/dev/hal_misc") == 0) {
        t->kind = K_HAL;
        snprintf(t->backing, sizeof(t->backing), "%s/hal_misc", kNodeDir);
        return true;
    }
    if (strncmp(abs, "/proc/", 6) != 0) {
        return false;
    }
    return ProcTarget(abs, t);
}

}  // namespace sim
