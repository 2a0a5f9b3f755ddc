/*
 * Makes update packages with the mkpackage tool and prepares a simulated board to receive them.
 * KeyDir creates one key pair on first use and keeps it until the process exits; Build and Resign
 * sign with it and SetUpSignedBoard installs its public half, so packages and board match. Build
 * works in a temporary directory and returns the package as bytes, which a test can alter with
 * PutLe32 and must then pass to Resign if the signature is to fit again. After a run, Holds looks
 * at the flash, while NothingWritten and Progress read the recorded result.
 */
#include "package_kit.h"

#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "package/update_integrity.h"
#include "package/update_package.h"


namespace kit {

namespace {

std::string MakeTemp(const std::string &base)
{
    std::string t = base + "/pkgkit.XXXXXX";
    // mkdtemp writes the final name over the X's in t itself.
    if (mkdtemp(t.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << base;
        return "";
    }
    return t;
}

std::string TmpBase()
{
    const char *t = getenv("TMPDIR");
    return t != nullptr && *t != '\0' ? t : "/tmp";
}

int Shell(const std::string &cmd)
{
    // Flushes this process's own buffers first, so that their text comes before the command's.
    fflush(nullptr);
    return system(cmd.c_str());
}

}  // namespace

std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        // A single quote cannot stand inside single quotes, so the string is closed, an escaped
        // quote added and the string reopened: it's becomes 'it'\''s'.
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return q + "'";
}

std::string Version(const std::string &inner)
{
    return std::string("PUB: ") + kLocalPub + "\nNEW: " + kLocalPub + "\nINN: " + inner +
           "\nBUILD: 2024-03-07 09:05:03\n";
}

namespace {

std::string g_keyDir;

void RemoveKeyDir()
{
    if (!g_keyDir.empty()) {
        Shell("rm -rf " + Quote(g_keyDir));
    }
}

}  // namespace

const std::string &KeyDir()
{
    if (g_keyDir.empty()) {
        g_keyDir = MakeTemp(TmpBase());
        // Exit handlers run in reverse order of registration, so this one runs before g_keyDir,
        // constructed earlier, is destroyed.
        atexit(RemoveKeyDir);
        if (Shell(Quote(MKPACKAGE_BIN) + " keygen -b 1024 -o " + Quote(g_keyDir) + " >/dev/null") != 0) {
            ADD_FAILURE() << "mkpackage keygen failed";
        }
    }
    return g_keyDir;
}

std::string PubKey()
{
    return scenario::ReadFile(KeyDir() + "/.pub_key");
}

std::string Build(const PackageSpec &spec)
{
    const std::string dir = MakeTemp(TmpBase());
    std::string cmd = Quote(MKPACKAGE_BIN) + " build -o " + Quote(dir + "/Program.bin");
    cmd += spec.sign ? " -k " + Quote(KeyDir() + "/pri_key") : std::string(" --no-sign");
    cmd += spec.encrypt ? " --encrypt" : "";
    cmd += " --inner " + Quote(spec.inner) + " --public " + Quote(spec.pub);
    for (const std::string &b : spec.boards) {
        cmd += " --board " + Quote(b);
    }
    const std::pair<const char *, const std::string *> roles[] = {
        {"kernel", &spec.kernel}, {"program", &spec.program}, {"uboot", &spec.uboot}, {"config", &spec.config}};
    for (const auto &[role, bytes] : roles) {
        // An empty image leaves its option out, so the builder is not given that role at all.
        if (!bytes->empty()) {
            const std::string f = dir + "/" + role + ".img";
            scenario::WriteFile(f, *bytes);
            cmd += std::string(" --") + role + " " + Quote(f);
        }
    }
    if (!spec.updaterPath.empty()) {
        cmd += " --updater " + Quote(spec.updaterPath);
    }
    std::string out;
    if (Shell(cmd + " >" + Quote(dir + "/build.log") + " 2>&1") != 0) {
        ADD_FAILURE() << "mkpackage build failed: " << scenario::ReadFile(dir + "/build.log");
    } else {
        out = scenario::ReadFile(dir + "/Program.bin");
    }
    Shell("rm -rf " + Quote(dir));
    return out;
}

void PutLe32(std::string *package, size_t offset, uint32_t value)
{
    // Writes the lowest byte first whatever the host's order: 0x01020304 becomes 04 03 02 01.
    for (size_t i = 0; i < 4; ++i) {
        (*package)[offset + i] = static_cast<char>(value >> (8 * i));
    }
}

void Resign(std::string *package)
{
    const std::string dir = MakeTemp(TmpBase());
    const std::string f = dir + "/Program.bin";
    package->replace(UPDATE_SIGN_OFFSET, UPDATE_SIGN_SIZE, UPDATE_SIGN_SIZE, '\0');
    // The file that is hashed has a zeroed signature field, so the old signature has no part in
    // the digest.
    scenario::WriteFile(f, *package);
    unsigned char aucDigest[UPDATE_DIGSIG_LEN];
    unsigned char aucSign[UPDATE_SIGN_SIZE] = {};
    const int fd = open(f.c_str(), O_RDONLY);
    const bool ok = fd >= 0 && UPDATE_CountSha256(fd, aucDigest) == 0 &&
                    UPDATE_RsaEncryptWithKey((KeyDir() + "/pri_key").c_str(), aucDigest, aucSign, nullptr) == 0;
    if (fd >= 0) {
        close(fd);
    }
    EXPECT_TRUE(ok) << "signing again failed";
    package->replace(UPDATE_SIGN_OFFSET, UPDATE_SIGN_SIZE, reinterpret_cast<const char *>(aucSign), UPDATE_SIGN_SIZE);
    Shell("rm -rf " + Quote(dir));
}

void PutEnvironment(scenario::Device *dev)
{
    // Variables, then zeros to the 512 KiB span, the CRC (zlib's) in front.
    constexpr size_t kSize = 0x80000;
    // The length is given because the text contains NULs, and the first would otherwise end it: 12
    // + 16 + 43 = 71.
    std::string env("bootdelay=1\0baudrate=115200\0bootcmd=nand read 0x82000000 kernel; bootm\0", 71);
    // Room for the CRC, which covers the bytes from 4 on and is stored lowest byte first.
    env.insert(0, 4, '\0');
    env.resize(kSize, '\0');
    const uLong crc = crc32(0, reinterpret_cast<const Bytef *>(env.data()) + 4, kSize - 4);
    for (size_t i = 0; i < 4; ++i) {
        env[i] = static_cast<char>(crc >> (8 * i));
    }
    dev->WriteFlash(2, 0, env);
    dev->WriteFlash(7, 0, env);
}

void SetUpSignedBoard(scenario::Device *dev)
{
    PutEnvironment(dev);
    dev->File("/program/.version", Version());
    dev->File("/.pub_key", PubKey());
    mkdir((dev->Dir() + "/runtime").c_str(), 0755);
    mkdir((dev->Dir() + "/runtime/log").c_str(), 0755);
}

bool Holds(const scenario::Device &dev, int mtd, const std::string &image)
{
    return dev.ReadFlash(mtd, 0, image.size()) == image;
}

bool NothingWritten(const scenario::RunResult &r)
{
    for (const scenario::FlashOp &f : r.flash) {
        if (f.op == "erase" || f.op == "write") {
            return false;
        }
    }
    return true;
}

bool Has(const std::string &text, const std::string &what)
{
    return text.find(what) != std::string::npos;
}

// Progress needs a run made with these options: /tmp/rates is kept here and read there.
scenario::RunOptions Recording(unsigned timeout)
{
    scenario::RunOptions opt;
    opt.timeout = timeout;
    opt.env = {std::string("LD_PRELOAD=") + RATE_TAP_LIB};
    opt.keep = {"/tmp/rates"};
    return opt;
}

std::vector<int> Progress(const scenario::RunResult &r)
{
    std::vector<int> v;
    std::istringstream in(r.Kept("/tmp/rates"));
    for (std::string line; std::getline(in, line);) {
        v.push_back(atoi(line.c_str()));
    }
    return v;
}

HostDir::HostDir() : m_path(MakeTemp(scenario::BuildDir())) {}

HostDir::~HostDir()
{
    // The path is empty when MakeTemp failed, and then there is nothing to remove.
    if (!m_path.empty()) {
        Shell("rm -rf " + Quote(m_path));
    }
}

}  // namespace kit
