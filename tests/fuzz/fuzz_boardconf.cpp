// The simulated board's description (board.conf): written from inside the
// device, read by the launcher on the host. Whatever it says, a description
// taken leaves every offset the launcher and the emulation use inside the
// chip, and a refused one names its line.
#include <string>

#include "board_conf.h"
#include "fuzz_support.h"

namespace {

void CheckTaken(const sim::Board &b)
{
    const uint64_t chip = b.chipSize;
    if (b.eraseSize == 0 || chip == 0 || chip % b.eraseSize != 0) {
        fuzz::Fail("a chip that is not whole erase blocks");
    }
    if (b.nParts < 0 || b.nParts > sim::kMaxParts || b.nBad < 0 || b.nBad > sim::kMaxBad || b.nLocks < 0 ||
        b.nLocks > sim::kMaxLocks || b.nFaults < 0 || b.nFaults > sim::kMaxFaults || b.nCuts < 0 ||
        b.nCuts > sim::kMaxCuts || b.nMmc < 0 || b.nMmc > sim::kMaxMmc) {
        fuzz::Fail("a count outside its table");
    }
    for (int i = 0; i < b.nParts; ++i) {
        const sim::Part &p = b.parts[i];
        if (p.size > chip || p.off > chip - p.size) {
            fuzz::Fail("a partition outside the chip");
        }
        fuzz::CheckTerminated(p.name, "partition name");
    }
    for (int i = 0; i < b.nBad; ++i) {
        if (b.bad[i] >= chip || b.bad[i] % b.eraseSize != 0) {
            fuzz::Fail("a bad block outside the chip");
        }
    }
    for (int i = 0; i < b.nLocks; ++i) {
        if (b.locks[i] >= chip || b.locks[i] % b.eraseSize != 0) {
            fuzz::Fail("a locked block outside the chip");
        }
    }
    for (int i = 0; i < b.nFaults; ++i) {
        const sim::Fault &f = b.faults[i];
        if (f.mtd < 0 || f.mtd >= b.nParts || f.chipOff < b.parts[f.mtd].off ||
            f.chipOff >= b.parts[f.mtd].off + b.parts[f.mtd].size) {
            fuzz::Fail("a fault outside its partition");
        }
    }
    for (int i = 0; i < b.nCuts; ++i) {
        if (b.cuts[i].mtd != sim::kAnyPart && (b.cuts[i].mtd < 0 || b.cuts[i].mtd >= b.nParts)) {
            fuzz::Fail("a power cut on a partition the board lacks");
        }
    }
    for (int i = 1; i < b.nMmc; ++i) {
        if (b.mmc[i].size != 0 && (b.mmc[i].size > b.mmc[0].size || b.mmc[i].off > b.mmc[0].size - b.mmc[i].size)) {
            fuzz::Fail("an eMMC partition outside the chip");
        }
    }
    char mtd[4096];
    size_t n = sim::FormatProcMtd(b, mtd, sizeof(mtd));
    if (n >= sizeof(mtd) || mtd[n] != '\0') {
        fuzz::Fail("/proc/mtd text past its buffer");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    // The launcher reads the file as text: up to its first NUL.
    const std::string text(reinterpret_cast<const char *>(pData), ulSize);
    sim::Board b {};
    sim::DefaultBoard9(&b);
    char err[256];
    memset(err, 'x', sizeof(err));
    int ret = sim::ParseBoard(text.c_str(), &b, err, sizeof(err));
    fuzz::CheckCode(ret, {0, -1}, "ParseBoard");
    if (ret == 0) {
        CheckTaken(b);
        return 0;
    }
    fuzz::CheckTerminated(err, "refusal");
    if (strncmp(err, "board.conf", 10) != 0) {
        fuzz::Fail("a refusal that does not name board.conf");
    }
    return 0;
}
