// The update decision, the board compatibility check and the model copy rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/update_log.h"
#include "test_devroot.h"
#include "test_util.h"
#include "version/update_decision.h"
#include "version/update_version.h"

namespace {

const char *const kBoard = "DVX-K310-T27@32-B";
const char *const kLocalInner = "KTBQV300R003B03";
const char *const kLocalPub = "A1203P01";
const char *const kLogPath = "/tmp/decision.log";

constexpr uint16_t kFirstStage = 0x0043; // kernel, program and the first-stage bit
// The same targets as the first stage without 0x0040, so two cases that differ only in these
// constants show the effect of the stage alone.
constexpr uint16_t kSecondStage = 0x0003;

// The log's messages without their date, time and source position.
std::string LogMessages(const std::string &log)
{
    // Takes off a prefix such as "2024-03-07 09:05:03[file.cpp 12]", which changes with every run
    // and every edit of the logging code. A line without such a prefix is kept whole.
    static const std::regex prefix(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\[[^ \]]+ \d+\])");
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        out += std::regex_replace(line, prefix, "", std::regex_constants::format_first_only) + "\n";
    }
    return out;
}

// Each part is followed by the byte 1, the last one too, so empty parts survive: "0" and "" become
// "0\1\1" and split into two again. The parts may hold zero bytes and newlines but not the byte 1
// itself.
std::string Join(const std::vector<std::string> &parts)
{
    std::string s;
    for (const std::string &p : parts) {
        s += p + '\1';
    }
    return s;
}

std::vector<std::string> Split(const std::string &s)
{
    std::vector<std::string> parts;
    size_t start = 0;
    // Text behind the last mark is dropped, so a string without any mark gives no parts at all.
    // Decide relies on this to tell an error text from a result.
    for (size_t end; (end = s.find('\1', start)) != std::string::npos; start = end + 1) {
        parts.push_back(s.substr(start, end - start));
    }
    return parts;
}

// The start value 99 is none of the results the tests expect, so a decision that never ran cannot
// pass for one.
struct Decision {
    int rc = 99;
    uint32_t crc = 0;
    std::string out, log, head, compat;
    std::string imagePub, encrypt, ident, localPub, localInner;
    std::string setup; // why the device root could not be made
};

// The defaults are a plain second-stage update, neither forced nor a check run, so {} in a case
// stands for that.
struct Request {
    uint16_t force = 0, check = 0, type = kSecondStage;
};

std::string VersionFile(const std::string &pub, const std::string &inner)
{
    return "PUB:" + pub + "\nNEW:V5.1.0\nINN:" + inner + "\nBUILD:2024-03-07 09:05:03\n";
}

// The standard device: board kBoard with public version A1203P01. Most tests below pick image
// versions just above or below that one.
DeviceFiles Device(const std::string &pub = kLocalPub, const std::string &inner = kLocalInner)
{
    return {{"/program/.version", VersionFile(pub, inner)}, {"/proc/board_type", std::string(kBoard) + "\n"}};
}

// Builds the six fields, each closed by '$', with a fixed second one. Head("X", "A1203P01") gives
// "X$f2$A1203P01$123$SFX$$", where the last field is empty.
std::string Head(const std::string &inner, const std::string &pub, const std::string &crc = "123",
                 const std::string &suffix = "SFX", const std::string &mark = "")
{
    return inner + "$f2$" + pub + "$" + crc + "$" + suffix + "$" + mark + "$";
}

// The decision in a device root, with the head and list in buffers of the
// sizes the package reader fills.
// With a version file and a board type given, the decision for that board.
Decision Decide(const DeviceFiles &files, const Request &req, const std::string &head,
                const std::string &compat = kBoard, const char *pszVersionFile = nullptr,
                const char *pszBoard = nullptr)
{
    // Everything the caller needs leaves the device root through the one returned string, as the
    // log and the version file belong to that root.
    std::string got = WithDeviceRoot(files, [&] {
        char szHead[256] = {};
        char szCompat[1280] = {};
        // Copies at most the size of the buffer. A head of exactly 256 bytes therefore stands
        // there without a terminator, which one of the tests uses on purpose.
        memcpy(szHead, head.data(), std::min(head.size(), sizeof(szHead)));
        memcpy(szCompat, compat.data(), std::min(compat.size(), sizeof(szCompat)));
        // The version record is global, so it is emptied first and holds only what this decision
        // wrote.
        g_stVersionInfo = {};
        uint32_t crc = 0;
        int rc = 99;
        UPDATE_OpenLogAt(kLogPath);
        std::string out = CaptureStdout(
            [&] {
                // The form for another board is used only when a version file is named. Otherwise
                // the device's own files decide.
                rc = pszVersionFile == nullptr
                         ? UPDATE_CheckUpdateValid(req.force, req.check, req.type, szHead, szCompat, &crc)
                         : UPDATE_CheckUpdateValidFor(req.force, req.check, req.type, szHead, szCompat,
                                                      pszVersionFile, pszBoard, &crc);
            });
        // Must come before the log is read in the next statement, so that all messages are in the
        // file.
        UPDATE_CloseLog();
        const VERSION_INFO_S &v = g_stVersionInfo;
        // Head and list are passed on at full size, not up to the first zero byte, because the
        // check splits them in place and the tests look at the bytes behind the splits.
        return Join({std::to_string(rc), std::to_string(crc), out, LogMessages(ReadFile(kLogPath)),
                     std::string(szHead, sizeof(szHead)), std::string(szCompat, sizeof(szCompat)), v.szImagePubVer,
                     v.szEncryptFlag, v.szImageIdent, v.szLocalPubVer, v.szLocalInnerVer});
    });
    std::vector<std::string> p = Split(got);
    Decision d;
    // Eleven strings were joined above: six of the run and five of the version record. Any other
    // number means that the root was not set up, and the text is kept as the reason. Adding a part
    // means changing this number too.
    if (p.size() != 11) {
        d.setup = got;
        return d;
    }
    d.rc = std::stoi(p[0]);
    // The checksum can be as large as 4294967295, which does not fit an int, so it is read as
    // unsigned long.
    d.crc = static_cast<uint32_t>(std::stoul(p[1]));
    d.out = p[2];
    d.log = p[3];
    d.head = p[4];
    d.compat = p[5];
    d.imagePub = p[6];
    d.encrypt = p[7];
    d.ident = p[8];
    d.localPub = p[9];
    d.localInner = p[10];
    return d;
}

const std::string kNotNewer = "Local version bigger than or equal as update version, not need update!\n";

} // namespace

TEST(UpdateDecision, Outcomes)
{
    const std::string older = Head("KTBQV300R003B04", "A1203");
    const std::string newer = Head("KTBQV300R003B04", "A1204");
    const std::string pair = Head("KTBQV300R006B13", "A1204");
    const DeviceFiles pairDevice = Device(kLocalPub, "KTBQV300R006B70");
    // Force skips the version comparison and the special pairs but not the board check, which
    // still gives -8. The first stage skips only the comparison, so a special pair is refused with
    // -13, and a check run brings the comparison back. A version file that cannot be read gives
    // -7, like a version that is not newer.
    struct Case {
        const char *name;
        DeviceFiles files;
        Request req;
        std::string head, compat;
        int rc;
        std::string out; // the exact standard output, unless it starts with '*'
    } const cases[] = {
        {"newer package", Device(), {}, newer, kBoard, 0, "*"},
        {"older package", Device(), {}, older, kBoard, -7, "*"},
        {"equal package", Device(), {}, Head("X", kLocalPub), kBoard, -7, "*"},
        {"invalid image version", Device(), {}, Head("X", "V1204"), kBoard, -7,
         "Invalid img version V1204\n" + kNotNewer},
        {"force: older package", Device(), {.force = 1}, older, kBoard, 0, ""},
        {"force: special pair", pairDevice, {.force = 1}, pair, kBoard, 0, ""},
        {"force: wrong board", Device(), {.force = 1}, older, "OTHER-BOARD", -8, "Board type is not compatible.\n"},
        {"first stage: older package", Device(), {.type = kFirstStage}, older, kBoard, 0, ""},
        {"first stage check run: older package", Device(), {.check = 1, .type = kFirstStage}, older, kBoard, -7,
         "*"},
        {"second stage check run: newer package", Device(), {.check = 1}, newer, kBoard, 0, "*"},
        {"first stage: special pair still refused", pairDevice, {.type = kFirstStage}, pair, kBoard, -13,
         "Local version is KTBQV300R006B70, but New version is KTBQV300R006B13\n"},
        {"no version file", {{"/proc/board_type", std::string(kBoard) + "\n"}}, {}, newer, kBoard, -7,
         "open version file error\n"},
    };
    for (const Case &c : cases) {
        Decision d = Decide(c.files, c.req, c.head, c.compat);
        // Stops at the first device root that could not be made, as the results after it would
        // mean nothing.
        ASSERT_EQ(d.setup, "") << c.name;
        EXPECT_EQ(d.rc, c.rc) << c.name;
        if (c.out.starts_with('*')) {
            // For the rows marked '*' only the ending is checked: the refusal text must be there
            // exactly when the result is -7.
            EXPECT_EQ(d.out.ends_with(kNotNewer), c.rc == -7) << c.name << ": " << d.out;
        } else {
            EXPECT_EQ(d.out, c.out) << c.name;
        }
    }
}

// The package builder judges for a board it is not: that board's version
// file and type count, the device's own are not read.
TEST(UpdateDecision, ForAnotherBoard)
{
    DeviceFiles files = Device();
    files.push_back({"/tmp/other.version", VersionFile("A1205", "KTBQV300R006B70")});
    // A1204 is newer than the device's A1203P01 but older than the A1205 in the other file, so the
    // result tells which of the two was read. A missing other file gives -7 and does not fall back
    // to the device's own, which would give 0.
    const std::string newer = Head("KTBQV300R003B04", "A1204");
    struct Case {
        const char *name;
        const char *versionFile;
        const char *board;
        std::string head;
        int rc;
    } const cases[] = {
        {"its newer version refuses", "/tmp/other.version", kBoard, newer, -7},
        {"its board type is not listed", "/tmp/other.version", "OTHER-BOARD", newer, -8},
        {"its inner version makes a special pair", "/tmp/other.version", kBoard,
         Head("KTBQV300R006B13", "A1206"), -13},
        {"its version file is missing", "/tmp/none.version", kBoard, newer, -7},
        {"the device's own, for comparison", nullptr, nullptr, newer, 0},
    };
    for (const Case &c : cases) {
        Decision d = Decide(files, {}, c.head, kBoard, c.versionFile, c.board);
        ASSERT_EQ(d.setup, "") << c.name;
        EXPECT_EQ(d.rc, c.rc) << c.name << ": " << d.out;
        // The local version is compared only where the other file exists and the board check
        // passed. The null test has to come first, because a std::string must not be made from a
        // null pointer.
        if (c.versionFile != nullptr && c.rc != -8 && std::string(c.versionFile) != "/tmp/none.version") {
            EXPECT_EQ(d.localPub, "A1205") << c.name;
        }
    }
}

TEST(UpdateDecision, SpecialPairsWithTheLocalVersionFirst)
{
    // In each row the first text is the image's version and the second the device's. The image's
    // public version A1299 is newer than the local one, so a refusal can only come from the pair.
    const char *const pairs[][2] = {
        {"HLDJV500R002B01", "HLDJV500R002B70"}, {"HLDJV500R002B70", "HLDJV500R002B01"},
        {"HLDJV500R006B01", "HLDJV500R006B70"}, {"HLDJV500R006B70", "HLDJV500R006B01"},
        {"KTBQV300R006B13", "KTBQV300R006B70"}, {"KTBQV300R006B70", "KTBQV300R006B13"},
    };
    for (const auto &p : pairs) {
        // Compared on 15 characters: what follows them does not matter.
        Decision d = Decide(Device(kLocalPub, std::string(p[1]) + "-x"), {}, Head(std::string(p[0]) + "-y", "A1299"));
        EXPECT_EQ(d.rc, -13) << p[0];
        EXPECT_EQ(d.out, "Local version is " + std::string(p[1]) + "-x, but New version is " + p[0] + "-y\n");
    }
    // The reverse of a pair, or a pair with itself, is no cross-over.
    Decision d = Decide(Device(kLocalPub, "HLDJV500R002B01"), {}, Head("HLDJV500R002B01", "A1299"));
    EXPECT_EQ(d.rc, 0);
    // Both versions appear in the table but not in the same row, so they form no pair.
    d = Decide(Device(kLocalPub, "KTBQV300R006B13"), {}, Head("HLDJV500R002B70", "A1299"));
    EXPECT_EQ(d.rc, 0);
}

TEST(UpdateDecision, MessagesAndTheirForms)
{
    Decision d = Decide(Device(), {}, Head("KTBQV300R003B04", "A1204"));
    EXPECT_EQ(d.rc, 0);
    // The versions are compared as numbers: A1204 becomes 104000000 and A1203P01 becomes
    // 103010000, so the image is the larger one.
    EXPECT_EQ(d.out, "Image version A1204 (Type 12000, Value 104000000, L/C 0), "
                     "Board version A1203P01 (Type 12000, Value 103010000, L/C 0)\n");
    EXPECT_EQ(d.log, "Get compatible board type: DVX-K310-T27@32-B, pszBoardType: DVX-K310-T27@32-B\n"
                     "Board Compatible\n"
                     "BoardType:DVX-K310-T27@32-B, \n"
                     "Local InnerVersion: KTBQV300R003B03, \n"
                     "Image InnerVersion: KTBQV300R003B04, \n"
                     "Local PubVersion: A1203P01, \n"
                     "Image PubVersion: A1204\n" +
                         d.out);

    d = Decide({{"/proc/board_type", std::string(kBoard) + "\n"}}, {}, Head("I", "A1204"));
    EXPECT_EQ(d.rc, -7);
    EXPECT_EQ(d.out, "open version file error\n");
    // The log holds one line more than the standard output: the failed reading is noted there
    // only.
    EXPECT_EQ(d.log, "open version file error\nget Currentversion failed!\n");
    EXPECT_EQ(d.ident, "") << "nothing is taken from the head";

    // An unreadable board type is "Unknown", which only an entry "Unknown" lists.
    d = Decide({{"/program/.version", VersionFile(kLocalPub, kLocalInner)}}, {}, Head("I", "A1204"), "Unknown");
    EXPECT_EQ(d.rc, 0);
    d = Decide({{"/program/.version", VersionFile(kLocalPub, kLocalInner)}}, {}, Head("I", "A1204"));
    EXPECT_EQ(d.rc, -8);
    EXPECT_EQ(d.out, "Board type is not compatible.\n");
}

TEST(UpdateDecision, HeadFieldsAndTheVersionRecord)
{
    const std::string inner = "KTBQV300R003B04";
    // The three parts of the identity are 15, 37 and 40 characters long, 92 together. Cut to 64,
    // it keeps the first two whole and 12 characters of the suffix.
    const std::string pub = "A1204P02L03C12345" + std::string(20, 'p');
    const std::string suffix(40, 's');
    Decision d = Decide(Device(), {.force = 1}, Head(inner, pub, "4294967295", suffix, "ECI"));
    EXPECT_EQ(d.rc, 0);
    // The largest value of 32 bits must come through unchanged.
    EXPECT_EQ(d.crc, 4294967295u);
    EXPECT_EQ(d.imagePub, pub);
    EXPECT_EQ(d.encrypt, "ECI");
    EXPECT_EQ(d.ident, (inner + pub + suffix).substr(0, 64));
    EXPECT_EQ(d.localPub, kLocalPub);
    EXPECT_EQ(d.localInner, kLocalInner);
    // Every '$' is now a terminator: the head reads as field 1 alone.
    EXPECT_EQ(std::string(d.head.c_str()), inner);
    // The length is given because the expected text contains zero bytes, at which a plain literal
    // would end.
    EXPECT_EQ(d.head.substr(inner.size(), 5), std::string("\0f2\0A", 5));

    // The checksum is read from at most ten characters and ends at the first one that is not a
    // digit, so 42949672951 becomes 4294967295 and 12345junk becomes 12345. Fields that are not
    // there count as empty and simply add nothing to the identity.
    struct Case {
        const char *name;
        std::string head;
        uint32_t crc;
        std::string encrypt, ident;
    } const cases[] = {
        {"junk after the digits", Head("I", "P", "12345junk", "S", ""), 12345, "", "IPS"},
        {"more than ten digits are cut", Head("I", "P", "42949672951", "S", "eci"), 4294967295u, "eci", "IPS"},
        {"three fields only", "I$f2$P", 0, "", "IP"},
        {"field 1 alone", "I", 0, "", "I"},
    };
    for (const Case &c : cases) {
        d = Decide(Device(), {.force = 1}, c.head);
        EXPECT_EQ(d.crc, c.crc) << c.name;
        EXPECT_EQ(d.encrypt, c.encrypt) << c.name;
        EXPECT_EQ(d.ident, c.ident) << c.name;
    }

    // A head that fills its 256 bytes without a terminator ends there.
    std::string full = Head("I", "P", "7", "S", "ECI");
    full += std::string(256 - full.size(), 'z');
    d = Decide(Device(), {.force = 1}, full);
    EXPECT_EQ(d.crc, 7u);
    EXPECT_EQ(d.encrypt, "ECI");
    EXPECT_EQ(d.head.substr(0, 2), std::string("I\0", 2));
    // The last byte is still the filler, so no terminator was forced over it.
    EXPECT_EQ(d.head.substr(255), "z");
}

namespace {

struct Compat {
    int rc = 99;
    std::string out, log, list;
};

// Runs the board check alone, without a device root. The buffer has the 1280 bytes of the real
// list and is zeroed, so shorter lists are terminated and one of full length is not.
Compat CheckCompat(const std::string &list, const char *pszBoard)
{
    std::vector<char> buf(1280, '\0');
    memcpy(buf.data(), list.data(), std::min(list.size(), buf.size()));
    // Outside a device root: a log of this process's own.
    const std::string logPath = "/tmp/compat-" + std::to_string(getpid()) + ".log";
    unlink(logPath.c_str());
    Compat r;
    UPDATE_OpenLogAt(logPath.c_str());
    r.out = CaptureStdout([&] { r.rc = UPDATE_CheckBoardCompat(buf.data(), pszBoard); });
    UPDATE_CloseLog();
    r.log = LogMessages(ReadFile(logPath));
    unlink(logPath.c_str());
    // Takes as many bytes as were put in, zero bytes included, so the caller can see where the
    // check split the list.
    r.list.assign(buf.data(), std::min(list.size(), buf.size()));
    return r;
}

std::string Tried(const std::string &entry, const std::string &board)
{
    return "Get compatible board type: " + entry + ", pszBoardType: " + board + "\n";
}

const std::string kRefused = "Board type is not compatible.\n";

} // namespace

TEST(BoardCompat, ThirdEntryMatches)
{
    Compat r = CheckCompat("DVX-A$DVX-B$DVX-K310-T27@32-B$DVX-C", kBoard);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.log, Tried("DVX-A", kBoard) + Tried("DVX-B", kBoard) + Tried("DVX-K310-T27@32-B", kBoard) +
                         "Board Compatible\n");
    // The '$' behind the matching entry is replaced as well, but DVX-C never appears in the log.
    // The 35 bytes are the four entries of 5, 5, 17 and 5 characters and three zero bytes.
    EXPECT_EQ(r.list, std::string("DVX-A\0DVX-B\0DVX-K310-T27@32-B\0DVX-C", 35)) << "split in place up to the match";
}

TEST(BoardCompat, EntriesAndLimits)
{
    // Ends with a '$', so appending a board makes it entry 65, while dropping that last '$' leaves
    // exactly 64 entries. This puts a match on either side of the limit.
    std::string many;
    for (int i = 1; i <= 64; ++i) {
        many += "B" + std::to_string(i) + "$";
    }
    // Both sides are cut to 19 characters and must then be equal, so a shorter text that is only
    // the beginning of the other does not match. A trailing '$' opens one more, empty entry, which
    // is tried too.
    struct Case {
        const char *name;
        std::string list;
        const char *board;
        int rc;
        size_t tried; // entries logged
    } const cases[] = {
        {"a list without '$' is one entry", kBoard, kBoard, 0, 1},
        {"an entry longer than 19 matches on its first 19", "DVX-K310-T27@32-B-EXTRA-LONG", "DVX-K310-T27@32-B-E", 0,
         1},
        {"a board type longer than 19 matches on its first 19", "DVX-K310-T27@32-B-E", "DVX-K310-T27@32-B-EXTRA", 0,
         1},
        {"a board type that is a proper prefix", "DVX-K310-T27@32-B", "DVX-K310", -1, 1},
        {"an entry that is a proper prefix", "DVX-K310", kBoard, -1, 1},
        {"a match in entry 64", many.substr(0, many.size() - 1), "B64", 0, 64},
        {"a match in entry 65 is not found", many + kBoard, kBoard, -1, 64},
        {"an empty entry after a trailing '$'", "B1$", kBoard, -1, 2},
        {"Unknown matches Unknown", "B1$Unknown", "Unknown", 0, 2},
        {"Unknown matches nothing else", "B1$Unknow$UnknownX", "Unknown", -1, 3},
    };
    for (const Case &c : cases) {
        Compat r = CheckCompat(c.list, c.board);
        EXPECT_EQ(r.rc, c.rc) << c.name;
        EXPECT_EQ(r.out, c.rc == 0 ? "" : kRefused) << c.name;
        size_t tried = 0;
        // Moving on by one after each hit keeps the search from finding the same place again.
        for (size_t at = 0; (at = r.log.find("Get compatible board type: ", at)) != std::string::npos; ++at) {
            ++tried;
        }
        EXPECT_EQ(tried, c.tried) << c.name;
        EXPECT_EQ(r.log.ends_with("Board Compatible\n"), c.rc == 0) << c.name;
    }
    // Each entry is logged as compared: its first 19 characters.
    Compat r = CheckCompat("DVX-K310-T27@32-B-EXTRA-LONG", "X");
    EXPECT_EQ(r.log, Tried("DVX-K310-T27@32-B-E", "X") + kRefused);
}

TEST(BoardCompat, ListFillingItsWholeBlock)
{
    // 1280 bytes and no terminator: the last entry ends with the block.
    std::string list = std::string(1280 - 1 - strlen(kBoard), 'x') + "$" + kBoard;
    ASSERT_EQ(list.size(), 1280u);
    Compat r = CheckCompat(list, kBoard);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.log, Tried(std::string(19, 'x'), kBoard) + Tried(kBoard, kBoard) + "Board Compatible\n");
}

TEST(ModelCopy, Thresholds)
{
    // The copy is needed when the update crosses the step from 29/30 to 29/31: the local version
    // at or below the first and the image at or above the second. Starting at 29/31 or ending at
    // 29/30 gives 0. It also takes one of two local inner versions, compared on 15 characters.
    struct Case {
        const char *name;
        const char *inner, *localPub, *imagePub;
        int expect;
    } const cases[] = {
        {"29/30 to 29/31", "KTBQV300R003B03", "A1229P30", "A1229P31", 1},
        {"29/30 to 29/30", "KTBQV300R003B03", "A1229P30", "A1229P30", 0},
        {"29/31 to 30/01", "KTBQV300R003B03", "A1229P31", "A1230P01", 0},
        {"29/31 to 29/99", "KTBQV300R003B03", "A1229P31", "A1229P99", 0},
        {"28/99 to 30/00", "KTBQV300R003B03", "A1228P99", "A1230P00", 1},
        {"30/00 to 31/00", "KTBQV300R003B03", "A1230P00", "A1231P00", 0},
        {"the other product line", "PWMZV300R001B11", "A1229P30", "A1229P31", 1},
        {"another local inner version", "KTBQV300R003B04", "A1229P30", "A1229P31", 0},
        {"inner versions compared on 15 characters", "KTBQV300R003B03-2", "A1229P30", "A1229P31", 1},
        {"an empty local version is below", "KTBQV300R003B03", "", "A1230", 1},
        {"an image version that ends early is below", "KTBQV300R003B03", "A1229P30", "A12", 0},
        {"Unknown versions", "KTBQV300R003B03", VERSION_UNKNOWN, VERSION_UNKNOWN, 0},
    };
    for (const Case &c : cases) {
        // Leftovers of longer texts behind the terminator must not count.
        memset(&g_stVersionInfo, '9', sizeof(g_stVersionInfo));
        // Each strcpy sets the terminator within the run of nines. Code that read on behind it
        // would take the image version "A12" for a high one and return 1 instead of 0.
        strcpy(g_stVersionInfo.szLocalInnerVer, c.inner);
        strcpy(g_stVersionInfo.szLocalPubVer, c.localPub);
        strcpy(g_stVersionInfo.szImagePubVer, c.imagePub);
        int ret = 99;
        std::string out = CaptureStdout([&] { ret = UPDATE_NeedCopyModel(); });
        EXPECT_EQ(ret, c.expect) << c.name;
        EXPECT_EQ(out, c.expect == 1 ? "\nneed to cp Mmodel to 20G\n" : "") << c.name;
    }
    // Leaves the global record empty, so that the nines do not reach a later test.
    g_stVersionInfo = {};
}
