// info: prints what the updater will read from a package and runs the two
// checks it runs, without changing the file.
#include <cstring>
#include <string>

#include "base/update_raii.h"
#include "mkpkg.h"
#include "package/update_integrity.h"
#include "package/update_package.h"

using nlohmann::json;

namespace {

std::string Joined(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &l : lines) {
        // The separator is added only once text holds something, so "a" and "b" give "a; b", a
        // single line stays as it is and an empty list gives an empty string.
        text += (text.empty() ? "" : "; ") + l;
    }
    return text;
}

// Returns the row for the "checks" list and, on failure, also adds a sentence to "problems" in
// pDoc, which is what decides the verdict. The expected value comes from pDoc's "head", so
// MKPKG_Describe has to fill the document first.
json CheckCrc(const MKPKG_PACKAGE_S &pkg, json *pDoc)
{
    uint32_t ulCrc = 0;
    int ret = 0;
    std::string said = MKPKG_Capture([&] { ret = UPDATE_CountFileCrc(pkg.fd, &ulCrc); });
    if (ret != 0) {
        (*pDoc)["problems"].push_back("CRC cannot be computed (" + Joined(MKPKG_Lines(said)) + ")");
        return MKPKG_Check("CRC", "failed", "cannot be computed");
    }
    uint32_t ulHead = (*pDoc)["head"]["crc"];
    std::string detail = "file " + std::to_string(ulCrc) + ", head " + std::to_string(ulHead);
    if (ulCrc != ulHead) {
        (*pDoc)["problems"].push_back("CRC of the bytes after the head does not match the head");
        return MKPKG_Check("CRC", "failed", detail);
    }
    return MKPKG_Check("CRC", "ok", detail);
}

// Works in two steps: the signature block is opened with the key into aucSigned, then that result
// is compared with the package's digest. Without a key it adds an entry to "not_checked" and none
// to "problems", so a package can still get "OK" with its signature unchecked.
json CheckSignature(const MKPKG_PACKAGE_S &pkg, const std::string &key, json *pDoc)
{
    if (key.empty()) {
        (*pDoc)["verdict"]["not_checked"].push_back("signature");
        return MKPKG_Check("signature", "not checked", "no public key given");
    }
    unsigned char aucSigned[UPDATE_DIGSIG_SIZE] = {};
    int ret = 0;
    // The lambda carries the return code out through ret, because MKPKG_Capture itself returns the
    // text that becomes the reason in the problem entry.
    std::string said = MKPKG_Capture(
        [&] { ret = UPDATE_RsaDecryptWithKey(key.c_str(), &pkg.head[UPDATE_SIGN_OFFSET], aucSigned); });
    if (ret != 0) {
        std::string why = Joined(MKPKG_Lines(said));
        (*pDoc)["problems"].push_back("signature block does not open with " + key + (why.empty() ? "" : " (" + why + ")") +
                                      ": signed with another key, not signed, or not a .pub_key");
        return MKPKG_Check("signature", "failed", "cannot be opened with " + key);
    }
    if (UPDATE_CheckDigSigQuiet(pkg.path.c_str(), aucSigned) != 0) {
        (*pDoc)["problems"].push_back("signed digest differs from the package digest");
        return MKPKG_Check("signature", "failed", "digest differs, key " + key);
    }
    return MKPKG_Check("signature", "ok", "key " + key);
}

} // namespace

int MKPKG_Info(int argc, char **argv)
{
    std::string key;
    std::string path;
    bool bJson = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (MKPKG_IsHelp(argv[i])) {
            MKPKG_Usage();
            return MKPKG_OK;
        }
        if (arg == "-k" && i + 1 < argc) {
            key = argv[++i];
        } else if (arg == "--json") {
            bJson = true;
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            MKPKG_BadArgument("info", arg, arg == "-k");
            return MKPKG_USAGE;
        }
    }
    if (path.empty()) {
        MKPKG_Error("info: no package given");
        return MKPKG_USAGE;
    }
    int fd = -1;
    MKPKG_PACKAGE_S pkg;
    int rc = MKPKG_OpenPackage(path, &fd, &pkg);
    UPDATE_Fd owner(fd);
    if (rc != MKPKG_OK && !bJson) {
        return rc;
    }
    std::string why = rc != MKPKG_OK ? "" : MKPKG_NotPackageReason(pkg);
    if (!why.empty() && !bJson) {
        MKPKG_Error("info: %s is not a package: %s", path.c_str(), why.c_str());
        return MKPKG_BAD;
    }
    json doc = {{"command", "info"}, {"verdict", {{"not_checked", json::array()}}}};
    if (rc != MKPKG_OK || !why.empty()) {
        // A document all the same, for whoever reads every run's: the head
        // as zeros, or as the file's bytes, and why it is no package.
        if (rc != MKPKG_OK) {
            pkg.path = path;
            pkg.head.assign(UPDATE_PACKAGE_HEAD_SIZE, 0);
        }
        MKPKG_Describe(pkg, &doc);
        doc["problems"] = json::array({rc != MKPKG_OK ? "the file cannot be read" : "not a package: " + why});
        doc["checks"] = json::array();
        doc["verdict"]["result"] = "BAD";
        MKPKG_Print(doc, bJson);
        if (!why.empty()) {
            MKPKG_Error("info: %s is not a package: %s", path.c_str(), why.c_str());
        }
        return MKPKG_BAD;
    }
    MKPKG_Describe(pkg, &doc);
    doc["checks"] = json::array({CheckCrc(pkg, &doc), CheckSignature(pkg, key, &doc)});
    bool bOk = doc["problems"].empty();
    doc["verdict"]["result"] = bOk ? "OK" : "BAD";
    MKPKG_Print(doc, bJson);
    MKPKG_Diagnose(doc);
    return bOk ? MKPKG_OK : MKPKG_BAD;
}
