/*
 * Feeds hand-made packages to the head reader, the table reader and the path and range checks,
 * then compares return codes, filled buffers and log text. A head takes 4096 bytes: text at 0,
 * compatibility list at 256, a 512-byte signature block at 1536, the entry count at 2048 and
 * 144-byte entries from 2052. ReadHead works in a private root and gets its results back as one
 * string, while the FileStruct fixture uses /tmp directly and its tests also look at the global
 * g_ulSubImageNum.
 */
#include <gtest/gtest.h>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "test_package_util.h"
#include "base/update_log.h"

using namespace pkgtest;

namespace {

const std::string kHead = "KTBQV300R003B03$x$V3.0.12$123$S$$";

struct HeadResult {
    // Stays -99 if the text from the private root is too short to take apart; no test expects that
    // code.
    int rc = -99;
    std::string head, compat, digSig, log;
};

// UPDATE_GetImageHead in a private root holding the given files.
HeadResult ReadHead(const std::map<std::string, std::string> &files, uint16_t usTransType, const char *pszPath)
{
    std::string out = WithRoot(files, [&] {
        char head[256] = {}, compat[1280] = {};
        unsigned char dig[33] = {};
        UPDATE_OpenLogAt("/update.log");
        int rc = UPDATE_GetImageHead(usTransType, "", "", "", "", "", pszPath, head, compat, dig);
        UPDATE_CloseLog();
        std::string log = ReadFile("/update.log");
        // The buffers go in at full width, NULs included, so the tests can see every byte and the
        // reader can cut at fixed offsets; '\1' ends the digits of rc.
        return std::to_string(rc) + '\1' + std::string(head, 256) + std::string(compat, 1280) +
               std::string(reinterpret_cast<char *>(dig), 33) + log;
    });
    HeadResult r;
    size_t sep = out.find('\1');
    if (sep == std::string::npos || out.size() < sep + 1 + 256 + 1280 + 33) {
        return r;
    }
    r.rc = std::stoi(out.substr(0, sep));
    r.head = out.substr(sep + 1, 256);
    // Offsets count from the separator: 1 + 256 = 257, 257 + 1280 = 1537, 1537 + 33 = 1570, where
    // the log begins.
    r.compat = out.substr(sep + 257, 1280);
    r.digSig = out.substr(sep + 1537, 33);
    r.log = out.substr(sep + 1570);
    return r;
}

// s must not be longer than n: the unsigned difference would wrap and the string constructor would
// throw.
std::string Padded(const std::string &s, size_t n)
{
    return s + std::string(n - s.size(), '\0');
}

} // namespace

TEST(HeadFields, SplitByPosition)
{
    struct Case {
        const char *what;
        std::string text;
        const char *inner, *pub, *crcText, *suffix, *mark;
        uint32_t crc;
    } const cases[] = {
        {"six fields, encrypted", "IV$f2$PV$77$SX$ECI$", "IV", "PV", "77", "SX", "ECI", 77},
        {"five fields: not encrypted", "IV$f2$PV$77$SX", "IV", "PV", "77", "SX", "", 77},
        {"three fields: CRC 0", "IV$f2$PV", "IV", "PV", "", "", "", 0},
        {"field 4 taken modulo 2^32", "IV$$PV$4294967297$$$", "IV", "PV", "4294967297", "", "", 1},
        {"field 4 cut to 10 characters", "IV$$PV$123456789012$$$", "IV", "PV", "1234567890", "", "", 1234567890},
        {"fields after the sixth ignored", "a$b$c$1$e$ECI$g$h", "a", "c", "1", "e", "ECI", 1},
        {"mark cut to 16 characters", "a$$c$1$e$" + std::string(20, 'M'), "a", "c", "1", "e", "MMMMMMMMMMMMMMMM", 1},
    };
    // Field 4 is first cut to 10 characters, then reduced to 32 bits. 4294967297 has just 10 and
    // is 2^32 + 1, so the CRC is 1; 123456789012 becomes 1234567890, which fits. The text kept in
    // szCrc is the cut one, not the reduced number.
    for (const Case &c : cases) {
        UPDATE_HEAD_FIELDS_S f;
        UPDATE_SplitHead(c.text.c_str(), &f);
        EXPECT_STREQ(f.szInnerVer, c.inner) << c.what;
        EXPECT_STREQ(f.szPubVer, c.pub) << c.what;
        EXPECT_STREQ(f.szCrc, c.crcText) << c.what;
        EXPECT_STREQ(f.szSuffix, c.suffix) << c.what;
        EXPECT_STREQ(f.szEncryptFlag, c.mark) << c.what;
        EXPECT_EQ(f.ulCrc, c.crc) << c.what;
    }
    // A 256-byte head without NUL: the split stops at the buffer's end.
    std::string full(256, 'A');
    // The second field then runs from index 11 to 255, 245 characters, of which szField2 keeps 32.
    full[10] = '$';
    std::string buf = full + "$$$99$"; // beyond the head: must not be read
    UPDATE_HEAD_FIELDS_S f;
    UPDATE_SplitHead(buf.c_str(), &f);
    EXPECT_EQ(std::string(f.szField2), std::string(32, 'A'));
    EXPECT_EQ(f.ulCrc, 0U);
}

TEST(ImageHead, WithoutPublicKeyTheSignatureIsNotRead)
{
    // A signature block of garbage would fail to decrypt if it were read.
    std::string pkg = MakeHead(kHead, "B1$B2", {{"k", 1, 4096, 0}}, 1) + "x";
    HeadResult r = ReadHead({{"pkg/Program.bin", pkg}}, 3, "/pkg/Program.bin");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.head, Padded(kHead, 256));
    EXPECT_EQ(r.compat, Padded("B1$B2", 1280));
    // ReadHead zeroes the buffer before the call, so 33 zeros mean that no digest was put there.
    EXPECT_EQ(r.digSig, std::string(33, '\0'));
    EXPECT_NE(r.log.find("open file:/pkg/Program.bin"), std::string::npos);
    EXPECT_NE(r.log.find("read head:" + kHead + ", compatlist:B1$B2\n"), std::string::npos);
}

TEST(ImageHead, SignatureIsDecryptedIntoDigSig)
{
    TestKey key = MakeTestKey(2048);
    const std::string digest = TestBytes(32, 31);
    std::string sign = OpenSslRawSign(key, Type1Block(key.bytes, digest));
    // A 2048-bit key gives 256 bytes of signature; the filler brings it to the 512 the head sets
    // aside.
    sign.resize(512, '\x33'); // the rest of the block is not read
    std::string pkg = MakeHead(kHead, "B1", {{"k", 1, 4096, 0}}, 1, sign) + "x";
    HeadResult r = ReadHead({{".pub_key", key.pubKey}, {"Program.bin", pkg}}, 3, "Program.bin");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.digSig, digest + std::string(1, '\0'));

    // These bytes were not made with the key, so they do not decrypt to a padded digest, and the
    // whole read fails with -1.
    std::string bad = MakeHead(kHead, "B1", {{"k", 1, 4096, 0}}, 1, std::string(512, '\x01')) + "x";
    r = ReadHead({{".pub_key", key.pubKey}, {"Program.bin", bad}}, 3, "Program.bin");
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("Decrypt sha256 data failed!"), std::string::npos);
}

// A file that ends inside the 4096-byte head has no head: a read failure,
// never zeros read as fields, a signature or a CRC.
TEST(ImageHead, FilesShorterThanTheHeadAreReadFailures)
{
    TestKey key = MakeTestKey(1024);
    const std::string head = MakeHead("IV$$PV$4294967295$$$", "B1", {{"k", 0, 4096, 0}}, 1);
    // The cuts fall at different parts of the head: 1536 is 256 + 1280, just before the signature;
    // 3000 lies behind the single entry, which ends at 2052 + 144 = 2196, so a reader content with
    // the table alone would accept it.
    struct Case {
        const char *name;
        std::string file;
        bool pubKey;
    } const cases[] = {
        {"empty, with the public key", "", true},
        {"six bytes", "IV$$PV", false},
        {"head text and list, no signature, with the public key", head.substr(0, 1536), true},
        {"table whole, CRC of no data, no public key", head.substr(0, 3000), false},
        {"one byte short", head.substr(0, 4095), false},
    };
    for (const Case &c : cases) {
        std::map<std::string, std::string> files = {{"Program.bin", c.file}};
        if (c.pubKey) {
            files[".pub_key"] = key.pubKey;
        }
        HeadResult r = ReadHead(files, 3, "Program.bin");
        // A short file gives -5, a missing one -3 (see UnterminatedTexts). The length has to be
        // noticed before decryption, or the cases with a key would end in the signature error
        // instead.
        EXPECT_EQ(r.rc, -5) << c.name;
        EXPECT_NE(r.log.find("]Read version file failed!\n"), std::string::npos) << c.name << r.log;
        EXPECT_EQ(r.log.find("Decrypt sha256"), std::string::npos) << c.name;
    }
    HeadResult r = ReadHead({{"Program.bin", head}}, 3, "Program.bin");
    EXPECT_EQ(r.rc, 0);
}

TEST(ImageHead, UnterminatedTexts)
{
    // 256 characters without NUL, and a list without NUL: the log line holds
    // exactly those and nothing that lies behind the buffers.
    std::string head(256, 'H');
    std::string compat(1280, 'C');
    // The Z bytes follow the list directly in the file, so a read or print that ran past the 1280
    // characters would show them.
    HeadResult r = ReadHead({{"Program.bin", head + compat + std::string(4096, 'Z')}}, 3, "Program.bin");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.head, head);
    EXPECT_NE(r.log.find("read head:" + head + ", compatlist:" + compat + "\n"), std::string::npos);

    r = ReadHead({}, 3, "/none/Program.bin");
    EXPECT_EQ(r.rc, -3);
    EXPECT_NE(r.log.find("Get version failed (error No such file or directory)"), std::string::npos);
}

// The head reader fetches first: a fetch that fails ends it with the fetch's
// code; a cloud package already in /tmp is read without a transfer; local
// kinds read the path they were given.
TEST(ImageHead, FetchesBeforeReading)
{
    // Same file name, different text: the first field tells which of the two was read.
    std::map<std::string, std::string> files = {{"tmp/Program.bin", Padded("fetched$", 4096)},
                                                {"Program.bin", Padded("local$", 4096)}};
    // No shell in this root: every TFTP attempt fails.
    HeadResult r = ReadHead(files, 0, "Program.bin");
    // Kind 0 ends with -1 although Program.bin exists at the given path: there is no falling back
    // to a local file.
    EXPECT_EQ(r.rc, -1);
    EXPECT_NE(r.log.find("]Get remote bin file failed.\n"), std::string::npos) << r.log;
    EXPECT_EQ(r.head, std::string(256, '\0'));

    r = ReadHead(files, 5, "/tmp/Program.bin");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.head.substr(0, 8), "fetched$");
    for (uint16_t kind : {2, 3}) {
        EXPECT_EQ(ReadHead(files, kind, "Program.bin").head.substr(0, 6), "local$") << kind;
    }
}

class FileStruct : public ::testing::Test {
protected:
    std::string log;
    // Returns the table, which the caller releases with free, or null on failure. The log is
    // removed after each read, so the member log holds the messages of the latest call alone.
    UPDATE_FILE_STRUCT_S *Read(const std::string &file)
    {
        WriteFile("/tmp/Program.bin", file);
        UPDATE_OpenLogAt("/tmp/fs.log");
        UPDATE_FILE_STRUCT_S *t = UPDATE_GetFileStruct("/tmp/Program.bin");
        UPDATE_CloseLog();
        log = ReadFile("/tmp/fs.log");
        unlink("/tmp/fs.log");
        return t;
    }
};

TEST_F(FileStruct, ReadsTheTableAndSetsTheCount)
{
    std::vector<Entry> table;
    for (uint32_t i = 0; i < 9; i++) {
        // Entry 3 becomes length 103, offset 4096 + 3000 = 7096 and flash offset 3 * 16 = 48.
        // Entry 1 has length 0 but keeps its place, so the later indexes do not shift.
        table.push_back({"img" + std::to_string(i), i == 1 ? 0 : 100 + i, 4096 + i * 1000, i * 16});
    }
    std::string head = MakeHead(kHead, "", table, 9);
    UPDATE_FILE_STRUCT_S *t = Read(head);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(g_ulSubImageNum, 9U);
    EXPECT_NE(log.find("sub image count 9"), std::string::npos);
    EXPECT_STREQ(t[3].szFileName, "img3");
    EXPECT_EQ(t[3].ulFileLength, 103U);
    EXPECT_EQ(t[3].ulFileOffset, 7096U);
    EXPECT_EQ(t[3].ulFlashOffset, 48U);
    // Nine entries: the updater at 4 + 4 is there, the archive at 4 + 6 is not.
    EXPECT_NE(UPDATE_GetFileEntry(t, g_ulSubImageNum, 4 + UPDATE_POS_UPDATER), nullptr);
    EXPECT_EQ(UPDATE_GetFileEntry(t, g_ulSubImageNum, 4 + UPDATE_POS_CUSTOM), nullptr);
    EXPECT_EQ(UPDATE_GetFileEntry(t, g_ulSubImageNum, -1), nullptr);
    free(t);
}

TEST_F(FileStruct, TableCutShortIsAReadFailure)
{
    // The count says 5, but the file is cut at byte 2296, 100 bytes into the second entry.
    std::string head = MakeHead(kHead, "", {{"a", 5, 4096, 0}, {"b", 6, 4101, 0}}, 5);
    EXPECT_EQ(Read(head.substr(0, 2052 + 144 + 100)), nullptr);
    EXPECT_NE(log.find("]Read image file failed.\n"), std::string::npos) << log;
    EXPECT_EQ(g_ulSubImageNum, 0U);
    // The table reader needs the counted entries and no more: 2052 + 5 * 144 = 2772 bytes are
    // enough, where the head reader insists on 4096.
    UPDATE_FILE_STRUCT_S *t = Read(head.substr(0, 2052 + 5 * 144));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[1].ulFileLength, 6U);
    free(t);
}

TEST_F(FileStruct, BadCountsAndNames)
{
    EXPECT_EQ(Read(MakeHead(kHead, "", {}, 0)), nullptr);
    EXPECT_NE(log.find("Read image file failed. BinFile:/tmp/Program.bin"), std::string::npos);
    EXPECT_EQ(g_ulSubImageNum, 0U);
    EXPECT_EQ(Read(std::string(2050, '\0')), nullptr); // count cut short
    EXPECT_NE(log.find("Read image file failed. BinFile:/tmp/Program.bin"), std::string::npos);
    unlink("/tmp/Program.bin");
    EXPECT_EQ(UPDATE_GetFileStruct("/tmp/Program.bin"), nullptr);
    // A name filling all 128 bytes is cut so that it ends inside its entry.
    UPDATE_FILE_STRUCT_S *t = Read(MakeHead(kHead, "", {{std::string(128, 'n'), 1, 4096, 0}}, 1));
    ASSERT_NE(t, nullptr);
    // 127 characters and the NUL fill the 128-byte field; the last n gives way to the NUL.
    EXPECT_EQ(std::string(t[0].szFileName), std::string(127, 'n'));
    free(t);
}

TEST_F(FileStruct, CountsTheHeadCannotHoldAreRefusedBeforeAllocating)
{
    // 14 is the most a head can hold: 2052 + 14 * 144 = 4068 fits in 4096, while 15 entries would
    // end at 4212.
    UPDATE_FILE_STRUCT_S *t = Read(MakeHead(kHead, "", {{"a", 5, 4096, 0}}, 14));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(g_ulSubImageNum, 14U);
    free(t);
    for (uint32_t count : {15U, 0x01000000U, 0xFFFFFFFFU}) {
        EXPECT_EQ(Read(MakeHead(kHead, "", {{"a", 5, 4096, 0}}, count)), nullptr) << count;
        EXPECT_NE(log.find("]Read image file failed. BinFile:/tmp/Program.bin\n"), std::string::npos) << log;
        // The count line is missing from the log, so the refusal comes before that point is
        // reached.
        EXPECT_EQ(log.find("sub image count"), std::string::npos) << log;
        EXPECT_EQ(g_ulSubImageNum, 0U);
    }
}

TEST(FileEntry, InsideThePackage)
{
    const uint64_t size = 10000;
    struct Case {
        const char *what;
        uint32_t offset, length;
        bool inside;
    } const cases[] = {
        {"whole tail", 4096, 10000 - 4096, true},
        {"absent", 0xFFFFFFF0U, 0, true},
        {"one byte past the end", 4096, 10000 - 4095, false},
        {"offset past the end", 10000, 1, false},
        {"length past the end", 0, 0xFFFFFFFFU, false},
        {"end wraps in 32 bits", 0xFFFFFF00U, 0x200, false},
    };
    // An entry may end exactly at the package's end: 4096 + 5904 = 10000 is inside, one byte more
    // is not. Length 0 marks an absent entry and passes with any offset. 0xFFFFFF00 + 0x200 is
    // 0x100000100, which 32 bits would cut to 0x100 and wrongly take as inside.
    for (const Case &c : cases) {
        UPDATE_FILE_STRUCT_S e{};
        e.ulFileOffset = c.offset;
        e.ulFileLength = c.length;
        EXPECT_EQ(UPDATE_EntryInPackage(&e, size), c.inside) << c.what;
    }
    // A package past 4 GiB still cannot hold an end that wraps.
    UPDATE_FILE_STRUCT_S e{};
    e.ulFileOffset = 0xFFFFFF00U;
    e.ulFileLength = 0x200;
    // The size is 8 GiB, so the true end just above 4 GiB would fit; the entry is still refused
    // because its end exceeds 32 bits.
    EXPECT_FALSE(UPDATE_EntryInPackage(&e, 0x200000000ULL));
}

TEST(BinDir, DirectoryOfThePackage)
{
    // The directory is whatever stands before "Program.bin", its slash included; text behind the
    // name is ignored and a bare name gives ".". The name is case-sensitive. The limit is 511
    // characters: "/" and 510 d's just fit, 600 are refused. A null dir means the expected text is
    // computed from the path.
    struct Case {
        std::string path;
        int rc;
        const char *dir;
        const char *message;
    } const cases[] = {
        {"Program.bin", 0, ".", nullptr},
        {"/a/Program.bin.old", 0, "/a/", nullptr},
        {"/mnt/usb/Program.bin", 0, "/mnt/usb/", nullptr},
        {"/" + std::string(510, 'd') + "Program.bin", 0, nullptr, nullptr},
        {"/mnt/usb/program.bin", -1, "", "update invalid bin file /mnt/usb/program.bin (no Program.bin).\n"},
        {std::string(600, 'd') + "Program.bin", -1, "", "(unexpected size 600, max 511).\n"},
    };
    for (const Case &c : cases) {
        char dir[512];
        // Zeroed so that a failing call which leaves the buffer alone compares equal to "".
        std::memset(dir, 0, sizeof(dir));
        int rc = 0;
        std::string out = CaptureStdout([&] { rc = UPDATE_GetBinDir(c.path.c_str(), dir); });
        EXPECT_EQ(rc, c.rc) << c.path;
        if (c.dir != nullptr) {
            EXPECT_STREQ(dir, c.dir) << c.path;
        } else {
            EXPECT_EQ(std::string(dir), c.path.substr(0, 511)) << c.path;
        }
        if (c.message != nullptr) {
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
        }
    }
}
