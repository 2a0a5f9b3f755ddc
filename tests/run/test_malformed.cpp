// Damaged packages and public key files through the real executable on the
// simulated board 9: each one refused with its message and code, nothing
// written to the flash, no crash and no hang. The check-only runs of the
// whole table share one boot; a refused normal run reboots, so each has its own.
#include <cstdint>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "package/update_package.h"
#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"

using kit::Has;
using scenario::Device;
using scenario::RunResult;

namespace {

struct Input {
    std::string package;
    std::string key;
};

// The good package: three sub-images (boot loader, kernel, program by
// position) and the updater it carries.
const Input &Good()
{
    static const Input good = [] {
        kit::PackageSpec spec;
        spec.kernel = TestBytes(90000, 31);
        spec.program = TestBytes(120001, 32);
        spec.uboot = TestBytes(40000, 33);
        spec.updaterPath = scenario::Updater();
        return Input{kit::Build(spec), kit::PubKey()};
    }();
    return good;
}

uint32_t Le32(const std::string &p, size_t at)
{
    uint32_t v = 0;
    std::memcpy(&v, p.data() + at, sizeof(v));
    return v;
}

size_t Entry(uint32_t i)
{
    return UPDATE_FILE_STRUCT_OFFSET + i * sizeof(UPDATE_FILE_STRUCT_S);
}

constexpr size_t kLength = UPDATE_FILE_NAME_SIZE;
constexpr size_t kOffset = UPDATE_FILE_NAME_SIZE + 4;

// The n-th table entry that carries bytes.
uint32_t Carrying(const std::string &p, uint32_t n)
{
    const uint32_t count = Le32(p, UPDATE_FILE_NUM_OFFSET);
    for (uint32_t i = 0; i < count; ++i) {
        if (Le32(p, Entry(i) + kLength) != 0 && n-- == 0) {
            return i;
        }
    }
    ADD_FAILURE() << "no sub-image " << n;
    return 0;
}

using Damage = std::function<void(Input *)>;

Damage Cut(size_t at)
{
    return [at](Input *in) { in->package.resize(at); };
}

Damage CutEndOfTable()
{
    return [](Input *in) { in->package.resize(Entry(Le32(in->package, UPDATE_FILE_NUM_OFFSET))); };
}

Damage CutInside(uint32_t n)
{
    return [n](Input *in) {
        const size_t e = Entry(Carrying(in->package, n));
        in->package.resize(Le32(in->package, e + kOffset) + Le32(in->package, e + kLength) / 2);
    };
}

// A table value set, the package signed again: only the parsers stand in the way.
Damage Count(uint32_t value)
{
    return [value](Input *in) {
        kit::PutLe32(&in->package, UPDATE_FILE_NUM_OFFSET, value);
        kit::Resign(&in->package);
    };
}

// The n-th carrying entry moved to the offset that at(package size, length) gives.
Damage Move(uint32_t n, uint32_t length, std::function<uint32_t(size_t, uint32_t)> at)
{
    return [=](Input *in) {
        const size_t e = Entry(Carrying(in->package, n));
        const uint32_t len = length != 0 ? length : Le32(in->package, e + kLength);
        kit::PutLe32(&in->package, e + kOffset, at(in->package.size(), len));
        kit::PutLe32(&in->package, e + kLength, len);
        kit::Resign(&in->package);
    };
}

Damage OneBytePastEnd(uint32_t n)
{
    return Move(n, 0, [](size_t size, uint32_t len) { return static_cast<uint32_t>(size - len + 1); });
}

// Offset and length add up to 0x100 in 32 bits.
Damage Wrapping(uint32_t n)
{
    return Move(n, 0x200, [](size_t, uint32_t) { return 0xFFFFFF00u; });
}

Damage UnterminatedName(uint32_t n)
{
    return [n](Input *in) {
        in->package.replace(Entry(Carrying(in->package, n)), UPDATE_FILE_NAME_SIZE, UPDATE_FILE_NAME_SIZE, 'A');
        kit::Resign(&in->package);
    };
}

Damage NoDollar()
{
    return [](Input *in) {
        for (size_t i = 0; i < UPDATE_HEAD_TEXT_SIZE; ++i) {
            if (in->package[i] == '$') {
                in->package[i] = '_';
            }
        }
        kit::Resign(&in->package);
    };
}

Damage Key(std::function<std::string(const std::string &)> edit)
{
    return [edit](Input *in) { in->key = edit(in->key); };
}

std::string FirstLine(const std::string &key)
{
    return key.substr(0, key.find('\n') + 1);
}

std::string BadHex(const std::string &key)
{
    std::string k = key;
    k[k.find("N = ") + 6] = 'G';
    return k;
}

std::string ByteModulus(const std::string &key)
{
    return "N = 01\n" + key.substr(key.find("E = "));
}

struct Case {
    const char *name;
    Damage damage;
    int err;              // the error code of both runs; 0: accepted and written
    const char *message;  // shown by both runs; nullptr: none
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

// A package cut inside its 4096-byte head has no head; one whose count or
// table the head cannot hold has no table.
const char *const kNoHead = "Read version file failed!\n";
const char *const kNoSign = "Decrypt sha256 data failed!\n";
const char *const kNoCount = "Read image file failed. BinFile:/tmp/Program.bin\n";
const char *const kCrc = "update check crc failed.\n";
const char *const kOutside = "sub image 3 (kernel.img) out of range: offset ";

const Case kCases[] = {
    {"Cut0", Cut(0), -5, kNoHead},
    {"Cut255", Cut(255), -5, kNoHead},
    {"Cut256", Cut(256), -5, kNoHead},
    {"Cut1535", Cut(1535), -5, kNoHead},
    {"Cut1536", Cut(1536), -5, kNoHead},
    {"Cut2047", Cut(2047), -5, kNoHead},
    {"Cut2048", Cut(2048), -5, kNoHead},
    {"Cut2051", Cut(2051), -5, kNoHead},
    {"Cut2052", Cut(2052), -5, kNoHead},
    {"CutEndOfTable", CutEndOfTable(), -5, kNoHead},
    {"Cut4095", Cut(4095), -5, kNoHead},
    {"Cut4096", Cut(4096), -9, kCrc},
    {"CutInBootLoader", CutInside(0), -9, kCrc},
    {"CutInKernel", CutInside(1), -9, kCrc},
    {"CutInProgram", CutInside(2), -9, kCrc},
    {"CutInUpdater", CutInside(3), -9, kCrc},
    {"Count0", Count(0), -1, kNoCount},
    // The entries behind the real ones are empty: absent, and a full table is good.
    {"Count14", Count(14), 0, "sub image count 14\n"},
    {"Count15", Count(15), -1, kNoCount},
    {"CountHuge", Count(0xFFFFFFFF), -1, kNoCount},
    {"KernelOneBytePastEnd", OneBytePastEnd(1), -1, kOutside},
    {"KernelWrapsIn32Bits", Wrapping(1), -1, kOutside},
    // The program's position is the count: absent, and "all" needs it.
    {"Count4", Count(4), -1, "sub image 4 (program) absent: nothing to write to /dev/mtd5.\n"},
    // Cut to 127 characters; the names only show in the log.
    {"KernelNameWithoutTerminator", UnterminatedName(1), 0, nullptr},
    {"HeadWithoutDollar", NoDollar(), -7, "Invalid img version \n"},
    {"KeyMissingLines", Key(FirstLine), -1, "mpi_read_file failed, -2\n"},
    {"KeyBadHex", Key(BadHex), -1, kNoSign},
    {"KeyOneByteModulus", Key(ByteModulus), -1, kNoSign},
};

Input Damaged(const Case &c)
{
    Input in = Good();
    c.damage(&in);
    return in;
}

// ---- check-only runs, all in one boot ---------------------------------------

struct CheckRun {
    std::string out;   // the case's own output
    int status = -1;   // -1: the case never ended
    bool wrote = false;
};

const char *const kFence = "@@@ case ";

// Each case starts behind a fence: a shell whose PID it prints. PIDs rise
// in the device, so a flash operation belongs to the last fence below it.
std::map<std::string, CheckRun> RunAllChecks(RunResult *whole)
{
    Device dev;
    kit::SetUpSignedBoard(&dev);
    std::string script = "cd /; ";
    for (const Case &c : kCases) {
        const Input in = Damaged(c);
        const std::string dir = std::string("/srv/m/") + c.name;
        dev.File(dir + "/Program.bin", in.package);
        dev.File(dir + "/pub_key", in.key);
        script += "sh -c 'echo \"" + std::string(kFence) + c.name + " $$\"'; cat " + dir +
                  "/pub_key >/.pub_key && cp " + dir + "/Program.bin /tmp/ && timeout -s KILL 60 " +
                  scenario::Updater() + " -local /tmp all -check 2>&1; echo \"rc=$?\"; rm -f /tmp/Program.bin; ";
    }
    scenario::RunOptions opt;
    opt.timeout = 600;
    *whole = dev.Sh(script + "sh -c 'echo \"" + kFence + "end $$\"'", opt);

    std::map<std::string, CheckRun> runs;
    std::vector<std::pair<int, std::string>> fences;
    std::istringstream lines(whole->out);
    std::string name;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kFence, 0) == 0) {
            std::istringstream f(line.substr(strlen(kFence)));
            int pid = 0;
            f >> name >> pid;
            fences.emplace_back(pid, name);
        } else if (line.rfind("rc=", 0) == 0) {
            runs[name].status = atoi(line.c_str() + 3);
        } else {
            runs[name].out += line + "\n";
        }
    }
    for (const scenario::FlashOp &op : whole->flash) {
        if (op.op != "erase" && op.op != "write") {
            continue;
        }
        std::string owner = "(before the first case)";
        for (const auto &[pid, n] : fences) {
            if (pid < op.pid) {
                owner = n;
            }
        }
        runs[owner].wrote = true;
    }
    return runs;
}

// An exit code is the error code modulo 256; a crash or the kill of the
// time limit gives 128 and a signal number, none of the codes used here.
int ExitCode(int err)
{
    return err & 0xff;
}

bool Sanitized(const std::string &out)
{
    return Has(out, "Sanitizer") || Has(out, "runtime error:");
}

TEST(MalformedCheck, EveryCaseRefusedInOneBoot)
{
    RunResult whole;
    const std::map<std::string, CheckRun> runs = RunAllChecks(&whole);
    EXPECT_EQ(whole.down, "exit 0") << whole.out << whole.err;
    EXPECT_TRUE(whole.signals.empty());
    EXPECT_FALSE(runs.count("(before the first case)"));
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(runs.count(c.name)) << whole.out << whole.err;
        const CheckRun &r = runs.at(c.name);
        EXPECT_FALSE(Sanitized(r.out)) << r.out;
        EXPECT_FALSE(r.wrote);
        if (c.message != nullptr) {
            EXPECT_TRUE(Has(r.out, c.message)) << r.out;
        }
        EXPECT_EQ(r.status, ExitCode(c.err)) << r.out;
        EXPECT_EQ(Has(r.out, "load or update failed!err:" + std::to_string(c.err) + "\n"), c.err != 0) << r.out;
    }
}

class Malformed : public testing::TestWithParam<Case> {};

// A refused normal run says so and reboots, having written nothing; an
// accepted one updates.
TEST_P(Malformed, NormalRun)
{
    const Case &c = GetParam();
    const Input in = Damaged(c);
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/.pub_key", in.key);
    dev.File("/srv/pkg/Program.bin", in.package);
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ && exec " + scenario::Updater() +
                             " -local /tmp all -loop -w 2>&1",
                         kit::Recording(90));
    if (c.message != nullptr) {
        EXPECT_TRUE(Has(r.out, c.message)) << r.out;
    }
    EXPECT_FALSE(Sanitized(r.out)) << r.out;
    if (c.err != 0) {
        EXPECT_TRUE(Has(r.out, "Update failed. System reboot soon...")) << r.out;
        EXPECT_TRUE(kit::NothingWritten(r));
        EXPECT_EQ(r.down.rfind("reboot: signal 15 from pid", 0), 0u) << "crashed or hung: " << r.down;
    } else {
        EXPECT_TRUE(Has(r.out, "update all success!\n")) << r.out;
        EXPECT_EQ(r.down, "exit 0") << r.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Run, Malformed, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The first stage refuses a damaged package before it extracts its updater.
TEST(MalformedTwoStage, FirstStageRefusesBeforeTheUpdaterIsExtracted)
{
    Input in = Good();
    Count(15)(&in);
    Device dev;
    kit::SetUpSignedBoard(&dev);
    dev.File("/srv/pkg/Program.bin", in.package);
    scenario::RunOptions opt = kit::Recording(90);
    opt.keep.push_back("/tmp/busybox");
    RunResult r = dev.Sh("cp /srv/pkg/Program.bin /tmp/ && exec " + scenario::Updater() + " -local /tmp all", opt);
    EXPECT_TRUE(Has(r.out, kNoCount)) << r.out;
    EXPECT_FALSE(Has(r.out, "Launch update cmd")) << r.out;
    EXPECT_FALSE(r.HasKept("/tmp/busybox"));
    EXPECT_TRUE(kit::NothingWritten(r));
    EXPECT_EQ(r.down.rfind("reboot: signal 15 from pid", 0), 0u) << r.down;
}

}  // namespace
