// Helpers for the package tests: packages made byte by byte, a private root
// for /.pub_key, fault injection, and the independent tools (OpenSSL,
// Python's hashlib) that supply known answers.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <map>
#include <sched.h>
#include <sstream>
#include <stddef.h>
#include <string>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "package/update_package.h"
#include "test_bytes.h"
#include "test_util.h"
#include "update_settings.h"

namespace pkgtest {

struct Entry {
    std::string name;
    uint32_t length;
    uint32_t offset;
    uint32_t flashOffset;
};

// A package head: text, board list, signature block, count and table; the
// caller appends the data.
inline std::string MakeHead(const std::string &text, const std::string &compat, const std::vector<Entry> &table,
                            uint32_t count, const std::string &sign = std::string(512, '\x5C'))
{
    std::string h(UPDATE_PACKAGE_HEAD_SIZE, '\0');
    h.replace(0, std::min<size_t>(text.size(), 256), text.substr(0, 256));
    h.replace(256, std::min<size_t>(compat.size(), 1280), compat.substr(0, 1280));
    h.replace(1536, 512, sign.substr(0, 512));
    std::memcpy(&h[2048], &count, 4);
    for (size_t i = 0; i < table.size(); i++) {
        UPDATE_FILE_STRUCT_S e{};
        std::memcpy(e.szFileName, table[i].name.data(), std::min<size_t>(table[i].name.size(), 128));
        e.ulFileLength = table[i].length;
        e.ulFileOffset = table[i].offset;
        e.ulFlashOffset = table[i].flashOffset;
        std::memcpy(&h[2052 + i * 144], &e, sizeof(e));
    }
    return h;
}

// Runs fn in a forked child whose root is a fresh directory holding the given
// files (paths relative to that root, e.g. ".pub_key"). Returns fn's text.
inline std::string WithRoot(const std::map<std::string, std::string> &files, const std::function<std::string()> &fn)
{
    return RunInChild([&] {
        char dir[] = "/tmp/pkgroot.XXXXXX";
        if (mkdtemp(dir) == nullptr) {
            return std::string("mkdtemp failed");
        }
        for (const auto &f : files) {
            std::string path = std::string(dir) + "/" + f.first;
            std::string parent = path.substr(0, path.rfind('/'));
            RunCmd("mkdir -p '" + parent + "'");
            WriteFile(path, f.second);
        }
        if (chroot(dir) != 0 || chdir("/") != 0) {
            return std::string("chroot failed: ") + strerror(errno);
        }
        return fn();
    });
}

// From here on, in this process, every read() or pread() of exactly nCount
// bytes fails with EIO: the first chunk read of a digest pass, not the
// smaller reads before it. Only for forked children.
inline bool FailReadsOfSize(size_t nCount)
{
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 1, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_pread64, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nCount), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// The folded digest from Python's hashlib: SHA-256 of each 262144-byte chunk
// of the file, folded with the build's start byte and addend.
inline std::string PythonFoldedDigest(const std::string &path)
{
    CmdResult r = RunCmd("python3 -c \"import hashlib,sys\n"
                         "f=open(sys.argv[1],'rb')\n"
                         "for c in iter(lambda: f.read(262144), b''): print(hashlib.sha256(c).hexdigest())\" '" +
                         path + "'");
    std::string res(32, static_cast<char>(UPDATE_SETTING_DIGEST_START_BYTE));
    std::istringstream lines(r.out);
    for (std::string hex; lines >> hex;) {
        for (size_t i = 0; i < 32; i++) {
            auto d = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
            res[i] = static_cast<char>(static_cast<unsigned char>(res[i]) ^ ((d + UPDATE_SETTING_DIGEST_ADDEND) & 0xFF));
        }
    }
    return res;
}

// An RSA key made by OpenSSL, in both forms: PEM files for OpenSSL and the
// hexadecimal key files the updater reads.
struct TestKey {
    std::string pem;    // private key, PEM
    std::string pubPem; // public key, PEM
    std::string pubKey; // "N = ..\nE = ..\n"
    std::string priKey; // N, E, D, P, Q, DP, DQ, QP
    size_t bytes = 0;   // modulus length
};

inline TestKey MakeTestKey(int bits = 2048)
{
    TestKey k;
    std::string dir = "/tmp/testkey" + std::to_string(bits);
    k.pem = dir + "/key.pem";
    k.pubPem = dir + "/pub.pem";
    RunCmd("mkdir -p " + dir + " && [ -s " + k.pem + " ] || openssl genrsa -traditional -out " + k.pem + " " +
           std::to_string(bits) + " 2>/dev/null");
    RunCmd("openssl rsa -in " + k.pem + " -pubout -out " + k.pubPem + " 2>/dev/null");
    // The nine integers of an RSAPrivateKey: version, then N .. QP.
    CmdResult r = RunCmd("openssl asn1parse -in " + k.pem + " | sed -n 's/.*prim: INTEGER *://p'");
    std::istringstream in(r.out);
    std::vector<std::string> nums;
    for (std::string w; in >> w;) {
        nums.push_back(w);
    }
    static const char *const names[] = {"N", "E", "D", "P", "Q", "DP", "DQ", "QP"};
    for (size_t i = 0; i + 1 < nums.size() && i < 8; i++) {
        std::string line = std::string(names[i]) + " = " + nums[i + 1] + "\n";
        k.priKey += line;
        if (i < 2) {
            k.pubKey += line;
        }
    }
    k.bytes = static_cast<size_t>(bits) / 8;
    return k;
}

// OpenSSL's raw private-key operation (m^d mod n, which its decrypt without
// padding is) on a block of exactly the modulus size.
inline std::string OpenSslRawSign(const TestKey &k, const std::string &block)
{
    WriteFile("/tmp/raw.in", block);
    RunCmd("openssl pkeyutl -decrypt -inkey " + k.pem + " -pkeyopt rsa_padding_mode:none -in /tmp/raw.in -out /tmp/raw.out");
    std::string out = ReadFile("/tmp/raw.out");
    unlink("/tmp/raw.out");
    return out;
}

// The block-type-1 encoding of data for a modulus of k bytes.
inline std::string Type1Block(size_t k, const std::string &data)
{
    return std::string("\x00\x01", 2) + std::string(k - 3 - data.size(), '\xFF') + std::string(1, '\0') + data;
}

} // namespace pkgtest
