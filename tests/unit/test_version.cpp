// The version file, the boot-loader revision, the record file helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "test_devroot.h"
#include "test_util.h"
#include "version/update_version.h"

namespace {

// When both files exist the reader takes this one and ignores kRootFile; the cases with R1 and P1
// show both sides of that choice.
const char *const kProgramFile = "/program/.version";
const char *const kRootFile = "/.version";

// Four lines feed five buffers, because the BUILD line carries two words, the date and then the
// time.
const std::string kFullFile = "PUB:V2.0.1.2\n"
                              "NEW:V5.1.0\n"
                              "INN:KTBQV300R003B03\n"
                              "BUILD:2024-03-07 09:05:03\n";

// Reads the version file in a device root, from texts prepared with "p",
// "n", "i", "d" and "t", and returns result, the five texts and the output.
std::string ReadVersions(const DeviceFiles &files)
{
    return WithDeviceRoot(files, [] {
        // The one-letter texts make untouched buffers visible: a file holding just "PUB:R1" gives
        // "0|R1|n|i|d|t|", so the four remaining letters prove that the reader wrote nothing
        // there. Starting from empty buffers, a field left alone and a field cleared would look
        // the same.
        char pub[VERSION_STR_LEN + 1] = "p";
        char nw[VERSION_STR_LEN + 1] = "n";
        char inn[VERSION_STR_LEN + 1] = "i";
        char date[VERSION_DATE_LEN + 1] = "d";
        char time[VERSION_TIME_LEN + 1] = "t";
        int ret = 0;
        // The reader reports a missing file on standard output, so the capture has to surround the
        // call; ret is set through the reference and joined with the rest afterwards.
        std::string out = CaptureStdout([&] { ret = UPDATE_ReadVersionFile(pub, nw, inn, date, time); });
        return std::to_string(ret) + "|" + pub + "|" + nw + "|" + inn + "|" + date + "|" + time + "|" + out;
    });
}

// Builds three-line records numbered upwards from first. Records(9, 4) holds the records 4 to 12,
// which is exactly the tail of Records(12), so the trim test can name its expected text with the
// same helper.
std::string Records(int count, int first = 1)
{
    std::string s;
    for (int i = first; i < first + count; ++i) {
        s += "Previous version: V" + std::to_string(i) + "\n";
        s += "Current version: V" + std::to_string(i + 1) + "\n";
        s += "Update time: " + std::to_string(i) + "\n";
    }
    return s;
}

} // namespace

TEST(VersionFile, KeysPathsAndFallbacks)
{
    // With the four characters of "PUB:" in front, 123 of these 200 fit into a piece of 127, and
    // the other 77 arrive as the next piece.
    const std::string longWord(200, 'x');
    struct Case {
        const char *name;
        DeviceFiles files;
        std::string expect;
    };
    // Without either file the three version texts become VERSION_UNKNOWN while date and time keep
    // "d" and "t", so a caller has to prepare those two itself. A key with no word after it also
    // leaves its buffer as it was, and the call still returns 0.
    const Case cases[] = {
        {"all keys", {{kProgramFile, kFullFile}}, "0|V2.0.1.2|V5.1.0|KTBQV300R003B03|2024-03-07|09:05:03|"},
        {"only /.version", {{kRootFile, "PUB:R1\n"}}, "0|R1|n|i|d|t|"},
        {"/program/.version first", {{kProgramFile, "PUB:P1\n"}, {kRootFile, "PUB:R1\n"}}, "0|P1|n|i|d|t|"},
        {"neither file",
         {},
         "-1|" VERSION_UNKNOWN "|" VERSION_UNKNOWN "|" VERSION_UNKNOWN "|d|t|open version file error\n"},
        {"no keys", {{kProgramFile, "hello\n\n"}}, "0|p|n|i|d|t|"},
        {"blanks after the key, first word only", {{kProgramFile, "PUB:   V9 V10\nNEW:\tN2\n"}}, "0|V9|N2|i|d|t|"},
        {"last of two lines wins", {{kProgramFile, "INN:KTBQV300R003B01\nINN:KTBQV300R003B02\n"}},
         "0|p|n|KTBQV300R003B02|d|t|"},
        {"case and position matter", {{kProgramFile, "pub:a\n PUB:b\nINNER:c\nBUILD2024\n"}}, "0|p|n|i|d|t|"},
        {"key without a word", {{kProgramFile, "PUB:\nNEW:   \n"}}, "0|p|n|i|d|t|"},
        {"date only", {{kProgramFile, "BUILD: 2023-12-31\n"}}, "0|p|n|i|2023-12-31|t|"},
        {"over-long words are cut", {{kProgramFile, "BUILD:2024-03-07-extra 09:05:03.123\n"}},
         "0|p|n|i|2024-03-07|09:05:03|"},
        // A 127-character piece leaves 123 for the word; the rest of the
        // line is a piece of its own that starts with no key.
        {"long line", {{kProgramFile, "PUB:" + longWord + "\nINN:I2\n"}},
         "0|" + std::string(123, 'x') + "|n|I2|d|t|"},
        {"no final line break", {{kProgramFile, "NEW:N7"}}, "0|p|N7|i|d|t|"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ReadVersions(c.files), c.expect) << c.name;
    }
}

// The last character read is dropped without a look at what it is. That removes the line break
// from a normal first line, but turns "1234" into "123". A missing file and an empty one both give
// -1 and VERSION_UNKNOWN.
TEST(VersionFile, UbootRevision)
{
    struct Case {
        const char *name;
        DeviceFiles files;
        std::string expect;
    };
    const Case cases[] = {
        {"first line without its end", {{"/proc/uboot_rev", "U-Boot 2010.06 (Mar 07 2024)\nsecond\n"}},
         "0|U-Boot 2010.06 (Mar 07 2024)"},
        {"no line end: last character lost", {{"/proc/uboot_rev", "1234"}}, "0|123"},
        {"long line cut", {{"/proc/uboot_rev", std::string(300, 'u') + "\n"}}, "0|" + std::string(127, 'u')},
        {"no file", {}, "-1|" VERSION_UNKNOWN},
        {"empty file", {{"/proc/uboot_rev", ""}}, "-1|" VERSION_UNKNOWN},
    };
    for (const Case &c : cases) {
        std::string got = WithDeviceRoot(c.files, [] {
            char rev[VERSION_UBOOT_LEN + 1];
            // Filling the whole array with a visible letter leaves no terminator of the test's
            // own, so one that the function failed to write would show as trailing z characters.
            memset(rev, 'z', sizeof(rev));
            int ret = UPDATE_GetUbootVersion(rev);
            // strnlen stops at the end of the array, which keeps the check itself within bounds
            // even if no terminator was written.
            return std::to_string(ret) + "|" + std::string(rev, strnlen(rev, sizeof(rev)));
        });
        EXPECT_EQ(got, c.expect) << c.name;
    }
}

// What is counted is the word "Previous", wherever it stands, and not lines or whole records: two
// on one line give 2, and "Previou s" gives 0. The long case puts the word at offsets 2000 and
// 5008 of a single line.
TEST(UpdateRecords, CountEveryOccurrence)
{
    const char *path = "/tmp/records.log";
    struct Case {
        const char *name;
        std::string text;
        uint32_t count;
    };
    const Case cases[] = {
        {"twelve records", Records(12), 12},
        {"twice on one line", "Previous Previous\nx\ny\n", 2},
        {"empty", "", 0},
        {"case-sensitive", "previous PREVIOUS Previou s\n", 0},
        {"across a long line", std::string(2000, 'a') + "Previous" + std::string(3000, 'b') + "Previous\n", 2},
    };
    for (const Case &c : cases) {
        WriteFile(path, c.text);
        // No case expects 77, so a match proves that the function stored its own result, including
        // the 0 for an empty file. After the file is gone the same value has to survive the failed
        // call.
        uint32_t count = 77;
        EXPECT_EQ(UPDATE_CountUpdateRecords(path, &count), 0) << c.name;
        EXPECT_EQ(count, c.count) << c.name;
    }
    unlink(path);
    uint32_t count = 77;
    EXPECT_EQ(UPDATE_CountUpdateRecords(path, &count), -1);
    EXPECT_EQ(count, 77u);
}

// The number of lines to drop comes from the count passed in, not from the file: (count - 9) * 3.
// For 12 that is 9 of 36 lines, for 10 it is 3, for 9 none. If the file has fewer lines than that,
// as with 6 lines against 9, the call returns -1 and the text stays complete.
TEST(UpdateRecords, TrimKeepsTheNewestNine)
{
    const char *path = "/tmp/records.log";
    struct Case {
        const char *name;
        std::string text;
        uint32_t count;
        int ret;
        std::string expect;
    };
    const Case cases[] = {
        {"twelve records keep the last 27 lines", Records(12), 12, 0, Records(9, 4)},
        {"ten records lose the first three lines", Records(10), 10, 0, Records(9, 2)},
        {"nine records stay", Records(9), 9, 0, Records(9)},
        {"fewer lines than to skip", Records(2), 12, -1, Records(2)},
        {"exactly the lines to skip", Records(1), 10, 0, ""},
        {"no final line break", Records(10) + "tail", 10, 0, Records(9, 2) + "tail"},
    };
    for (const Case &c : cases) {
        WriteFile(path, c.text);
        EXPECT_EQ(UPDATE_TrimUpdateRecords(path, c.count), c.ret) << c.name;
        EXPECT_EQ(ReadFile(path), c.expect) << c.name;
    }
    unlink(path);
    EXPECT_EQ(UPDATE_TrimUpdateRecords(path, 12), -1);
    EXPECT_NE(access(path, F_OK), 0) << "a missing file is not created";
}

TEST(UpdateRecords, TrimLongLinesInPlace)
{
    // A line longer than one 1023-character piece counts as two lines; what
    // follows is far longer than a stream buffer, so the copy runs while the
    // reader is still ahead of it in the same file.
    const char *path = "/tmp/records.log";
    // Forty lines of 5000 to 5039 characters, in letters from 'c' to 'v', make 200820 bytes with
    // the line breaks. Neighbouring lines differ in letter and length, so a block that is lost,
    // repeated or moved changes the text.
    std::string rest;
    for (int i = 0; i < 40; ++i) {
        rest += std::string(5000 + i, static_cast<char>('c' + i % 20)) + "\n";
    }
    // A count of 10 skips three lines. The 1500 letters and their line break are read as pieces of
    // 1023 and 478 and use up two of them, "b" is the third, and the kept text starts exactly at
    // rest.
    WriteFile(path, std::string(1500, 'a') + "\n" + "b\n" + rest);
    EXPECT_EQ(UPDATE_TrimUpdateRecords(path, 10), 0);
    std::string got = ReadFile(path);
    EXPECT_EQ(got.size(), rest.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both texts in full.
    EXPECT_TRUE(got == rest) << "trimmed text differs";
    unlink(path);
}

// The suffix is a dot and two digits each for year, month and day, taken as the value modulo 100:
// 2024 gives 24 and 2100 gives 00. Parts that are missing or not numeric count as 0, so "2024-3"
// becomes ".240300".
TEST(BuildDate, SuffixFromTheDate)
{
    struct Case {
        const char *date;
        const char *suffix;
    };
    const Case cases[] = {
        {"2024-03-07", ".240307"}, {"1999-12-31", ".991231"}, {"", ".000000"},
        {"Unknown", ".000000"},    {"2024-3", ".240300"},     {"2100-01-02", ".000102"},
        // Digits beyond any word: the value's last digits, on every word size.
        {"9999999999", ".990000"}, {"123456789012345678901-1-2", ".010102"},
    };
    for (const Case &c : cases) {
        char suffix[VERSION_SUFFIX_LEN + 1];
        char dst[VERSION_STR_LEN + 1] = "V5.1.0";
        UPDATE_AppendBuildDate(c.date, suffix, dst);
        EXPECT_STREQ(suffix, c.suffix) << c.date;
        EXPECT_EQ(std::string(dst), std::string("V5.1.0") + c.suffix) << c.date;
    }
    char suffix[VERSION_SUFFIX_LEN + 1];
    char dst[VERSION_STR_LEN + 1];
    // Three free characters remain before the terminator, so of ".240307" just ".24" fits. The
    // append has to cut there instead of writing past dst.
    memset(dst, 'v', VERSION_STR_LEN - 3);
    dst[VERSION_STR_LEN - 3] = '\0';
    UPDATE_AppendBuildDate("2024-03-07", suffix, dst);
    EXPECT_EQ(std::string(dst), std::string(VERSION_STR_LEN - 3, 'v') + ".24");
}
