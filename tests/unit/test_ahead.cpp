// Integrity results computed before the check steps: folded as a download
// writes the file, or by the pass thread. A check takes them only for the
// file they were computed from.
#include <cstdio>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "acquire/update_download.h"
#include "base/update_raii.h"
#include "package/update_ahead.h"
#include "package/update_integrity.h"
#include "test_package_util.h"

using namespace pkgtest;

namespace {

const std::string kPath = "/tmp/ahead.bin";

// CRC-32/MPEG-2 one bit at a time, straight from the definition.
uint32_t BitwiseMpeg2(const std::string &data)
{
    uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char c : data) {
        crc ^= static_cast<uint32_t>(c) << 24;
        for (int i = 0; i < 8; i++) {
            crc = (crc & 0x80000000U) != 0 ? (crc << 1) ^ 0x04C11DB7U : crc << 1;
        }
    }
    return crc;
}

struct Want {
    uint32_t crc;
    std::string digest; // the signature block counted as zeros
};

Want Expected(const std::string &file)
{
    std::string zeroed = file;
    if (zeroed.size() > 1536) {
        zeroed.replace(1536, std::min<size_t>(512, zeroed.size() - 1536), std::string(512, '\0'), 0,
                       std::min<size_t>(512, zeroed.size() - 1536));
    }
    WriteFile("/tmp/ahead-zeroed.bin", zeroed);
    return {file.size() > 4096 ? BitwiseMpeg2(file.substr(4096)) : 0xFFFFFFFFU,
            PythonFoldedDigest("/tmp/ahead-zeroed.bin")};
}

// Writes the file as the download does, pieces of ulPiece bytes through
// the write callback, and ends the fold on it.
void Download(const std::string &file, size_t ulPiece)
{
    UPDATE_File fp(fopen(kPath.c_str(), "w+b"));
    ASSERT_TRUE(fp.Valid());
    setvbuf(fp.Get(), nullptr, _IONBF, 0);
    UPDATE_FoldStart();
    for (size_t at = 0; at < file.size(); at += ulPiece) {
        std::string piece = file.substr(at, ulPiece);
        ASSERT_EQ(UPDATE_CurlWrite(piece.data(), 1, piece.size(), fp.Get()), piece.size());
    }
    UPDATE_FoldEnd(fileno(fp.Get()));
}

// What a check on the file would take: "" when it has to read the file.
std::string Taken(const std::string &path = kPath)
{
    UPDATE_Fd fd(open(path.c_str(), O_RDONLY));
    uint32_t crc = 0;
    unsigned char dig[32] = {};
    if (!UPDATE_KnownCrc(fd.Get(), &crc)) {
        return "";
    }
    const bool bDigest = UPDATE_KnownDigest(fd.Get(), dig);
    return std::to_string(crc) + ":" + (bDigest ? std::string(reinterpret_cast<char *>(dig), 32) : "none");
}

std::string Str(const Want &w)
{
    return std::to_string(w.crc) + ":" + w.digest;
}

class Ahead : public ::testing::Test {
protected:
    void TearDown() override { UPDATE_StopPasses(); }
};

// Chunk and region borders fall anywhere in the pieces: inside the
// signature block, at the end of the head, at a stream block's end.
TEST_F(Ahead, FoldAsTheBytesArriveEqualsTheFilesPasses)
{
    const size_t sizes[] = {1000, 1700, 2048, 4096, 4097, 262144, 262145, 3 * 262144 + 77};
    // The write callback pauses a millisecond a call: small pieces for the head only.
    const size_t pieces[] = {13, 16384, 100000, 1 << 30};
    for (size_t size : sizes) {
        const std::string file = TestBytes(size, static_cast<uint32_t>(size));
        const std::string want = Str(Expected(file));
        for (size_t piece : pieces) {
            if (piece == 13 && size > 4097) {
                continue;
            }
            Download(file, piece);
            EXPECT_EQ(Taken(), want) << size << " bytes in pieces of " << piece;
        }
    }
}

// Any change after the fold, even in the same clock tick, sends the check
// back to the file; so does a fold the download gave up.
TEST_F(Ahead, AFileThatIsNotTheFoldedOneIsReadAgain)
{
    const std::string file = TestBytes(600000, 7);
    struct Case {
        const char *what;
        std::function<void()> change;
    } const cases[] = {
        {"a byte rewritten in place",
         [] {
             UPDATE_Fd fd(open(kPath.c_str(), O_WRONLY));
             ASSERT_EQ(pwrite(fd.Get(), "x", 1, 5000), 1);
         }},
        {"the same byte written again", [&] {
             UPDATE_Fd fd(open(kPath.c_str(), O_WRONLY));
             ASSERT_EQ(pwrite(fd.Get(), &file[5000], 1, 5000), 1);
         }},
        {"cut short", [] { ASSERT_EQ(truncate(kPath.c_str(), 500000), 0); }},
        {"replaced by another file of the same bytes", [&] {
             WriteFile(kPath + ".new", file);
             ASSERT_EQ(rename((kPath + ".new").c_str(), kPath.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        Download(file, 65536);
        ASSERT_NE(Taken(), "") << c.what;
        c.change();
        EXPECT_EQ(Taken(), "") << c.what;
    }
    // A short write ends the fold: the file holds what no fold saw.
    UPDATE_File full(fopen("/dev/full", "wb"));
    setvbuf(full.Get(), nullptr, _IONBF, 0);
    UPDATE_FoldStart();
    EXPECT_EQ(UPDATE_CurlWrite(const_cast<char *>(file.data()), 1, 100, full.Get()), 0u);
    WriteFile(kPath, file.substr(100));
    UPDATE_Fd fd(open(kPath.c_str(), O_RDONLY));
    UPDATE_FoldEnd(fd.Get());
    EXPECT_EQ(Taken(), "");
}

TEST_F(Ahead, PassThreadServesTheFileItRead)
{
    const std::string file = TestBytes(4096 + 5 * 262144 + 3, 9);
    const Want want = Expected(file);
    WriteFile(kPath, file);
    WriteFile("/tmp/other.bin", file);
    {
        UPDATE_Fd fd(open(kPath.c_str(), O_RDONLY));
        uint32_t crc = 0;
        unsigned char dig[32] = {};
        ASSERT_EQ(UPDATE_CountPasses(fd.Get(), true, false, nullptr, &crc, dig), 0);
        EXPECT_EQ(Str({crc, std::string(reinterpret_cast<char *>(dig), 32)}), Str(want));
    }
    // Without a key (as here) the digest is never compared: the thread skips it.
    UPDATE_StartPasses(kPath.c_str());
    EXPECT_EQ(Taken(), std::to_string(want.crc) + ":none");
    // A check of another file stops the thread and reads its own.
    UPDATE_StartPasses(kPath.c_str());
    EXPECT_EQ(Taken("/tmp/other.bin"), "");
    // Changed before the check: read again, and the check sees the change.
    UPDATE_StartPasses(kPath.c_str());
    {
        UPDATE_Fd fd(open(kPath.c_str(), O_WRONLY));
        ASSERT_EQ(pwrite(fd.Get(), "x", 1, 9000), 1);
    }
    EXPECT_EQ(Taken(), "");
    EXPECT_EQ(UPDATE_CheckCrc(want.crc, kPath.c_str()), -1);
    UPDATE_StartPasses("/tmp/no-such-package.bin");
    EXPECT_EQ(Taken(), "");
}

} // namespace
