// Packages from the package builder for the whole-update scenarios, and the
// helpers those scenarios share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "scenario.h"
#include "test_text.h"

namespace kit {

// The device's versions (Version()), and package versions newer and older.
constexpr const char *kLocalInner = "KTBQV300R003B03";
constexpr const char *kLocalPub = "B1203";
constexpr const char *kInner = "KTBQV300R003B05";
constexpr const char *kNewer = "B1205";
constexpr const char *kOlder = "B1201";
constexpr const char *kBoard = "NVR-B9";
// A version file with kLocalPub and the given inner version.
std::string Version(const std::string &inner = kLocalInner);

struct PackageSpec {
    std::string inner = kInner;
    std::string pub = kNewer;
    std::vector<std::string> boards = {kBoard};
    // Sub-image contents by builder role (kernel, program, uboot, config, ...);
    // an empty text leaves the role out.
    std::string kernel;
    std::string program;
    std::string uboot;
    std::string config;
    // Host path of an executable to carry as the package's updater.
    std::string updaterPath;
    bool sign = true;
    bool encrypt = false; // mark "ECI", boot loader, kernel and program encrypted
};

// The directory holding pri_key and .pub_key (made once per test program).
const std::string &KeyDir();
std::string PubKey();
// The package's bytes; fails the test and returns "" when the builder fails.
std::string Build(const PackageSpec &spec);

// Sets a little-endian 32-bit number in a package, then signs it again as
// the builder would have (the table lies below the CRC's start).
void PutLe32(std::string *package, size_t offset, uint32_t value);
void Resign(std::string *package);

bool Has(const std::string &text, const std::string &what);
using ::Count;
// Run options whose programs record every value written to the progress
// file, in order and across both stages (a preload of the tests).
scenario::RunOptions Recording(unsigned timeout = 120);
// The recorded values, in order.
std::vector<int> Progress(const scenario::RunResult &r);
std::string Quote(const std::string &s);
// Both boot environment copies valid, as on a board that saved its
// environment: a boot-loader update rewrites them with the package's span.
void PutEnvironment(scenario::Device *dev);
// Board 9 with Version(), the test key pair's /.pub_key, a /var/runtime/log
// and the environment.
void SetUpSignedBoard(scenario::Device *dev);
// The partition starts with the image.
bool Holds(const scenario::Device &dev, int mtd, const std::string &image);
// No partition was erased or written.
bool NothingWritten(const scenario::RunResult &r);
// A host directory on the build tree's disk (not tmpfs inside the device):
// in the test's scratch directory, which the device sees through the build
// directory it shows; removed with the object.
class HostDir {
public:
    HostDir();
    ~HostDir();
    HostDir(const HostDir &) = delete;
    HostDir &operator=(const HostDir &) = delete;
    const std::string &Path() const { return m_path; }

private:
    std::string m_path;
};

}  // namespace kit
