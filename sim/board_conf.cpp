/*
 * Turns board description text into a filled Board in two passes and answers simple questions
 * about the result. DefaultBoard9 must fill the Board first, because ParseBoard only overwrites
 * what the text names. The first pass splits each line into words, and ParseLine picks a handler
 * by keyword and word count. Handlers write to the Board and note in Parse which line a value came
 * from. Finish then checks the sizes and turns partition-relative offsets into chip offsets, which
 * cannot be done earlier because a later line may still move a partition.
 */
#include "board_conf.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sim {

namespace {

// A row's position in the table below is its mtd number, since DefaultBoard9 appends the rows in
// order, so moving a row renumbers partitions. Sorted by offset, the rows run back to back from 0
// to 0x8000000, the default chip size; a changed size must keep its neighbours in step.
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

// Cuts a name that is too long to cap - 1 bytes and always ends it with a NUL. cap must be at
// least 1, or cap - 1 wraps.
void CopyName(char *dst, size_t cap, const char *src)
{
    size_t n = strnlen(src, cap - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Base 0 lets the text choose the notation: "0x20" is 32, "32" is 32, and "040" is also 32, being
// octal. The whole word must be used up, so "128k" is refused.
bool Num(const char *s, uint64_t *v)
{
    if (s == nullptr || *s == '\0') {
        return false;
    }
    char *end = nullptr;
    *v = strtoull(s, &end, 0);
    return *end == '\0';
}

// One more than the longest statement, "fault" with its six words. A line with extra words
// therefore still yields a count that matches no row and is refused, instead of passing as a
// shorter one.
constexpr int kMaxTok = 8;

// Cuts the line in place, so the tokens point into the caller's buffer and live no longer than it
// does. The separators include \r, so text with CRLF line ends parses the same.
int Split(char *line, char **tok)
{
    int n = 0;
    char *save = nullptr;
    for (char *t = strtok_r(line, " \t\r", &save); t != nullptr && n < kMaxTok; t = strtok_r(nullptr, " \t\r", &save)) {
        // A # starts a comment only at the start of a word; "a#b" stays one word.
        if (t[0] == '#') {
            break;
        }
        tok[n++] = t;
    }
    return n;
}

// "MTD OFF" as written: resolved against the final layout, since a later
// mtd, erasesize or chipsize line changes what it points at.
struct BlockRef {
    uint64_t mtd;
    uint64_t off;
    int line;
};

struct Parse {
    Board *b;
    bool sawMtd;  // the first mtd line replaces the default layout
    int line;     // of the statement being applied
    // Where each value was last set (0: a default), for the final checks.
    int eraseLine, pageLine, chipLine, mmcLine;
    int mtdLine[kMaxParts];
    int mmcPartLine[kMaxMmc];
    int cutLine[kMaxCuts];
    BlockRef bad[kMaxBad];
    BlockRef locks[kMaxLocks];
    BlockRef faults[kMaxFaults];
};

// One statement's words after the keyword; false means malformed.
using Apply = bool (*)(char **arg, int n, Parse *p);

// Leaves *flag as it was when the word is neither of the two.
bool Choice(const char *word, const char *yes, const char *no, bool *flag)
{
    if (strcmp(word, yes) == 0) {
        *flag = true;
    } else if (strcmp(word, no) == 0) {
        *flag = false;
    } else {
        return false;
    }
    return true;
}

// Changes the type alone: erase, page and chip sizes keep their earlier values, so a description
// that switches type has to give its own sizes where they differ.
bool SetFlash(char **arg, int, Parse *p)
{
    constexpr struct {
        const char *word;
        int type;
    } kTypes[] = {{"nor", FLASH_NOR}, {"nand", FLASH_NAND}, {"emmc", FLASH_EMMC}};
    for (const auto &t : kTypes) {
        if (strcmp(arg[0], t.word) == 0) {
            p->b->flashType = t.type;
            return true;
        }
    }
    return false;
}

// A size word; a zero size is malformed where the flash cannot have one.
template <typename T>
bool SetSize(const char *word, bool zeroOk, T *field)
{
    uint64_t v = 0;
    if (!Num(word, &v)) {
        return false;
    }
    *field = static_cast<T>(v);
    // The field is already overwritten when a zero is refused. That does no harm to a successful
    // parse, since the refusal ends it.
    return v != 0 || zeroOk;
}

bool SetEraseSize(char **arg, int, Parse *p)
{
    p->eraseLine = p->line;
    return SetSize(arg[0], false, &p->b->eraseSize);
}
bool SetPageSize(char **arg, int, Parse *p)
{
    p->pageLine = p->line;
    return SetSize(arg[0], false, &p->b->pageSize);
}
bool SetOobSize(char **arg, int, Parse *p) { return SetSize(arg[0], true, &p->b->oobSize); }
bool SetChipSize(char **arg, int, Parse *p)
{
    p->chipLine = p->line;
    return SetSize(arg[0], false, &p->b->chipSize);
}

bool AddMtd(char **arg, int, Parse *p)
{
    Board *b = p->b;
    uint64_t idx = 0;
    uint64_t off = 0;
    uint64_t size = 0;
    // The default layout must go before the index check below: with its 16 entries still counted,
    // "mtd 0 ..." would be compared with 16 and refused.
    if (!p->sawMtd) {
        b->nParts = 0;
        p->sawMtd = true;
    }
    // Partitions have to be listed in order without gaps, starting at 0, so the index only
    // confirms the position. Whether they fit the chip is left to CheckGeometry, as chipsize may
    // come later.
    if (!Num(arg[0], &idx) || !Num(arg[1], &off) || !Num(arg[2], &size) || idx != static_cast<uint64_t>(b->nParts) ||
        b->nParts >= kMaxParts) {
        return false;
    }
    p->mtdLine[b->nParts] = p->line;
    Part &pt = b->parts[b->nParts++];
    pt.off = off;
    pt.size = size;
    CopyName(pt.name, sizeof(pt.name), arg[3]);
    return true;
}

bool SetMmcSize(char **arg, int, Parse *p)
{
    Board *b = p->b;
    uint64_t v = 0;
    if (!Num(arg[0], &v) || v == 0) {
        return false;
    }
    p->mmcLine = p->line;
    b->mmc[0].off = 0;
    b->mmc[0].size = v;
    CopyName(b->mmc[0].name, sizeof(b->mmc[0].name), "mmcblk0");
    // A repeated mmcsize must not drop partitions already added, so the count is raised to 1 but
    // not lowered.
    b->nMmc = b->nMmc > 0 ? b->nMmc : 1;
    return true;
}

bool AddMmcPart(char **arg, int, Parse *p)
{
    Board *b = p->b;
    uint64_t idx = 0;
    uint64_t off = 0;
    uint64_t size = 0;
    // Index 0 is the whole chip and belongs to mmcsize, which has to come before the first
    // mmcpart.
    if (!Num(arg[0], &idx) || !Num(arg[1], &off) || !Num(arg[2], &size) || idx == 0 || idx >= kMaxMmc ||
        b->mmc[0].size == 0 || size == 0) {
        return false;
    }
    p->mmcPartLine[idx] = p->line;
    Part &pt = b->mmc[idx];
    pt.off = off;
    pt.size = size;
    CopyName(pt.name, sizeof(pt.name), arg[3]);
    // The count is the highest index plus one, so gaps are allowed: with just "mmcpart 3" given,
    // nMmc becomes 4 and entries 1 and 2 keep size 0, meaning absent. A repeated index replaces
    // the earlier entry.
    b->nMmc = static_cast<int>(idx) + 1 > b->nMmc ? static_cast<int>(idx) + 1 : b->nMmc;
    return true;
}

bool BlockWords(char **arg, int line, BlockRef *r)
{
    *r = BlockRef {0, 0, line};
    return Num(arg[0], &r->mtd) && Num(arg[1], &r->off);
}

// "MTD OFF", appended to a list resolved by Finish.
template <size_t N>
bool AddBlock(char **arg, int line, BlockRef (&list)[N], int *n)
{
    // The capacity test has to come first, since list[*n] is written by BlockWords. The count
    // moves only after success.
    if (*n >= static_cast<int>(N) || !BlockWords(arg, line, &list[*n])) {
        return false;
    }
    ++*n;
    return true;
}

bool AddBad(char **arg, int, Parse *p) { return AddBlock(arg, p->line, p->bad, &p->b->nBad); }

bool OpWord(const char *word, int *op)
{
    if (strcmp(word, "erase") == 0) {
        *op = OP_ERASE;
    } else if (strcmp(word, "write") == 0) {
        *op = OP_WRITE;
    } else {
        return false;
    }
    return true;
}

// An optional last word at position at: absent, or exactly word.
bool LastWord(char **arg, int n, int at, const char *word, bool *flag)
{
    // Absence succeeds and leaves the flag at the caller's initial value.
    if (n <= at) {
        return true;
    }
    *flag = strcmp(arg[at], word) == 0;
    return *flag;
}

// fault MTD OFF erase|write nth|times N [grow]
bool AddFault(char **arg, int n, Parse *p)
{
    Board *b = p->b;
    Fault f {};
    uint64_t v = 0;
    // The block goes to p->faults under the index the fault will get in b->faults. Its mtd and
    // chipOff stay 0 until Finish fills them. For "fault 3 0x100 erase nth 2 grow", arg[4] is "2"
    // and arg[5] is "grow".
    if (b->nFaults >= kMaxFaults || !BlockWords(arg, p->line, &p->faults[b->nFaults]) || !Num(arg[4], &v) || v == 0) {
        return false;
    }
    if (!OpWord(arg[2], &f.op)) {
        return false;
    }
    if (strcmp(arg[3], "nth") == 0) {
        f.nth = static_cast<uint32_t>(v);
    } else if (strcmp(arg[3], "times") == 0) {
        f.times = static_cast<uint32_t>(v);
    } else {
        return false;
    }
    if (!LastWord(arg, n, 5, "grow", &f.grow)) {
        return false;
    }
    b->faults[b->nFaults++] = f;
    return true;
}

// A partition of the description, or "any".
bool PartWord(const char *word, int *mtd)
{
    uint64_t v = 0;
    if (strcmp(word, "any") == 0) {
        *mtd = kAnyPart;
        return true;
    }
    // Bounded by the table size so the value fits an int. Whether the partition exists is settled
    // in Finish, because mtd lines may still follow.
    if (!Num(word, &v) || v >= static_cast<uint64_t>(kMaxParts)) {
        return false;
    }
    *mtd = static_cast<int>(v);
    return true;
}

// powercut MTD|any erase|write N [midway]
bool AddPowerCut(char **arg, int n, Parse *p)
{
    Board *b = p->b;
    PowerCut c {};
    uint64_t v = 0;
    // The op and the count are required, and v is limited to 32 bits before the cast below.
    // cutLine is kept because the partition can still be refused after the last line is read.
    if (b->nCuts >= kMaxCuts || !PartWord(arg[0], &c.mtd) || !OpWord(arg[1], &c.op) || !Num(arg[2], &v) ||
        v == 0 || v > UINT32_MAX || !LastWord(arg, n, 3, "midway", &c.midway)) {
        return false;
    }
    c.nth = static_cast<uint32_t>(v);
    p->cutLine[b->nCuts] = p->line;
    b->cuts[b->nCuts++] = c;
    return true;
}

// tool NAME fail N [status S]
bool AddTool(char **arg, int n, Parse *p)
{
    Board *b = p->b;
    uint64_t v = 0;
    if (b->nTools >= kMaxTools || strcmp(arg[1], "fail") != 0 || !Num(arg[2], &v)) {
        return false;
    }
    // The entry is filled in place but counts only once nTools is raised at the end, so a bad
    // status word leaves it outside the list.
    Tool &tl = b->tools[b->nTools];
    CopyName(tl.name, sizeof(tl.name), arg[0]);
    tl.fail = static_cast<uint32_t>(v);
    tl.status = 1;
    // ParseLine lets through 3 or 5 words, so 5 means a status was written; otherwise the exit
    // status stays 1.
    if (n == 5) {
        if (strcmp(arg[3], "status") != 0 || !Num(arg[4], &v)) {
            return false;
        }
        tl.status = static_cast<int>(v);
    }
    b->nTools++;
    return true;
}

bool AddHal(char **arg, int, Parse *p)
{
    Board *b = p->b;
    if (b->nHal >= kMaxHal) {
        return false;
    }
    CopyName(b->hal[b->nHal].part, sizeof(b->hal[0].part), arg[0]);
    CopyName(b->hal[b->nHal].dev, sizeof(b->hal[0].dev), arg[1]);
    b->nHal++;
    return true;
}

bool SetLockAll(char **arg, int, Parse *p)
{
    bool all = false;
    if (!Choice(arg[0], "all", "none", &all)) {
        return false;
    }
    p->b->lockAll = all;
    // "lock none" also forgets single blocks locked by earlier lines, while "lock all" keeps them.
    // Lock lines after it add to the list again, so order matters here.
    if (!all) {
        p->b->nLocks = 0;
    }
    return true;
}

bool AddLock(char **arg, int, Parse *p) { return AddBlock(arg, p->line, p->locks, &p->b->nLocks); }

// The first word passed to Choice is the one that sets the flag, here "unsupported". The switches
// below follow the same pattern.
bool SetBadQuery(char **arg, int, Parse *p)
{
    return Choice(arg[0], "unsupported", "supported", &p->b->badQueryUnsupported);
}

bool SetNandRewrite(char **arg, int, Parse *p) { return Choice(arg[0], "and", "fail", &p->b->nandRewriteAnds); }

bool SetSigterm(char **arg, int, Parse *p) { return Choice(arg[0], "record", "reboot", &p->b->sigtermRecordOnly); }

bool SetTmpReboot(char **arg, int, Parse *p) { return Choice(arg[0], "yes", "no", &p->b->tmpReboot); }

bool SetServices(char **arg, int, Parse *p) { return Choice(arg[0], "yes", "no", &p->b->services); }

bool SetFactory(char **arg, int, Parse *p) { return Choice(arg[0], "blank", "image", &p->b->factoryBlank); }

bool SetUpdater(char **arg, int, Parse *p)
{
    CopyName(p->b->updater, sizeof(p->b->updater), arg[0]);
    return true;
}

struct Statement {
    const char *keyword;
    // ParseLine matches this exactly, which is why handlers may index arg up to their arity
    // without looking at n. A new row must not promise fewer words than its handler reads.
    int arity;  // words after the keyword
    Apply apply;
};

// A keyword with optional words has a row per form.
constexpr Statement kStatements[] = {
    {"flash", 1, SetFlash},
    {"erasesize", 1, SetEraseSize},
    {"pagesize", 1, SetPageSize},
    {"oobsize", 1, SetOobSize},
    {"chipsize", 1, SetChipSize},
    {"mtd", 4, AddMtd},
    {"mmcsize", 1, SetMmcSize},
    {"mmcpart", 4, AddMmcPart},
    {"bad", 2, AddBad},
    {"fault", 5, AddFault},
    {"fault", 6, AddFault},
    {"powercut", 3, AddPowerCut},
    {"powercut", 4, AddPowerCut},
    {"tool", 3, AddTool},
    {"tool", 5, AddTool},
    {"hal", 2, AddHal},
    {"lock", 1, SetLockAll},
    {"lock", 2, AddLock},
    {"badquery", 1, SetBadQuery},
    {"nandrewrite", 1, SetNandRewrite},
    {"sigterm", 1, SetSigterm},
    {"tmpreboot", 1, SetTmpReboot},
    {"services", 1, SetServices},
    {"factory", 1, SetFactory},
    {"updater", 1, SetUpdater},
};

// One line of words; false means malformed.
bool ParseLine(int n, char **t, Parse *p)
{
    for (const Statement &s : kStatements) {
        // Keyword and count must both match: "lock all" reaches SetLockAll and "lock 3 0x0"
        // reaches AddLock. An unknown keyword and a wrong number of words fail alike.
        if (strcmp(t[0], s.keyword) == 0 && n - 1 == s.arity) {
            return s.apply(t + 1, n - 1, p);
        }
    }
    return false;
}

// Line `lineNo` of the text, for a message.
void LineText(const char *text, int lineNo, char *out, size_t cap)
{
    const char *p = text;
    // Counts newlines the way ParseBoard numbers lines, blank and comment lines included, so both
    // agree on the line. Text with too few lines gives an empty string.
    for (int i = 1; i < lineNo && p != nullptr; ++i) {
        p = strchr(p, '\n');
        p = p != nullptr ? p + 1 : nullptr;
    }
    size_t len = p != nullptr ? strcspn(p, "\n") : 0;
    len = len < cap - 1 ? len : cap - 1;
    if (p != nullptr) {
        memcpy(out, p, len);
    }
    out[len] = '\0';
}

// The final checks' verdict: the line a value came from and why it cannot
// be used; -1 with the message in err.
struct Verdict {
    const char *text;
    char *err;
    size_t errLen;

    int Refuse(int line, const char *fmt, ...) const __attribute__((format(printf, 3, 4)))
    {
        char why[160];
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(why, sizeof(why), fmt, ap);
        va_end(ap);
        if (line == 0) {
            snprintf(err, errLen, "board.conf: %s", why);
        } else {
            char shown[200];
            LineText(text, line, shown, sizeof(shown));
            snprintf(err, errLen, "board.conf line %d: cannot use \"%s\": %s", line, shown, why);
        }
        return -1;
    }
};

// v & (v - 1) clears the lowest set bit: 0x20000 & 0x1FFFF is 0, while 0x30000 & 0x2FFFF leaves
// 0x20000.
constexpr bool PowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Sizes the launcher and the emulation can hold: the chip image and one
// state byte per erase block are made on the host.
constexpr uint64_t kMinEraseSize = 0x200;
constexpr uint64_t kMaxEraseSize = 0x4000000;
// With the smallest erase size this allows 0x100000000 / 0x200 = 0x800000 blocks, so at most 8 MiB
// of state bytes.
constexpr uint64_t kMaxChipSize = 0x100000000;
constexpr uint64_t kMaxMmcSize = 0x1000000000;

// a + b <= limit, without wrapping.
constexpr bool Fits(uint64_t off, uint64_t size, uint64_t limit) { return size <= limit && off <= limit - size; }

int CheckGeometry(const Board &b, const Parse &p, const Verdict &v)
{
    // Must stay the first check: the ones below divide by the erase size.
    if (!PowerOfTwo(b.eraseSize) || b.eraseSize < kMinEraseSize || b.eraseSize > kMaxEraseSize) {
        return v.Refuse(p.eraseLine, "the erase size must be a power of two from 0x%llx to 0x%llx",
                        static_cast<unsigned long long>(kMinEraseSize), static_cast<unsigned long long>(kMaxEraseSize));
    }
    // NOR is exempt because Finish replaces its page size.
    if (b.flashType != FLASH_NOR && (!PowerOfTwo(b.pageSize) || b.pageSize > b.eraseSize)) {
        // Whichever of the two lines came last made them disagree.
        return v.Refuse(p.pageLine > p.eraseLine ? p.pageLine : p.eraseLine,
                        "the page size must be a power of two no larger than the erase size");
    }
    if (b.chipSize % b.eraseSize != 0 || b.chipSize > kMaxChipSize) {
        return v.Refuse(p.chipLine, "the chip must be whole erase blocks, at most 0x%llx bytes",
                        static_cast<unsigned long long>(kMaxChipSize));
    }
    for (int i = 0; i < b.nParts; ++i) {
        const Part &pt = b.parts[i];
        // "erasesize 0x80000" on the default layout passes the chip check but fails here at mtd0,
        // whose 0x2C0000 bytes are five and a half blocks. mtdLine[0] is then 0, so the message
        // names no line.
        if (!Fits(pt.off, pt.size, b.chipSize) || pt.off % b.eraseSize != 0 || pt.size % b.eraseSize != 0) {
            return v.Refuse(p.mtdLine[i], "mtd%d does not fit the chip in whole erase blocks", i);
        }
    }
    if (b.nMmc > 0 && b.mmc[0].size > kMaxMmcSize) {
        return v.Refuse(p.mmcLine, "the eMMC chip may hold at most 0x%llx bytes", static_cast<unsigned long long>(kMaxMmcSize));
    }
    for (int i = 1; i < b.nMmc; ++i) {
        // Size 0 is a gap in the numbering, not a partition.
        if (b.mmc[i].size != 0 && !Fits(b.mmc[i].off, b.mmc[i].size, b.mmc[0].size)) {
            return v.Refuse(p.mmcPartLine[i], "mmcblk0p%d does not fit the eMMC chip", i);
        }
    }
    return 0;
}

// A written "MTD OFF" as the chip offset of its erase block.
int Resolve(const Board &b, const BlockRef &r, const Verdict &v, int *mtd, uint64_t *chipOff)
{
    // The number comes straight from the text, so this must precede the index into parts.
    if (r.mtd >= static_cast<uint64_t>(b.nParts)) {
        return v.Refuse(r.line, "no partition %llu on this board", static_cast<unsigned long long>(r.mtd));
    }
    const Part &pt = b.parts[r.mtd];
    // Any offset in the partition is accepted and rounded down to its block. With 0x20000 blocks,
    // "bad 3 0x2A000" becomes 0x20000 within mtd3 at 0x6C0000, giving chip offset 0x6E0000. The
    // sum is a block start because CheckGeometry made partitions start on one.
    if (r.off >= pt.size) {
        return v.Refuse(r.line, "offset 0x%llx is outside mtd%llu (0x%llx bytes)", static_cast<unsigned long long>(r.off),
                        static_cast<unsigned long long>(r.mtd), static_cast<unsigned long long>(pt.size));
    }
    *mtd = static_cast<int>(r.mtd);
    *chipOff = pt.off + (r.off - r.off % b.eraseSize);
    return 0;
}

// Every value against the layout in force once the whole text is read:
// nothing of the description is used before this holds.
int Finish(Board *b, Parse *p, const Verdict &v)
{
    // Comes first because Resolve relies on a nonzero erase size and aligned partitions.
    if (CheckGeometry(*b, *p, v) != 0) {
        return -1;
    }
    // Scratch for bad and locked blocks, which keep just the chip offset; faults store the
    // partition too.
    int mtd = 0;
    for (int i = 0; i < b->nBad; ++i) {
        if (Resolve(*b, p->bad[i], v, &mtd, &b->bad[i]) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < b->nLocks; ++i) {
        if (Resolve(*b, p->locks[i], v, &mtd, &b->locks[i]) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < b->nFaults; ++i) {
        if (Resolve(*b, p->faults[i], v, &b->faults[i].mtd, &b->faults[i].chipOff) != 0) {
            return -1;
        }
    }
    for (int i = 0; i < b->nCuts; ++i) {
        if (b->cuts[i].mtd != kAnyPart && b->cuts[i].mtd >= b->nParts) {
            return v.Refuse(p->cutLine[i], "no partition %d on this board", b->cuts[i].mtd);
        }
    }
    // Overrides any pagesize or oobsize line.
    if (b->flashType == FLASH_NOR) {
        b->pageSize = 1;
        b->oobSize = 0;
    }
    return 0;
}

}  // namespace

void DefaultBoard9(Board *b)
{
    // Zeroes the counters as well, which the append loop below relies on, and turns off the
    // switches not set at the end.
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
    b->services = true;
}

// Works directly in *b, so after -1 the Board is half changed and must not be used. The text has
// to stay unchanged during the call, since Finish quotes lines from it.
int ParseBoard(const char *text, Board *b, char *err, size_t errLen)
{
    Parse parse {};
    parse.b = b;
    int lineNo = 0;
    const char *p = text;
    while (*p != '\0') {
        const char *nl = strchr(p, '\n');
        size_t len = nl != nullptr ? static_cast<size_t>(nl - p) : strlen(p);
        char line[512];
        size_t n = len < sizeof(line) - 1 ? len : sizeof(line) - 1;
        // Split writes NULs into what it cuts, so it gets a copy and the original stays whole for
        // messages.
        memcpy(line, p, n);
        line[n] = '\0';
        parse.line = ++lineNo;
        char *tok[kMaxTok];
        int nt = Split(line, tok);
        if (nt > 0 && !ParseLine(nt, tok, &parse)) {
            snprintf(err, errLen, "board.conf line %d: cannot use \"%.*s\"", lineNo, static_cast<int>(n), p);
            return -1;
        }
        // Advances by the full length, not the copied n, so the tail of a line over 511 bytes is
        // not read as a line of its own.
        p += len;
        if (*p == '\n') {
            ++p;
        }
    }
    return Finish(b, &parse, Verdict {text, err, errLen});
}

// Returns the length without the NUL. outLen must be at least 1.
size_t FormatProcMtd(const Board &b, char *out, size_t outLen)
{
    size_t used = 0;
    auto add = [&](int n) {
        if (n > 0) {
            used += static_cast<size_t>(n);
            // snprintf returns the length it wanted, not what it wrote. With outLen 20 the 31-byte
            // header would put used at 31, past the buffer; it is held at 19, and later rows then
            // have room for just the NUL.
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

// Returns the first match, so an earlier tool line wins over a later one of the same name. The
// pointer leads into b and is valid as long as b is. Stored names are cut to 31 characters, so a
// longer name is not found.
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
