#include "board_conf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

struct DefaultPart {
    uint64_t off;
    uint64_t size;
    const char *name;
};

// mtd numbering of board 9: the profile's devices (1 uboot, 3 config,
// 4 kernel, 5 program, 7 backup env) and the boot environment (2), then
// the remaining layout entries.
constexpr DefaultPart kBoard9[] = {
    {0x0, 0x2C0000, "boot"},           {0x2C0000, 0xC0000, "uboot"},
    {0x4C0000, 0x80000, "env"},        {0x6C0000, 0x1000000, "config"},
    {0x16C0000, 0x800000, "kernel"},   {0x2180000, 0x5E80000, "program"},
    {0x2080000, 0xC0000, "custom"},    {0x1EC0000, 0x80000, "backenv"},
    {0x380000, 0xC0000, "ubootbak"},   {0x440000, 0x80000, "fenv"},
    {0x540000, 0x80000, "bootlogo_non.gz"}, {0x5C0000, 0x80000, "bootlogo_en.gz"},
    {0x640000, 0x80000, "bootlogo_zh.gz"},  {0x1F40000, 0x100000, "panic"},
    {0x2040000, 0x40000, "erasecnt"},  {0x2140000, 0x40000, "previewlogo.gz"},
};

void CopyName(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

bool Num(const char *s, uint64_t *v)
{
    if (s == nullptr || *s == '\0') {
        return false;
    }
    char *end = nullptr;
    *v = strtoull(s, &end, 0);
    return *end == '\0';
}

constexpr int kMaxTok = 8;

int Split(char *line, char **tok)
{
    int n = 0;
    char *save = nullptr;
    for (char *t = strtok_r(line, " \t\r", &save); t != nullptr && n < kMaxTok; t = strtok_r(nullptr, " \t\r", &save)) {
        if (t[0] == '#') {
            break;
        }
        tok[n++] = t;
    }
    return n;
}

bool PartOffset(const Board &b, const char *mtd, const char *off, int *idx, uint64_t *chipOff)
{
    uint64_t m = 0;
    uint64_t o = 0;
    if (!Num(mtd, &m) || !Num(off, &o) || m >= static_cast<uint64_t>(b.nParts)) {
        return false;
    }
    const Part &p = b.parts[m];
    if (o >= p.size) {
        return false;
    }
    *idx = static_cast<int>(m);
    *chipOff = p.off + (o - o % b.eraseSize);
    return true;
}

// One line; false means malformed.
bool ParseLine(int n, char **t, Board *b, bool *sawMtd)
{
    const char *k = t[0];
    uint64_t v = 0;
    if (strcmp(k, "flash") == 0 && n == 2) {
        if (strcmp(t[1], "nor") == 0) {
            b->flashType = FLASH_NOR;
        } else if (strcmp(t[1], "nand") == 0) {
            b->flashType = FLASH_NAND;
        } else if (strcmp(t[1], "emmc") == 0) {
            b->flashType = FLASH_EMMC;
        } else {
            return false;
        }
        return true;
    }
    if ((strcmp(k, "erasesize") == 0 || strcmp(k, "pagesize") == 0 || strcmp(k, "oobsize") == 0 ||
         strcmp(k, "chipsize") == 0) && n == 2 && Num(t[1], &v)) {
        if (k[0] == 'e') {
            b->eraseSize = static_cast<uint32_t>(v);
        } else if (k[0] == 'p') {
            b->pageSize = static_cast<uint32_t>(v);
        } else if (k[0] == 'o') {
            b->oobSize = static_cast<uint32_t>(v);
        } else {
            b->chipSize = v;
        }
        return v != 0 || k[0] == 'o';
    }
    if (strcmp(k, "mtd") == 0 && n == 5) {
        uint64_t idx = 0;
        uint64_t off = 0;
        uint64_t size = 0;
        if (!*sawMtd) {
            b->nParts = 0;
            *sawMtd = true;
        }
        if (!Num(t[1], &idx) || !Num(t[2], &off) || !Num(t[3], &size) || idx != static_cast<uint64_t>(b->nParts) ||
            b->nParts >= kMaxParts) {
            return false;
        }
        Part &p = b->parts[b->nParts++];
        p.off = off;
        p.size = size;
        CopyName(p.name, sizeof(p.name), t[4]);
        return true;
    }
    if (strcmp(k, "mmcsize") == 0 && n == 2 && Num(t[1], &v) && v != 0) {
        b->mmc[0].off = 0;
        b->mmc[0].size = v;
        CopyName(b->mmc[0].name, sizeof(b->mmc[0].name), "mmcblk0");
        b->nMmc = b->nMmc > 0 ? b->nMmc : 1;
        return true;
    }
    if (strcmp(k, "mmcpart") == 0 && n == 5) {
        uint64_t idx = 0;
        uint64_t off = 0;
        uint64_t size = 0;
        if (!Num(t[1], &idx) || !Num(t[2], &off) || !Num(t[3], &size) || idx == 0 || idx >= kMaxMmc ||
            b->mmc[0].size == 0 || off + size > b->mmc[0].size || size == 0) {
            return false;
        }
        Part &p = b->mmc[idx];
        p.off = off;
        p.size = size;
        CopyName(p.name, sizeof(p.name), t[4]);
        b->nMmc = static_cast<int>(idx) + 1 > b->nMmc ? static_cast<int>(idx) + 1 : b->nMmc;
        return true;
    }
    if (strcmp(k, "bad") == 0 && n == 3 && b->nBad < kMaxBad) {
        int idx = 0;
        uint64_t chip = 0;
        if (!PartOffset(*b, t[1], t[2], &idx, &chip)) {
            return false;
        }
        b->bad[b->nBad++] = chip;
        return true;
    }
    if (strcmp(k, "fault") == 0 && (n == 6 || n == 7) && b->nFaults < kMaxFaults) {
        Fault f {};
        if (!PartOffset(*b, t[1], t[2], &f.mtd, &f.chipOff) || !Num(t[5], &v) || v == 0) {
            return false;
        }
        if (strcmp(t[3], "erase") == 0) {
            f.op = OP_ERASE;
        } else if (strcmp(t[3], "write") == 0) {
            f.op = OP_WRITE;
        } else {
            return false;
        }
        if (strcmp(t[4], "nth") == 0) {
            f.nth = static_cast<uint32_t>(v);
        } else if (strcmp(t[4], "times") == 0) {
            f.times = static_cast<uint32_t>(v);
        } else {
            return false;
        }
        if (n == 7) {
            if (strcmp(t[6], "grow") != 0) {
                return false;
            }
            f.grow = true;
        }
        b->faults[b->nFaults++] = f;
        return true;
    }
    if (strcmp(k, "tool") == 0 && (n == 4 || n == 6) && strcmp(t[2], "fail") == 0 && Num(t[3], &v) &&
        b->nTools < kMaxTools) {
        Tool &tl = b->tools[b->nTools];
        CopyName(tl.name, sizeof(tl.name), t[1]);
        tl.fail = static_cast<uint32_t>(v);
        tl.status = 1;
        if (n == 6) {
            if (strcmp(t[4], "status") != 0 || !Num(t[5], &v)) {
                return false;
            }
            tl.status = static_cast<int>(v);
        }
        b->nTools++;
        return true;
    }
    if (strcmp(k, "hal") == 0 && n == 3 && b->nHal < kMaxHal) {
        CopyName(b->hal[b->nHal].part, sizeof(b->hal[0].part), t[1]);
        CopyName(b->hal[b->nHal].dev, sizeof(b->hal[0].dev), t[2]);
        b->nHal++;
        return true;
    }
    if (strcmp(k, "lock") == 0 && n == 2) {
        if (strcmp(t[1], "all") == 0) {
            b->lockAll = true;
        } else if (strcmp(t[1], "none") == 0) {
            b->lockAll = false;
            b->nLocks = 0;
        } else {
            return false;
        }
        return true;
    }
    if (strcmp(k, "lock") == 0 && n == 3 && b->nLocks < kMaxLocks) {
        int idx = 0;
        uint64_t chip = 0;
        if (!PartOffset(*b, t[1], t[2], &idx, &chip)) {
            return false;
        }
        b->locks[b->nLocks++] = chip;
        return true;
    }
    if (n == 2) {
        bool *flag = nullptr;
        const char *yes = nullptr;
        const char *no = nullptr;
        if (strcmp(k, "badquery") == 0) {
            flag = &b->badQueryUnsupported, yes = "unsupported", no = "supported";
        } else if (strcmp(k, "nandrewrite") == 0) {
            flag = &b->nandRewriteAnds, yes = "and", no = "fail";
        } else if (strcmp(k, "sigterm") == 0) {
            flag = &b->sigtermRecordOnly, yes = "record", no = "reboot";
        } else if (strcmp(k, "tmpreboot") == 0) {
            flag = &b->tmpReboot, yes = "yes", no = "no";
        } else if (strcmp(k, "updater") == 0) {
            CopyName(b->updater, sizeof(b->updater), t[1]);
            return true;
        }
        if (flag != nullptr) {
            if (strcmp(t[1], yes) == 0) {
                *flag = true;
            } else if (strcmp(t[1], no) == 0) {
                *flag = false;
            } else {
                return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace

void DefaultBoard9(Board *b)
{
    memset(b, 0, sizeof(*b));
    b->flashType = FLASH_NAND;
    b->eraseSize = 0x20000;
    b->pageSize = 0x800;
    b->oobSize = 64;
    b->chipSize = 0x8000000;
    for (const DefaultPart &d : kBoard9) {
        Part &p = b->parts[b->nParts++];
        p.off = d.off;
        p.size = d.size;
        CopyName(p.name, sizeof(p.name), d.name);
    }
    b->tmpReboot = true;
}

int ParseBoard(const char *text, Board *b, char *err, size_t errLen)
{
    bool sawMtd = false;
    int lineNo = 0;
    const char *p = text;
    while (*p != '\0') {
        const char *nl = strchr(p, '\n');
        size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        char line[512];
        size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
        memcpy(line, p, n);
        line[n] = '\0';
        ++lineNo;
        char *tok[kMaxTok];
        int nt = Split(line, tok);
        if (nt > 0 && !ParseLine(nt, tok, b, &sawMtd)) {
            snprintf(err, errLen, "board.conf line %d: cannot use \"%.*s\"", lineNo, static_cast<int>(n), p);
            return -1;
        }
        p += len;
        if (*p == '\n') {
            ++p;
        }
    }
    for (int i = 0; i < b->nParts; ++i) {
        const Part &pt = b->parts[i];
        if (pt.off + pt.size > b->chipSize || pt.off % b->eraseSize != 0 || pt.size % b->eraseSize != 0) {
            snprintf(err, errLen, "board.conf: mtd%d does not fit the chip in whole erase blocks", i);
            return -1;
        }
    }
    if (b->flashType == FLASH_NOR) {
        b->pageSize = 1;
        b->oobSize = 0;
    }
    return 0;
}

size_t FormatProcMtd(const Board &b, char *out, size_t outLen)
{
    size_t used = 0;
    auto add = [&](int n) {
        if (n > 0) {
            used += static_cast<size_t>(n);
            if (used >= outLen) {
                used = outLen - 1;
            }
        }
    };
    add(snprintf(out, outLen, "dev:    size   erasesize  name\n"));
    for (int i = 0; i < b.nParts; ++i) {
        add(snprintf(out + used, outLen - used, "mtd%d: %08llx %08x \"%s\"\n", i,
                     static_cast<unsigned long long>(b.parts[i].size), b.eraseSize, b.parts[i].name));
    }
    return used;
}

const Tool *FindTool(const Board &b, const char *name)
{
    for (int i = 0; i < b.nTools; ++i) {
        if (strcmp(b.tools[i].name, name) == 0) {
            return &b.tools[i];
        }
    }
    return nullptr;
}

}  // namespace sim
