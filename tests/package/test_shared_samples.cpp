// Encrypted images back to back, from a packing side other than ours: the
// last sample of an image's last group may lie past its end, and at overhang
// 0 it is the next image's first sample, decrypted by two jobs. Whole updates
// of such packages on boards side by side, every image checked byte for
// byte. The encrypter is the test's own: the key sequence and the sample
// positions derived here, each block enciphered by OpenSSL, image after
// image in table order.
//
// UPDATE_OVERHANG (0 to 8) picks the layout, UPDATE_RACE_REPEATS the number
// of updates (3 when unset), UPDATE_BOARDS how many boards run at once.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "package/update_integrity.h"
#include "package/update_package.h"
#include "package_kit.h"
#include "scenario.h"
#include "test_bytes.h"
#include "update_settings.h"

namespace {

constexpr size_t kStride = 17;
constexpr size_t kGroup = 16 * kStride;

int EnvInt(const char *name, int fallback)
{
    const char *v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

uint8_t Rotl(uint8_t v, int n)
{
    return static_cast<uint8_t>((v << n) | (v >> (8 - n)));
}

using Key = std::array<uint8_t, 32>;

void Advance(Key *key)
{
    uint8_t prev = (*key)[31];
    for (uint8_t &b : *key) {
        b ^= Rotl(prev, 1);
        prev = b;
    }
}

std::array<size_t, 16> Positions(size_t v)
{
    std::array<size_t, 16> pos {};
    uint8_t state = UPDATE_SETTING_SAMPLE_POS_START;
    pos[0] = v;
    for (size_t k = 1; k < 16; k++) {
        state = Rotl(state, 3);
        pos[k] = v + k * kStride + state % kStride;
    }
    return pos;
}

void EncryptBlock(const Key &key, uint8_t block[16])
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    ASSERT_TRUE(ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, key.data(), nullptr) == 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_TRUE(EVP_EncryptUpdate(ctx, block, &n, block, 16) == 1 && n == 16);
    EVP_CIPHER_CTX_free(ctx);
}

// Sample mode over [s, s + len): groups while more than 15 strides remain,
// the last sample wherever it falls, as long as it lies in the package.
void EncryptRange(std::string *pkg, size_t s, size_t len, const std::string &ident)
{
    std::string record = ident.substr(0, 64);
    record.resize(64, static_cast<char>(UPDATE_SETTING_KEY_FILL_BYTE));
    Key key;
    for (size_t i = 0; i < 32; i++) {
        key[i] = static_cast<uint8_t>(record[i] ^ record[63 - i]);
    }
    for (size_t v = s; v < s + len && s + len - v > 15 * kStride; v += kGroup) {
        const std::array<size_t, 16> pos = Positions(v);
        if (pos[15] >= pkg->size()) {
            return;
        }
        uint8_t block[16];
        for (size_t k = 0; k < 16; k++) {
            block[k] = static_cast<uint8_t>((*pkg)[pos[k]]);
        }
        Advance(&key);
        EncryptBlock(key, block);
        for (size_t k = 0; k < 16; k++) {
            (*pkg)[pos[k]] = static_cast<char>(block[k]);
        }
    }
}

uint32_t Le32(const std::string &s, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

std::vector<std::string> Fields(const std::string &package)
{
    std::vector<std::string> f(1);
    for (size_t i = 0; i < UPDATE_HEAD_TEXT_SIZE && package[i] != '\0'; i++) {
        if (package[i] == '$') {
            f.emplace_back();
        } else {
            f.back() += package[i];
        }
    }
    return f;
}

// A plain package made "ECI": boot loader, kernel and program (its whole
// groups) encrypted in table order, the head's mark and CRC set, signed again.
std::string Encrypt(std::string pkg)
{
    std::vector<std::string> f = Fields(pkg);
    if (f.size() < UPDATE_HEAD_FIELD_NUM) {
        ADD_FAILURE() << "head text";
        return pkg;
    }
    for (int pos : {0, 3, 4}) {
        const size_t entry = UPDATE_FILE_STRUCT_OFFSET + 144 * static_cast<size_t>(pos);
        const uint32_t len = Le32(pkg, entry + 128);
        EncryptRange(&pkg, Le32(pkg, entry + 132), pos == 4 ? len / kGroup * kGroup : len, f[0] + f[2] + f[4]);
    }
    f[3] = std::to_string(UPDATE_Crc32Mpeg2(reinterpret_cast<const unsigned char *>(pkg.data()) + 4096,
                                            pkg.size() - 4096, 0xFFFFFFFFU));
    f[5] = UPDATE_ENCRYPT_MARK;
    std::string text;
    for (size_t i = 0; i < UPDATE_HEAD_FIELD_NUM; i++) {
        text += f[i] + "$";
    }
    pkg.replace(0, UPDATE_HEAD_TEXT_SIZE, UPDATE_HEAD_TEXT_SIZE, '\0');
    pkg.replace(0, text.size(), text);
    kit::Resign(&pkg);
    return pkg;
}

// What `mkpackage info` says of the package, both streams.
std::string InfoWarnings(const std::string &pkg)
{
    char dir[] = "/tmp/shared.XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        ADD_FAILURE() << "mkdtemp";
        return "";
    }
    const std::string path = std::string(dir) + "/Program.bin";
    scenario::WriteFile(path, pkg);
    std::string out;
    FILE *p = popen((kit::Quote(MKPACKAGE_BIN) + " info " + kit::Quote(path) + " 2>&1").c_str(), "r");
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0;) {
        out.append(buf, n);
    }
    if (p != nullptr) {
        pclose(p);
    }
    std::remove(path.c_str());
    rmdir(dir);
    return out;
}

} // namespace

// The boot loader and the kernel both end overhang bytes short of their last
// sample, and the three images lie back to back.
TEST(SharedSamples, WholeUpdatesWriteEveryImagePlain)
{
    const int overhang = EnvInt("UPDATE_OVERHANG", 0);
    const int repeats = std::max(1, EnvInt("UPDATE_RACE_REPEATS", 3));
    const int boards = std::max(1, EnvInt("UPDATE_BOARDS", 3));
    kit::PackageSpec spec;
    spec.uboot = TestBytes(2 * kGroup + 264 - static_cast<size_t>(overhang), 41);
    spec.kernel = TestBytes(60 * kGroup + 264 - static_cast<size_t>(overhang), 42);
    spec.program = TestBytes(4 * 6 * kGroup + 7, 43);
    const std::string plain = kit::Build(spec);
    ASSERT_FALSE(plain.empty());
    // Back to back: the boot loader's last sample reaches into the kernel,
    // the kernel's into the program.
    const uint32_t ubootOff = Le32(plain, UPDATE_FILE_STRUCT_OFFSET + 132);
    ASSERT_EQ(Le32(plain, UPDATE_FILE_STRUCT_OFFSET + 3 * 144 + 132), ubootOff + spec.uboot.size());
    ASSERT_EQ(Le32(plain, UPDATE_FILE_STRUCT_OFFSET + 4 * 144 + 132),
              ubootOff + spec.uboot.size() + spec.kernel.size());
    const std::string pkg = Encrypt(plain);
    ASSERT_EQ(pkg.find(spec.kernel.substr(0, 600)), std::string::npos) << "kernel not encrypted";
    // The package builder's inspection names the images that share a byte.
    const std::string info = InfoWarnings(pkg);
    for (const char *pair : {"sub-images 0 and 3 share", "sub-images 3 and 4 share"}) {
        EXPECT_EQ(kit::Has(info, pair), overhang == 0) << info;
    }
    EXPECT_EQ(kit::Count(info, "warning:"), overhang == 0 ? 2u : 0u) << info;

    std::vector<std::unique_ptr<scenario::Device>> devs;
    for (int b = 0; b < boards; b++) {
        devs.push_back(std::make_unique<scenario::Device>());
        kit::SetUpSignedBoard(devs.back().get());
        devs.back()->File("/srv/pkg/Program.bin", pkg);
    }
    scenario::RunOptions opt;
    opt.timeout = 120;
    opt.stdinText = "y\r";
    int good = 0, runs = 0;
    for (int round = 0; runs < repeats; round++) {
        std::vector<scenario::Device *> started;
        for (auto &dev : devs) {
            if (runs + static_cast<int>(started.size()) < repeats) {
                dev->Start({scenario::Updater(), "-local", "/srv/pkg", "all", "u-boot", "-w"}, opt);
                started.push_back(dev.get());
            }
        }
        for (scenario::Device *dev : started) {
            scenario::RunResult r = dev->Wait();
            ++runs;
            std::string wrong;
            for (auto [mtd, image] : {std::pair {1, &spec.uboot}, std::pair {4, &spec.kernel}, std::pair {5, &spec.program}}) {
                wrong += kit::Holds(*dev, mtd, *image) ? "" : " mtd" + std::to_string(mtd);
            }
            const bool ok = wrong.empty();
            EXPECT_TRUE(ok) << "round " << round << ": not plain:" << wrong;
            EXPECT_EQ(r.status, 0) << r.out.substr(r.out.size() - std::min<size_t>(r.out.size(), 1500));
            good += ok ? 1 : 0;
            // The next update must write everything again.
            for (int mtd : {1, 4, 5}) {
                dev->WriteFlash(mtd, 0, std::string(4096, '\0'));
            }
        }
    }
    EXPECT_EQ(good, repeats) << good << " of " << repeats << " updates wrote every image plain (overhang "
                             << overhang << ")";
    RecordProperty("plain_updates", std::to_string(good) + "/" + std::to_string(repeats));
}
