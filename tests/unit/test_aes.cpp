// The aes_decrypt applet on files: ranges are encrypted here by a plain
// reading of the rules (one group, one key at a time, mbed TLS encrypting),
// then the applet must give the plain bytes back, touching nothing else.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <mbedtls/aes.h>
#include <unistd.h>
#include <vector>

#include "crypt/aes_decrypt.h"
#include "test_package_util.h"
#include "update_settings.h"

using namespace pkgtest;

namespace {

// The tests in the AesApplet fixture share these paths. kDir has to stay first, since the other
// two are built from it in order of definition.
const std::string kDir = "/tmp/aes_unit";
const std::string kData = kDir + "/data.bin";
const std::string kKeys = kDir + "/keyfac";

using Record = std::vector<unsigned char>; // 64 bytes

// ident is passed as a C string and the record is filled to its full length. The 28 characters of
// "KTBQV300R003B03V3.0.12build7", for instance, take bytes 0 to 27, and the fill byte follows from
// 28 to 63.
Record BaseRecord(const std::string &ident)
{
    Record r(AES_KEY_RECORD_LEN);
    AES_BuildKeyRecord(ident.c_str(), r.data());
    return r;
}

// pucWork must point at AES_WORK_KEY_LEN readable bytes. The rest of the record stays zero, the
// form UPDATE_WritePartKeys gives the parts after the first.
Record PartRecord(const unsigned char *pucWork)
{
    Record r(AES_KEY_RECORD_LEN, 0);
    std::memcpy(r.data(), pucWork, AES_WORK_KEY_LEN);
    return r;
}

// Holds for n from 0 to 8. The operands widen to int, so the cast is what drops the bits pushed
// out at the top: Rotl(0x81, 1) is 0x102 | 0x01, cut to 0x03.
uint8_t Rotl(uint8_t v, unsigned n)
{
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

// The key whose advance is k: the applet uses W advanced once for the first
// block of a part record W, so this sets the first block key at will.
std::vector<unsigned char> UnAdvance(const unsigned char *k)
{
    std::vector<unsigned char> w(32);
    // Each byte of an advanced key depends on its already advanced neighbour below, and both are
    // in k, so a single XOR undoes the step. With k = 0, 1, 2 ... 31, w[31] is 0x1f ^ 0x3c = 0x23.
    for (int i = 31; i >= 1; i--) {
        w[static_cast<size_t>(i)] = k[i] ^ Rotl(k[i - 1], 1);
    }
    // Byte 0 was mixed with the old byte 31, not the new one, so w[31] must be known before this
    // line. In the same example w[0] is 0 ^ Rotl(0x23, 1) = 0x46.
    w[0] = k[0] ^ Rotl(w[31], 1);
    return w;
}

// Steps the key in place before using it, so the caller's buffer carries the sequence from block
// to block. The first block therefore never sees the folded key itself, which is why UnAdvance
// exists.
void EncryptBlock(unsigned char *pucKey, unsigned char *pucBlock)
{
    AES_AdvanceKey(pucKey);
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    mbedtls_aes_setkey_enc(&ctx, pucKey, 256);
    mbedtls_aes_crypt_ecb(&ctx, MBEDTLS_AES_ENCRYPT, pucBlock, pucBlock);
    mbedtls_aes_free(&ctx);
}

// What the applet reverses: complete blocks or groups from s, in range order,
// a key step each; nothing at or past the end of the data.
void Encrypt(std::string *pData, uint64_t s, uint64_t len, uint64_t stride, const Record &rec)
{
    unsigned char key[32];
    AES_FoldKey(rec.data(), key);
    const uint64_t e = s + len;
    auto *p = reinterpret_cast<unsigned char *>(pData->data());
    if (stride == 0) {
        // A short rest is left as it is. For 40 bytes from 10, blocks start at 10 and 26; one at
        // 42 would end at 58, past 50.
        for (uint64_t v = s; v + 16 <= e && v + 16 <= pData->size(); v += 16) {
            EncryptBlock(key, p + v);
        }
        return;
    }
    // A group counts as complete once the range reaches beyond 15 strides, not 16: with stride 17,
    // 256 bytes are enough and 255 are not. Testing v < e first keeps the unsigned e - v from
    // wrapping when the last group has carried v past the end.
    for (uint64_t v = s; v < e && e - v > 15 * stride; v += 16 * stride) {
        uint64_t pos[16];
        uint8_t state = UPDATE_SETTING_SAMPLE_POS_START;
        for (int k = 0; k < 16; k++) {
            if (k > 0) {
                state = Rotl(state, 3);
            }
            // The first sample sits exactly at v; later ones are moved by less than one stride, so
            // positions rise and never coincide. With stride 1 the remainder is 0 and the group is
            // sixteen consecutive bytes.
            pos[k] = v + static_cast<uint64_t>(k) * stride + (k == 0 ? 0 : state % stride);
        }
        // The last position is the highest, so this one test covers all sixteen. It comes before
        // the key step and ends the whole run: a group that does not fit uses up no key.
        if (pos[15] >= pData->size()) {
            return;
        }
        // The samples are gathered into one block, encrypted and put back at the same positions,
        // so pos must not change between the two loops.
        unsigned char block[16];
        for (int k = 0; k < 16; k++) {
            block[k] = p[pos[k]];
        }
        EncryptBlock(key, block);
        for (int k = 0; k < 16; k++) {
            p[pos[k]] = block[k];
        }
    }
}

// Lays the key file out as a name field followed by a record, 128 + 64 bytes for each. Record n
// thus starts at 192 * n + 128: 128 for the first, 320 for the second.
void WriteKeys(const std::vector<Record> &recs)
{
    std::string f;
    for (const Record &r : recs) {
        f += std::string(AES_KEY_NAME_LEN, 'n') + std::string(r.begin(), r.end());
    }
    WriteFile(kKeys, f);
}

struct AppletRun {
    int rc;
    std::string out;
};

AppletRun Applet(std::vector<std::string> words)
{
    words.insert(words.begin(), "aes_decrypt");
    std::vector<char *> argv;
    // The loop must take references: argv points into the strings of words, and copies would be
    // gone before the call. For the same reason nothing may be added to words after this point.
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    int rc = 0;
    std::string out = CaptureStdout([&] { rc = AES_DecryptMain(static_cast<int>(words.size()), argv.data()); });
    return {rc, out};
}

// Passes exactly twelve words after the applet's name, the only count it accepts. A len of 0 means
// up to the end of the file, a stride of 0 block mode, and the default keyPos is the first record
// of WriteKeys.
AppletRun Decrypt(uint64_t s, uint64_t len, uint64_t stride, uint64_t keyPos = 128)
{
    return Applet({"-f", kData, "-s", std::to_string(s), "-L", std::to_string(len), "-S", std::to_string(stride),
                   "-K", kKeys, "-p", std::to_string(keyPos)});
}

// The total is the length of the range, not the number of bytes changed: 40 bytes in block mode
// report 40 though only 32 are decrypted, and a range of 5000 in a 900-byte file reports 5000.
std::string Done(uint64_t len)
{
    return "File " + kData + " dec completed. Total of " + std::to_string(len) + " bytes were processed! \n";
}

class AesApplet : public ::testing::Test {
protected:
    // Clearing before each test as well as after it keeps files of an aborted run from being taken
    // for this test's own.
    void SetUp() override { RunCmd("rm -rf " + kDir + " && mkdir -p " + kDir); }
    void TearDown() override { RunCmd("rm -rf " + kDir); }
};

} // namespace

// FIPS-197 C.3, the AES-256 inverse cipher, through the applet's block mode.
TEST_F(AesApplet, Fips197InverseCipher)
{
    unsigned char key[32];
    for (int i = 0; i < 32; i++) {
        key[i] = static_cast<unsigned char>(i);
    }
    const char *cipher = "\x8e\xa2\xb7\xca\x51\x67\x45\xbf\xea\xfc\x49\x90\x4b\x49\x60\x89";
    const char *plain = "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff";
    WriteKeys({PartRecord(UnAdvance(key).data())});
    // The explicit length matters because the plain text begins with a zero byte, where a C string
    // would end. The four bytes after the block show a write beyond the range.
    WriteFile(kData, std::string(cipher, 16) + "tail");
    AppletRun r = Decrypt(0, 16, 0);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, Done(16));
    EXPECT_TRUE(ReadFile(kData) == std::string(plain, 16) + "tail");
}

TEST(AesKeys, FoldOfAPartRecordIsItsKeyAndAdvanceChangesEveryByte)
{
    const std::string w = TestBytes(32, 3);
    Record rec = PartRecord(reinterpret_cast<const unsigned char *>(w.data()));
    unsigned char key[32];
    AES_FoldKey(rec.data(), key);
    // With its second half zero, a record folds to its first half unchanged. PartRecord and the
    // keys of later parts depend on this.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(key), 32), w);
    Record base = BaseRecord("KTBQV300R003B03V3.0.12build7");
    // Byte 27 is the last character of the identity, '7'. The fill starts right behind it and runs
    // to the end of the record.
    EXPECT_EQ(base[27], 0x37);
    EXPECT_EQ(base[28], UPDATE_SETTING_KEY_FILL_BYTE);
    EXPECT_EQ(base[63], UPDATE_SETTING_KEY_FILL_BYTE);
}

// The changed bounds are the outer limits of what encryption may alter; with a stride, bytes
// between samples inside them stay as they are. Equal bounds mean that nothing changes at all.
struct RangeCase {
    const char *what;
    uint64_t fileLen;
    uint64_t s;
    uint64_t len; // 0: to the end of the file
    uint64_t stride;
    uint64_t changedFrom; // bytes outside [changedFrom, changedTo) stay as they are
    uint64_t changedTo;
};

// With stride 17 a group spans 16 * 17 = 272 bytes. In the last row 3300000 / 272 gives 12132
// whole groups, so the upper bound is 5 + 3299904; the remaining 96 bytes are too few for another
// group.
const RangeCase kRanges[] = {
    {"block mode, 40 bytes: two blocks, last 8 untouched", 100, 10, 40, 0, 10, 42},
    {"block mode, to the end: short block at the end untouched", 100, 10, 0, 0, 10, 90},
    {"S 17 over 272: one group", 600, 20, 272, 17, 20, 292},
    {"S 17 over 255: incomplete group unchanged", 600, 20, 255, 17, 0, 0},
    {"S 17 over 256: complete, last sample past the range", 600, 20, 256, 17, 20, 292},
    {"S 17 over 271: complete", 600, 20, 271, 17, 20, 292},
    {"S 17 over 3 groups and a bit", 2000, 7, 3 * 272 + 100, 17, 7, 7 + 3 * 272},
    {"S 17, last sample would pass the end of the file", 284, 20, 0, 17, 0, 0},
    {"S 17, range reaching past the end of the file", 900, 20, 5000, 17, 20, 20 + 3 * 272},
    {"S 1: sixteen consecutive bytes per group", 100, 3, 40, 1, 3, 35},
    {"S 70000: a group wider than a window", 2400000, 11, 2300000, 70000, 11, 11 + 2 * 1120000},
    {"windows: block mode over 3 MiB and a bit", 3300017, 5, 3300000, 0, 5, 3300005 - 3300000 % 16},
    {"windows: S 17 over 3 MiB and a bit", 3300017, 5, 3300000, 17, 5, 5 + 3300000 / 272 * 272},
};

TEST_F(AesApplet, RangesDecryptToThePlainBytesAndTouchNothingElse)
{
    const Record rec = BaseRecord("KTBQV300R003B03V3.0.12build7");
    WriteKeys({rec});
    for (const RangeCase &c : kRanges) {
        const std::string plain = TestBytes(c.fileLen, 11);
        std::string enc = plain;
        Encrypt(&enc, c.s, c.len == 0 ? c.fileLen - c.s : c.len, c.stride, rec);
        // These three checks are on the test's own Encrypt, before the applet runs. Without them,
        // an encryption that did nothing would let an applet that does nothing pass.
        EXPECT_TRUE(enc.substr(0, c.changedFrom) == plain.substr(0, c.changedFrom)) << c.what;
        EXPECT_TRUE(enc.substr(c.changedTo) == plain.substr(c.changedTo)) << c.what;
        // Exactly one of the two must be true: either the case expects a change, or the encrypted
        // data equals the plain data.
        EXPECT_NE(c.changedFrom < c.changedTo, enc == plain) << c.what;
        WriteFile(kData, enc);
        AppletRun r = Decrypt(c.s, c.len, c.stride);
        EXPECT_EQ(r.rc, 0) << c.what;
        EXPECT_EQ(r.out, Done(c.len == 0 ? c.fileLen - c.s : c.len)) << c.what;
        EXPECT_TRUE(ReadFile(kData) == plain) << c.what;
    }
}

// Over 40 bytes the second block has the second key: decrypting the blocks
// one by one from the same record would be wrong for it.
TEST_F(AesApplet, EachBlockHasTheNextKey)
{
    const Record rec = BaseRecord("ident");
    WriteKeys({rec});
    std::string data = TestBytes(40, 5);
    WriteFile(kData, data);
    ASSERT_EQ(Decrypt(0, 40, 0).rc, 0);
    std::string once = ReadFile(kData);
    // Puts the second block alone at the start of the file, so the same record now decrypts it
    // with the first key and the result has to differ.
    WriteFile(kData, data.substr(16, 16));
    ASSERT_EQ(Decrypt(0, 16, 0).rc, 0);
    EXPECT_NE(ReadFile(kData), once.substr(16, 16));
    EXPECT_EQ(once.substr(32), data.substr(32));
}

TEST_F(AesApplet, PartKeysContinueOneSequence)
{
    const Record base = BaseRecord("KTBQV300R003B03V3.0.12build7");
    UPDATE_FILE_STRUCT_S parts[4] = {};
    // The first three lengths are whole groups, so a run over 100 to 2276 has the same groups as
    // three runs from 100, 916 and 1732. Only the key state differs between them. The entry of
    // length 0 still gets a record, hence four below.
    const uint32_t lens[4] = {3 * 272, 3 * 272, 2 * 272, 0};
    uint32_t off = 100;
    for (int n = 0; n < 4; n++) {
        std::strcpy(parts[n].szFileName, "program.img");
        parts[n].ulFileOffset = off;
        parts[n].ulFileLength = lens[n];
        off += lens[n];
    }
    int fd = open(kKeys.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(UPDATE_WritePartKeys(fd, base.data(), parts), 0);
    close(fd);
    const std::string keys = ReadFile(kKeys);
    ASSERT_EQ(keys.size(), 4U * 192);
    EXPECT_EQ(keys.substr(0, 20), std::string("program.img-part0\0\0\0", 20));
    EXPECT_EQ(keys.substr(3 * 192, 18), std::string("program.img-part3\0", 18));
    // The first part keeps the base record untouched. Later ones hold a working key in 32 bytes
    // and zeros behind it.
    EXPECT_TRUE(keys.substr(128, 64) == std::string(base.begin(), base.end()));
    EXPECT_EQ(keys.substr(192 + 128 + 32, 32), std::string(32, '\0'));

    const std::string plain = TestBytes(off + 50, 9);
    std::string enc = plain;
    // Encrypted in one run from the base record. The parts decrypt only if record 1 stands three
    // key steps further on and record 2 six.
    Encrypt(&enc, 100, off - 100, 17, base);
    WriteFile(kData, enc);
    for (int n = 0; n < 3; n++) {
        ASSERT_EQ(Decrypt(parts[n].ulFileOffset, parts[n].ulFileLength, 17, 192U * n + 128).rc, 0) << n;
    }
    EXPECT_TRUE(ReadFile(kData) == plain);
}

struct RefusalCase {
    const char *what;
    std::vector<std::string> words;
    std::string out;
};

TEST_F(AesApplet, RefusalsLeaveTheDataAsItWas)
{
    const std::string data = TestBytes(1000, 2);
    WriteKeys({BaseRecord("x")});
    const std::string open = "open file " + std::string(UPDATE_KEY_FILE) + " failed! \n";
    const std::string shortKey = "key file " + kKeys + " holds no 64-byte key record at ";
    // WriteKeys with one record makes a file of 192 bytes. Position 128 just fits; 129 leaves 63
    // bytes, one too few.
    const RefusalCase cases[] = {
        {"eleven words", {"-f", kData, "-s", "0", "-L", "0", "-S", "17", "-K", kKeys, "-p"}, "DecodePara failed.\n"},
        {"thirteen words",
         {"-f", kData, "-s", "0", "-L", "0", "-S", "17", "-K", kKeys, "-p", "128", "x"},
         "DecodePara failed.\n"},
        {"no -K", {"-f", kData, "-s", "0", "-L", "0", "-S", "17", "-k", kKeys, "-p", "128"}, ""},
        {"no key file", {"-f", kData, "-s", "0", "-L", "0", "-S", "17", "-K", kDir + "/none", "-p", "128"}, open},
        {"key record cut by the end of the key file",
         {"-f", kData, "-s", "0", "-L", "0", "-S", "17", "-K", kKeys, "-p", "129"},
         shortKey + "129! \n"},
        {"key position past the key file",
         {"-f", kData, "-s", "0", "-L", "0", "-S", "17", "-K", kKeys, "-p", "5000"},
         shortKey + "5000! \n"},
        {"negative offset", {"-f", kData, "-s", "-16", "-L", "0", "-S", "0", "-K", kKeys, "-p", "128"},
         "DecodePara failed.\n"},
        {"no data file",
         {"-f", kDir + "/none", "-s", "0", "-L", "0", "-S", "17", "-K", kKeys, "-p", "128"},
         "open file " + kDir + "/none failed! \n"},
    };
    for (const RefusalCase &c : cases) {
        // Written anew for each case, so that damage done by one cannot show up in the next.
        WriteFile(kData, data);
        AppletRun r = Applet(c.words);
        EXPECT_EQ(r.rc, -1) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_TRUE(ReadFile(kData) == data) << c.what;
    }
    // The refused run must not have created the missing data file either.
    EXPECT_NE(access((kDir + "/none").c_str(), F_OK), 0);
}

// Words are looked at one by one, values included, in any order; numbers
// read like atoi.
TEST_F(AesApplet, OptionsInAnyOrderAndNumbersLikeAtoi)
{
    const Record rec = BaseRecord("order");
    WriteKeys({rec, rec});
    const std::string plain = TestBytes(300, 4);
    std::string enc = plain;
    Encrypt(&enc, 32, 48, 0, rec);
    WriteFile(kData, enc);
    // "320abc" reads as 320, the second record, which is why the key file holds rec twice. The
    // range of 48 bytes from 32 is three blocks.
    AppletRun r = Applet({"-p", "320abc", "-S", "", "-L", "48", "-K", kKeys, "-s", "32", "-f", kData});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, Done(48));
    EXPECT_TRUE(ReadFile(kData) == plain);
    EXPECT_EQ(AES_ParseNumber(" +17x"), 17);
    EXPECT_EQ(AES_ParseNumber("-3"), -3);
    EXPECT_EQ(AES_ParseNumber("x1"), 0);
    // A number too large for 32 bits stops at the maximum instead of wrapping.
    EXPECT_EQ(AES_ParseNumber("99999999999"), INT32_MAX);
}

TEST(AesKeys, SampleGroupStopsWhenTheRangeIsCovered)
{
    uint64_t pos[16];
    // The result is how many samples the range covers, and below 16 the group is incomplete.
    // Sample k counts as covered when k * 17 lies below the length: 15 * 17 = 255 is inside 256
    // but not inside 255.
    EXPECT_EQ(AES_SampleGroup(17, 272, pos), 16U);
    EXPECT_EQ(AES_SampleGroup(17, 256, pos), 16U);
    EXPECT_EQ(AES_SampleGroup(17, 255, pos), 15U);
    EXPECT_EQ(AES_SampleGroup(17, 1, pos), 1U);
    EXPECT_EQ(pos[0], 0U);
}
