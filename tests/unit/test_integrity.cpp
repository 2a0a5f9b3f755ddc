/*
 * Checks the CRC, the folded SHA-256 digest, the RSA signature block and the digest check of a
 * whole package against independent references: a bitwise CRC, a digest made by Python and the
 * openssl tool. Most tests write generated bytes to a file under /tmp, run the pass on it and
 * compare both the result and the return code. Failing reads and failing thread starts are forced
 * in a child process, because a seccomp filter cannot be taken off again. The signature tests
 * share one key, while the digest check tests get a fresh package each.
 */
#include <fcntl.h>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <unistd.h>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "test_package_util.h"
#include "base/update_log.h"
#include "base/update_raii.h"

using namespace pkgtest;

namespace {

// Borrows the string's buffer, so the pointer holds only while that string lives and is not
// resized.
const auto *U8(const std::string &s)
{
    return reinterpret_cast<const unsigned char *>(s.data());
}

// CRC-32/MPEG-2 one bit at a time, straight from the definition.
uint32_t BitwiseMpeg2(const std::string &data, uint32_t crc)
{
    for (unsigned char c : data) {
        // This CRC takes the highest bit first: the byte enters at the top of the register, bit 31
        // decides whether the polynomial is applied, and the shift goes left.
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
    }
    // The register is returned without a final inversion. Empty data gives back the start value,
    // and a result can serve as the start value for the bytes that follow.
    return crc;
}

// Returns the 32 raw bytes with an explicit length, since a digest may contain zero bytes. A
// failing pass is recorded as a test failure, but the caller still gets a string to compare.
std::string DigestOf(const std::string &path)
{
    UPDATE_Fd fd(open(path.c_str(), O_RDONLY));
    unsigned char res[32] = {};
    EXPECT_EQ(UPDATE_CountSha256(fd.Get(), res), 0);
    return std::string(reinterpret_cast<char *>(res), 32);
}

} // namespace

// The two CRC families have different calling rules. The MPEG-2 functions take the register's
// start value, 0xFFFFFFFF for a new run, while UPDATE_Crc32 takes the previous result and begins
// with 0.
TEST(Crc, CheckValuesOfTheNineDigits)
{
    const std::string digits = "123456789";
    EXPECT_EQ(UPDATE_Crc32Mpeg2(U8(digits), 9, 0xFFFFFFFFU), 0x0376E6E7U);
    EXPECT_EQ(UPDATE_Crc32Mpeg2Bytewise(U8(digits), 9, 0xFFFFFFFFU), 0x0376E6E7U);
    EXPECT_EQ(UPDATE_Crc32(0, U8(digits), 9), 0xCBF43926U);
    // Continuing over a split buffer is the same as one pass.
    EXPECT_EQ(UPDATE_Crc32(UPDATE_Crc32(0, U8(digits), 4), U8(digits) + 4, 5), 0xCBF43926U);
    // A null pointer is allowed when the length is 0, and the running value comes back unchanged.
    EXPECT_EQ(UPDATE_Crc32(0, nullptr, 0), 0U);
}

TEST(Crc, SlicedFormEqualsTheBitwiseDefinitionOnRandomData)
{
    const std::string data = TestBytes(70000, 7);
    // Every length and start up to a few slices, so each tail and each
    // alignment goes through both the 16-byte step and the byte step, and
    // the wide step's lanes, their folding and its tail of 16-byte blocks.
    for (size_t start = 0; start < 17; start++) {
        for (size_t len = 0; len < 300; len++) {
            std::string piece = data.substr(start, len);
            // The reference is computed on the same piece, so the table-free loop decides what is
            // right for every length from 0 to 299.
            uint32_t want = BitwiseMpeg2(piece, 0xFFFFFFFFU);
            ASSERT_EQ(UPDATE_Crc32Mpeg2(U8(piece), len, 0xFFFFFFFFU), want) << start << "/" << len;
            ASSERT_EQ(UPDATE_Crc32Mpeg2Bytewise(U8(piece), len, 0xFFFFFFFFU), want) << start << "/" << len;
        }
    }
    uint32_t whole = UPDATE_Crc32Mpeg2(U8(data), data.size(), 0xFFFFFFFFU);
    EXPECT_EQ(whole, BitwiseMpeg2(data, 0xFFFFFFFFU));
    // Feeds the result for the first 12345 bytes in as the start value for the rest. 12345 is 771
    // x 16 + 9, so the cut falls inside a 16-byte block and neither part may rely on whole blocks.
    EXPECT_EQ(UPDATE_Crc32Mpeg2(U8(data) + 12345, data.size() - 12345, UPDATE_Crc32Mpeg2(U8(data), 12345, 0xFFFFFFFFU)),
              whole);
}

TEST(Crc, FileCrcCoversEverythingAfterTheHead)
{
    // The first 4096 bytes are the head and do not count; the data after it is read in stream
    // blocks of 262144 bytes. The sizes sit on both sides of these borders.
    struct Case {
        const char *what;
        size_t size;
    } const cases[] = {
        {"no data", 100},
        {"head only", 4096},
        {"one byte of data", 4097},
        {"two stream blocks and a byte", 4096 + 2 * 262144 + 1},
        {"whole stream blocks only", 4096 + 4 * 262144},
        {"more stream blocks than readers", 4096 + 9 * 262144 + 5},
    };
    for (const Case &c : cases) {
        std::string file = TestBytes(c.size, static_cast<uint32_t>(c.size));
        WriteFile("/tmp/crc.bin", file);
        // A file of at most 4096 bytes has no data to count, so the expected CRC is the untouched
        // start value. At 4097 bytes exactly one byte is counted.
        uint32_t want = c.size > 4096 ? BitwiseMpeg2(file.substr(4096), 0xFFFFFFFFU) : 0xFFFFFFFFU;
        UPDATE_Fd fd(open("/tmp/crc.bin", O_RDONLY));
        uint32_t crc = 0;
        EXPECT_EQ(UPDATE_CountFileCrc(fd.Get(), &crc), 0) << c.what;
        EXPECT_EQ(crc, want) << c.what;
        EXPECT_EQ(UPDATE_CheckCrc(want, "/tmp/crc.bin"), 0) << c.what;
        // One flipped bit in the expected value must be enough for a mismatch.
        EXPECT_EQ(UPDATE_CheckCrc(want ^ 1, "/tmp/crc.bin"), -1) << c.what;
    }
    // 4294967295 is 0xFFFFFFFF, the CRC of a file without data. A file that cannot be opened must
    // still give -3 and not pass as an empty one.
    EXPECT_EQ(UPDATE_CheckCrc(4294967295U, "/tmp/no-such-package.bin"), -3);
}

TEST(Crc, ReadFailureInThePassFailsEvenARightCrc)
{
    UPDATE_SKIP_UNDER_USER_EMULATION("seccomp filters are");
    // Exactly two full stream blocks follow the head, so the data is there to be read in requests
    // of the size that the child makes fail.
    const std::string file = TestBytes(4096 + 2 * 262144, 21);
    WriteFile("/tmp/crcfail.bin", file);
    const uint32_t want = BitwiseMpeg2(file.substr(4096), 0xFFFFFFFFU);
    unlink("/tmp/crcfail.log");
    // The filter stays for the rest of the process's life, so it is installed in a child, and the
    // return code travels back as text.
    std::string rc = RunInChild([&] {
        if (!FailReadsOfSize(UPDATE_STREAM_BLOCK)) {
            return std::string("seccomp unavailable");
        }
        UPDATE_OpenLogAt("/tmp/crcfail.log");
        int ret = UPDATE_CheckCrc(want, "/tmp/crcfail.bin");
        UPDATE_CloseLog();
        return std::to_string(ret);
    });
    EXPECT_EQ(rc, "-1");
    const std::string log = ReadFile("/tmp/crcfail.log");
    EXPECT_NE(log.find("Count crc failed!"), std::string::npos) << log;
    // The log must not report a counted CRC after a pass that did not finish.
    EXPECT_EQ(log.find("count file crc"), std::string::npos) << log;
    // The same call in the parent, where no filter is active, succeeds. So the -1 above came from
    // the failing reads and not from a wrong expected value.
    EXPECT_EQ(UPDATE_CheckCrc(want, "/tmp/crcfail.bin"), 0) << "the file itself is right";
}

// Unlike the file CRC, the digest covers the file from its first byte, head included. The sizes
// give a single short chunk, whole chunks only, and a short chunk at the end.
TEST(Digest, ChunksMatchPythonHashlib)
{
    // 262144 bytes are one chunk, 262145 two (the second of one byte).
    for (size_t size : {size_t{4096}, size_t{262144}, size_t{262145}, size_t{3 * 262144 + 77}, size_t{5 * 262144},
                        size_t{9 * 262144 + 5}}) {
        WriteFile("/tmp/dig.bin", TestBytes(size, static_cast<uint32_t>(size) + 1));
        EXPECT_EQ(DigestOf("/tmp/dig.bin"), PythonFoldedDigest("/tmp/dig.bin")) << size;
    }
}

TEST(Crc, PassesThatCannotReadReportIt)
{
    // A directory opens but cannot be read; a pipe cannot seek.
    UPDATE_Fd dir(open("/tmp", O_RDONLY | O_DIRECTORY));
    int ends[2] = {-1, -1};
    ASSERT_EQ(::pipe(ends), 0);
    UPDATE_Fd in(ends[0]);
    UPDATE_Fd out(ends[1]);
    ASSERT_TRUE(dir.Valid());
    uint32_t crc = 0;
    unsigned char res[32];
    // The CRC pass tells the faults apart by code, -5 for the read and -4 for the seek. The digest
    // pass returns -1 for both, so only the printed message shows which step failed.
    struct Case {
        const char *what;
        std::function<int()> pass;
        int rc;
        const char *msg;
    } const cases[] = {
        {"CRC of a directory", [&] { return UPDATE_CountFileCrc(dir.Get(), &crc); }, -5, "read head file failed!\n"},
        {"digest of a directory", [&] { return UPDATE_CountSha256(dir.Get(), res); }, -1, "read head file failed!\n"},
        {"CRC of a pipe", [&] { return UPDATE_CountFileCrc(in.Get(), &crc); }, -4, "lseek packet file failed!\n"},
        {"digest of a pipe", [&] { return UPDATE_CountSha256(in.Get(), res); }, -1, "lseek packet file failed!\n"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        EXPECT_EQ(CaptureStdout([&] { rc = c.pass(); }), c.msg) << c.what;
        EXPECT_EQ(rc, c.rc) << c.what;
    }
}

TEST(Digest, PassesWithoutThreadsGiveTheSameResults)
{
    UPDATE_SKIP_UNDER_USER_EMULATION("seccomp filters are");
    WriteFile("/tmp/many.bin", TestBytes(4096 + 9 * 262144 + 5, 21));
    // Runs both passes and packs the results into one string: the sum of the return codes, the CRC
    // and the raw digest. This form can be returned from the child and compared in a single step.
    auto passes = [] {
        UPDATE_Fd fd(open("/tmp/many.bin", O_RDONLY));
        uint32_t crc = 0;
        unsigned char res[32] = {};
        int rc = UPDATE_CountFileCrc(fd.Get(), &crc) + UPDATE_CountSha256(fd.Get(), res);
        return std::to_string(rc) + ":" + std::to_string(crc) + ":" + std::string(reinterpret_cast<char *>(res), 32);
    };
    // The reference run comes first, in the parent, where threads may start.
    std::string threaded = passes();
    // No thread can start: clone and clone3 fail as at the process limit.
    std::string alone = RunInChild([&] {
        // The filter loads the system call number. A match on clone jumps over the next test to
        // the errno return; a match on clone3 falls through to the same return; everything else
        // jumps on to the allow.
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
        // The kernel lets an unprivileged process install a filter only after no_new_privs is set,
        // so the order of the two calls matters.
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
            return std::string("seccomp unavailable");
        }
        return passes();
    });
    // Equal strings alone would also be accepted if both runs failed alike, so the return code in
    // front is checked as well.
    EXPECT_EQ(threaded.substr(0, 2), "0:");
    EXPECT_EQ(alone, threaded);
}

TEST(Digest, DependsOnlyOnTheMultisetOfChunks)
{
    // Both blocks are exactly one chunk long, so swapping or repeating them moves whole chunks and
    // leaves the chunk borders where they were.
    const std::string a = TestBytes(262144, 1);
    const std::string b = TestBytes(262144, 2);
    const std::string tail = TestBytes(1000, 3);
    WriteFile("/tmp/ab.bin", a + b + tail);
    WriteFile("/tmp/ba.bin", b + a + tail);
    // The name says abcc, but the data holds a three times: one pair cancels and the third copy
    // stays, so a, b and the tail are left, as in ab.bin.
    WriteFile("/tmp/abcc.bin", a + b + a + a + tail);
    std::string ab = DigestOf("/tmp/ab.bin");
    EXPECT_EQ(DigestOf("/tmp/ba.bin"), ab);
    EXPECT_EQ(DigestOf("/tmp/abcc.bin"), ab); // two identical chunks cancel out
    // Here a appears twice and cancels completely, leaving only b and the tail, so the digest must
    // differ.
    WriteFile("/tmp/abc.bin", a + b + a + tail);
    EXPECT_NE(DigestOf("/tmp/abc.bin"), ab);
}

class Signature : public ::testing::Test {
protected:
    // Making an RSA key is slow, so googletest builds it once before the first test of the suite
    // and the tests only read it.
    static void SetUpTestSuite() { s_key = MakeTestKey(2048); }
    static TestKey s_key;

    // rsa_decrypt of a block, with /.pub_key holding pubKey.
    static std::string Decrypt(const std::string &pubKey, const std::string &block, int *pRc)
    {
        // The block is filled up with zeros to 512 bytes, the size of the signature field: a
        // 2048-bit key gives 256 bytes and 256 zeros. A block longer than 512 would make the
        // subtraction wrap.
        std::string out = WithRoot({{".pub_key", pubKey}}, [&] {
            std::string sign = block + std::string(512 - block.size(), '\0');
            // Zeroed beforehand, so bytes that the function does not write read as zero.
            unsigned char dig[33] = {};
            int rc = rsa_decrypt(U8(sign), dig);
            return std::to_string(rc) + ":" + std::string(reinterpret_cast<char *>(dig), 32);
        });
        *pRc = std::stoi(out.substr(0, out.find(':')));
        // Only the first colon separates the return code from the digest. Later ones may be digest
        // bytes and are kept.
        return out.substr(out.find(':') + 1);
    }
};
TestKey Signature::s_key;

TEST_F(Signature, OpenSslSignatureIsAccepted)
{
    ASSERT_EQ(s_key.pubKey.empty(), false);
    const std::string digest = TestBytes(32, 11);
    // A value the function is not expected to return, so an rc that was never stored cannot pass
    // for success.
    int rc = -9;
    std::string got = Decrypt(s_key.pubKey, OpenSslRawSign(s_key, Type1Block(s_key.bytes, digest)), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, digest);
}

TEST_F(Signature, BadPlaintextsAreRefused)
{
    // Each block is signed with the matching key, so the key operation itself works and only the
    // contents can cause the refusal. The type 2 block is built by hand: 2 + 221 + 1 + 32 = 256
    // bytes. The last block begins with a zero byte, which keeps its value below the modulus, as
    // raw signing requires.
    struct Case {
        const char *what;
        std::string block;
    } const cases[] = {
        {"plaintext of 33 bytes", Type1Block(s_key.bytes, TestBytes(33, 12))},
        {"block type 2", std::string("\x00\x02", 2) + std::string(s_key.bytes - 35, '\x77') + std::string(1, '\0') +
                             TestBytes(32, 13)},
        {"no encoding at all", std::string(1, '\0') + TestBytes(s_key.bytes - 1, 14)},
    };
    for (const Case &c : cases) {
        int rc = 0;
        std::string out = CaptureStdout([&] { Decrypt(s_key.pubKey, OpenSslRawSign(s_key, c.block), &rc); });
        EXPECT_EQ(rc, -1) << c.what;
        EXPECT_NE(out.find("rsa_pkcs1_decrypt failed, "), std::string::npos) << c.what;
    }
}

TEST_F(Signature, ShorterPlaintextLeavesTheRestZero)
{
    // 20 bytes instead of 32 are still accepted with rc 0. The caller cannot tell a short
    // plaintext from the return code; it only finds zeros in the last 12 bytes.
    const std::string digest = TestBytes(20, 15);
    int rc = -9;
    std::string got = Decrypt(s_key.pubKey, OpenSslRawSign(s_key, Type1Block(s_key.bytes, digest)), &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(got, digest + std::string(12, '\0'));
}

TEST_F(Signature, KeyFileFaults)
{
    // Keeps the first line of the key file, so the modulus is there and the exponent is missing.
    std::string nOnly = s_key.pubKey.substr(0, s_key.pubKey.find('\n') + 1);
    // 4104 bits: one byte more than the signature block holds.
    std::string huge = "N = " + std::string(1026, 'F') + "\nE = 010001\n";
    int rc = 0;
    std::string out = CaptureStdout([&] { Decrypt(nOnly, std::string(256, '\1'), &rc); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(out.find("mpi_read_file failed, "), std::string::npos);
    EXPECT_NE(out.find("\n!\n"), std::string::npos);
    // 1026 hex digits make 513 bytes against the 512 of the block. This refusal prints nothing,
    // unlike the other key faults.
    out = CaptureStdout([&] { Decrypt(huge, std::string(512, '\1'), &rc); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "");
    out = CaptureStdout([&] {
        // An empty root has no key file. The return value is dropped here; only the message is
        // compared.
        WithRoot({}, [] {
            unsigned char sign[512] = {}, dig[33] = {};
            return std::to_string(rsa_decrypt(sign, dig));
        });
    });
    EXPECT_EQ(out, "open rsa_decrypt failed!\n");
}

TEST_F(Signature, OurSigningIsVerifiedByOpenSsl)
{
    const std::string digest = TestBytes(32, 16);
    // rsa_encrypt reads pri_key from the current directory.
    std::string sign = WithRoot({{"pri_key", s_key.priKey}}, [&] {
        std::string out(512, '\0');
        int rc = rsa_encrypt(U8(digest), reinterpret_cast<unsigned char *>(out.data()));
        // The field has 512 bytes, of which a 2048-bit key fills the first 256. A failure returns
        // an empty string, so the size check below stops the test before openssl gets a useless
        // file.
        return rc == 0 ? out.substr(0, 256) : std::string();
    });
    ASSERT_EQ(sign.size(), 256U);
    WriteFile("/tmp/sig.bin", sign);
    // verifyrecover undoes the signature with the public key, strips the PKCS#1 padding and prints
    // what was inside. The comparison with the plain digest shows that the block carries the bare
    // 32 bytes, without a hash identifier in front.
    CmdResult r = RunCmd("openssl pkeyutl -verifyrecover -pubin -inkey " + s_key.pubPem +
                         " -pkeyopt rsa_padding_mode:pkcs1 -in /tmp/sig.bin");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, digest);
}

// SetUp runs before each test and writes the package again, because some tests overwrite the file
// at path.
class DigSigCheck : public ::testing::Test {
protected:
    const std::string path = "/tmp/Program.bin";
    std::string package;
    std::string digest; // the folded digest with the signature block zeroed

    void SetUp() override
    {
        std::string head = MakeHead("V$$P$0$$$", "", {{"a", 300000, 4096, 0}}, 1, TestBytes(512, 21));
        package = head + TestBytes(300000, 22);
        std::string zeroed = package;
        // The signature block takes 512 bytes from offset 1536 up to 2048. It holds the signature
        // of the digest and so cannot be part of it: the digest is taken with these bytes as
        // zeros.
        zeroed.replace(1536, 512, std::string(512, '\0'));
        WriteFile("/tmp/zeroed.bin", zeroed);
        digest = PythonFoldedDigest("/tmp/zeroed.bin");
        WriteFile(path, package);
    }
};

TEST_F(DigSigCheck, MatchingDigestPassesAndTheBlockIsRestored)
{
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), U8(digest)), 0);
    EXPECT_EQ(ReadFile(path), package);
    // Changes one bit in the last byte, so the verdict depends on the whole digest being compared.
    std::string other = digest;
    other[31] ^= 1;
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), U8(other)), -1);
    // The file must be unchanged after a mismatch just as after a match.
    EXPECT_EQ(ReadFile(path), package);
}

// The quiet form gives the same verdicts as the board's, on a read-only
// medium too.
TEST_F(DigSigCheck, QuietFormAgreesWithTheBoards)
{
    std::string other = digest;
    other[31] ^= 1;
    std::string rc = WithFakeProc({}, [&] {
        mkdir("/tmp/ro", 0755);
        if (mount("tmpfs", "/tmp/ro", "tmpfs", 0, nullptr) != 0) {
            return std::string("mount failed");
        }
        WriteFile("/tmp/ro/Program.bin", package);
        // 1800 lies between 1536 and 2048, so this file ends in the middle of the signature block.
        WriteFile("/tmp/ro/short.bin", package.substr(0, 1800));
        // The files have to be written first, since nothing can be created after the remount.
        mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr);
        return std::to_string(UPDATE_CheckDigSigQuiet("/tmp/ro/Program.bin", U8(digest))) + " " +
               std::to_string(UPDATE_CheckDigSigQuiet("/tmp/ro/Program.bin", U8(other))) + " " +
               std::to_string(UPDATE_CheckDigSigQuiet("/tmp/ro/short.bin", U8(digest))) + " " +
               std::to_string(UPDATE_CheckDigSigQuiet("/tmp/ro/none.bin", U8(digest)));
    });
    // In order: matching digest, wrong digest, file too short for the signature block, file that
    // does not exist.
    EXPECT_EQ(rc, "0 -1 -5 -3");
    // Packages of one chunk and of several, against the board's form.
    for (size_t size : {size_t{2048}, size_t{UPDATE_STREAM_BLOCK}, size_t{3 * UPDATE_STREAM_BLOCK + 7}}) {
        std::string p = package.substr(0, 2048) + TestBytes(size - 2048, 23);
        // The package is stored before p gets its block zeroed, so path holds the signed form and
        // zeroed.bin the form that is digested.
        WriteFile(path, p);
        unsigned char aucDigest[UPDATE_DIGSIG_LEN];
        p.replace(1536, 512, std::string(512, '\0'));
        WriteFile("/tmp/zeroed.bin", p);
        std::string d = PythonFoldedDigest("/tmp/zeroed.bin");
        std::memcpy(aucDigest, d.data(), sizeof(aucDigest));
        EXPECT_EQ(UPDATE_CheckDigSigQuiet(path.c_str(), aucDigest), 0) << size;
        EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), aucDigest), 0) << size;
    }
}

TEST_F(DigSigCheck, ADifferenceAfterAZeroByteCounts)
{
    // Vary the data until the digest holds a zero byte before its last one:
    // a text comparison would stop there.
    for (uint32_t seed = 100; seed < 1100; seed++) {
        package.replace(5000, 64, TestBytes(64, seed));
        WriteFile(path, package);
        std::string zeroed = package;
        zeroed.replace(1536, 512, std::string(512, '\0'));
        WriteFile("/tmp/zeroed.bin", zeroed);
        std::string d = PythonFoldedDigest("/tmp/zeroed.bin");
        size_t zero = d.find('\0');
        // A zero in byte 31 is no use, because the difference made below is in that same byte and
        // must come after the zero.
        if (zero == std::string::npos || zero == 31) {
            continue;
        }
        // Both digests agree up to and beyond the zero byte and differ only in byte 31, so a
        // comparison that stopped at the zero would accept the tampered one.
        std::string tampered = d;
        tampered[31] ^= 0x40;
        EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), U8(d)), 0);
        EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), U8(tampered)), -1);
        return;
    }
    FAIL() << "no digest with a zero byte found";
}

TEST_F(DigSigCheck, ReadFailureInTheDigestLeavesTheBlockAsItWas)
{
    UPDATE_SKIP_UNDER_USER_EMULATION("seccomp filters are");
    // The package is larger than one stream block of 262144 bytes, so the digest pass has a full
    // block to ask for, and that read fails.
    std::string out = WithFakeProc({}, [&] {
        if (!FailReadsOfSize(UPDATE_STREAM_BLOCK)) {
            return std::string("seccomp unavailable");
        }
        UPDATE_OpenLogAt("/tmp/dig.log");
        int rc = UPDATE_CheckDigSig(path.c_str(), U8(digest));
        UPDATE_CloseLog();
        return std::to_string(rc);
    });
    // A failed digest gives the same -1 as a mismatch; only the log line tells the two apart.
    EXPECT_EQ(out, "-1");
    EXPECT_NE(ReadFile("/tmp/dig.log").find("Count 256 failed!"), std::string::npos);
    EXPECT_EQ(ReadFile(path), package);
}

// The check only reads: a package on a read-only medium is checked like any
// other, the signed one passes and a damaged one fails.
TEST_F(DigSigCheck, ReadOnlyMediumIsChecked)
{
    std::string damaged = package;
    // Offset 100000 lies in the data, far behind the signature block. A change inside the block
    // would be zeroed away and not alter the digest.
    damaged[100000] ^= 1;
    std::string rcs = WithFakeProc({}, [&] {
        mkdir("/tmp/ro", 0755);
        if (mount("tmpfs", "/tmp/ro", "tmpfs", 0, nullptr) != 0) {
            return std::string("mount failed");
        }
        WriteFile("/tmp/ro/Program.bin", package);
        WriteFile("/tmp/ro/damaged.bin", damaged);
        // Opening for writing must fail here. Otherwise the medium is not really read-only and the
        // results would prove nothing.
        if (mount(nullptr, "/tmp/ro", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0 ||
            open("/tmp/ro/Program.bin", O_RDWR) >= 0) {
            return std::string("not read-only");
        }
        return std::to_string(UPDATE_CheckDigSig("/tmp/ro/Program.bin", U8(digest))) + " " +
               std::to_string(UPDATE_CheckDigSig("/tmp/ro/damaged.bin", U8(digest)));
    });
    EXPECT_EQ(rcs, "0 -1");
}

TEST_F(DigSigCheck, FilesThatCannotBeCheckedAreLeftAlone)
{
    // A file that ends inside the signature block has no signature.
    WriteFile(path, package.substr(0, 1800));
    // The length is judged before the digest, so the code is -5 and not the -1 of a mismatch.
    EXPECT_EQ(UPDATE_CheckDigSig(path.c_str(), U8(digest)), -5);
    EXPECT_EQ(ReadFile(path), package.substr(0, 1800));
}
