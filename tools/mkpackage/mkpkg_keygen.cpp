// keygen: a key pair in the file form the signature check reads, one
// hexadecimal number a line ("N = 89AB..."): pri_key holds N, E, D, P, Q,
// DP, DQ, QP, .pub_key holds N and E.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "mkpkg.h"
#include "package/update_rsa.h"
#include "base/update_raii.h"
#include "update_settings.h"

namespace {

constexpr int KEY_BITS_DEFAULT = 2048;
constexpr int KEY_BITS_MIN = 1024;
// 4096 bits / 8 = 512 bytes, exactly that limit.
constexpr int KEY_BITS_MAX = 4096; // the ciphertext must fit 512 bytes
constexpr int KEY_EXPONENT = 65537;

// Pairs the label printed in the key file with a borrowed pointer to the number; the RSA context
// that owns the number must outlive it.
struct KeyNumber {
    const char *pszName;
    const mbedtls_mpi *pstValue;
};

// Written next to the target and renamed over it, so that a key file is
// either whole or absent.
int WriteKeyFile(const std::string &path, mode_t mode, const KeyNumber *pstNums, size_t ulCount)
{
    // The temporary file shares the target's directory, so the rename stays within one file system
    // and replaces the old file in one step.
    std::string tmp = path + ".tmp";
    // O_TRUNC lets a temporary file left by an interrupted run be reused instead of blocking this
    // one.
    UPDATE_Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd.Valid()) {
        MKPKG_Error("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
        return -1;
    }
    std::string text;
    for (size_t i = 0; i < ulCount; i++) {
        char szHex[MBEDTLS_MPI_RW_BUFFER_SIZE];
        size_t ulLen = 0;
        if (mbedtls_mpi_write_string(pstNums[i].pstValue, 16, szHex, sizeof(szHex), &ulLen) != 0) {
            MKPKG_Error("cannot write %s of the key", pstNums[i].pszName);
            ::unlink(tmp.c_str());
            return -1;
        }
        text += std::string(pstNums[i].pszName) + " = " + szHex + "\n";
    }
    // The mode given to open is cut by the umask and ignored if the file already exists, so fchmod
    // sets it exactly. The fsync comes before the rename so that the final name does not point to
    // data not yet on disk. A short write counts as a failure.
    bool ok = ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchmod(fd.Get(), mode) == 0 && ::fsync(fd.Get()) == 0;
    // Reset comes first in the condition so that the descriptor is given up even when the write
    // failed; the rename is reached only if everything before it succeeded.
    if (fd.Reset() != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        MKPKG_Error("cannot write %s: %s", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return -1;
    }
    return 0;
}

// Accepts only a whole decimal number: "3072" passes, "3072x" stops at the x, and "3070" fails
// because 3070 % 8 is 6. A number too large for strtol comes back as LONG_MAX or LONG_MIN and
// fails the range test. piBits is written only on success.
int ParseBits(const char *pszValue, int *piBits)
{
    char *pszEnd = nullptr;
    long lBits = std::strtol(pszValue, &pszEnd, 10);
    if (pszEnd == pszValue || *pszEnd != '\0' || lBits < KEY_BITS_MIN || lBits > KEY_BITS_MAX || lBits % 8 != 0) {
        MKPKG_Error("key size '%s': give a multiple of 8 from %d to %d bits", pszValue, KEY_BITS_MIN,
                    KEY_BITS_MAX);
        return -1;
    }
    *piBits = static_cast<int>(lBits);
    return 0;
}

} // namespace

int MKPKG_Keygen(int argc, char **argv)
{
    int iBits = KEY_BITS_DEFAULT;
    std::string dir = ".";
    bool bForce = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (MKPKG_IsHelp(argv[i])) {
            MKPKG_Usage();
            return MKPKG_OK;
        }
        if (arg == "-b" && i + 1 < argc) {
            if (ParseBits(argv[++i], &iBits) != 0) {
                return MKPKG_USAGE;
            }
        } else if (arg == "-o" && i + 1 < argc) {
            dir = argv[++i];
        } else if (arg == "-f") {
            bForce = true;
        } else {
            MKPKG_BadArgument("keygen", arg, arg == "-b" || arg == "-o");
            return MKPKG_USAGE;
        }
    }
    // Creates one directory level only, so "a/b" fails when "a" is missing. A directory that
    // already exists is accepted and keeps its permissions.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        MKPKG_Error("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return MKPKG_BAD;
    }
    std::string priPath = dir + "/pri_key";
    std::string pubPath = dir + "/.pub_key";
    // Either file alone is enough to refuse, since writing the pair would replace it. The test
    // comes before the key generation, so a refusal costs no time.
    if (!bForce && (::access(priPath.c_str(), F_OK) == 0 || ::access(pubPath.c_str(), F_OK) == 0)) {
        MKPKG_Error("%s or %s exists; give -f to replace the key pair", priPath.c_str(), pubPath.c_str());
        return MKPKG_BAD;
    }
    // The session holds both the random generator and the RSA context; seeding must succeed first
    // because mbedtls_rsa_gen_key draws its random numbers from stDrbg.
    UPDATE_RSA_SESSION_S s;
    int ret = s.Seed(UPDATE_SETTING_DRBG_PERS_ENCRYPT);
    if (ret == 0) {
        ret = mbedtls_rsa_gen_key(&s.stRsa, mbedtls_ctr_drbg_random, &s.stDrbg, static_cast<unsigned>(iBits),
                                  KEY_EXPONENT);
    }
    if (ret != 0) {
        MKPKG_Error("key generation failed (%d)", ret);
        return MKPKG_BAD;
    }
    const mbedtls_rsa_context &r = s.stRsa;
    // N and E must stay the first two entries: the public file is written from this same array
    // with a count of 2, so moving a private number forward would publish it.
    const KeyNumber astPri[] = {{"N", &r.N}, {"E", &r.E}, {"D", &r.D},   {"P", &r.P},
                                {"Q", &r.Q}, {"DP", &r.DP}, {"DQ", &r.DQ}, {"QP", &r.QP}};
    // The private key goes first, and if it cannot be written the public file is left untouched.
    // Mode 0600 keeps the private key to its owner, while 0644 lets others read the public one.
    if (WriteKeyFile(priPath, 0600, astPri, 8) != 0 || WriteKeyFile(pubPath, 0644, astPri, 2) != 0) {
        return MKPKG_BAD;
    }
    std::printf("wrote %s and %s (%d bits)\n", priPath.c_str(), pubPath.c_str(), iBits);
    return MKPKG_OK;
}
