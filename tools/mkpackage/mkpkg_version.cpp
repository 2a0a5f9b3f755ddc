// mkpackage version: the version file (/program/.version) of a board that
// runs a package's firmware, or one given by its versions, for verify's
// --version and for the boards of a test bench.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "base/update_raii.h"
#include "mkpkg.h"
#include "package/update_package.h"
#include "version/update_version.h"

namespace {

// The form the board's comparisons rely on: four letters, "V" and three
// digits, "R" and three digits, "B" and two digits; more may follow.
bool IsInnerVersion(const std::string &v)
{
    constexpr const char *kForm = "AAAAV999R999B99";
    if (v.size() < std::strlen(kForm)) {
        return false;
    }
    for (size_t i = 0; kForm[i] != '\0'; ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        const bool ok = kForm[i] == 'A' ? std::isalpha(c) != 0 : kForm[i] == '9' ? std::isdigit(c) != 0 : c == kForm[i];
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The board takes the first word of a line, at most 127 characters of it.
bool IsWord(const std::string &v)
{
    if (v.empty() || v.size() >= VERSION_STR_LEN) {
        return false;
    }
    for (char c : v) {
        if (std::isgraph(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS", the form the version printout turns into its suffix.
bool IsBuildDate(const std::string &v)
{
    constexpr const char *kForm = "9999-99-99 99:99:99";
    if (v.size() != std::strlen(kForm)) {
        return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (kForm[i] == '9' ? std::isdigit(c) == 0 : c != kForm[i]) {
            return false;
        }
    }
    return true;
}

int ReadPackageVersions(const std::string &path, std::string *pInner, std::string *pPublic)
{
    int fd = -1;
    MKPKG_PACKAGE_S pkg;
    int rc = MKPKG_OpenPackage(path, &fd, &pkg);
    UPDATE_Fd owner(fd);
    if (rc != MKPKG_OK) {
        return rc;
    }
    std::string why = MKPKG_NotPackageReason(pkg);
    if (!why.empty()) {
        MKPKG_Error("version: %s is not a package: %s", path.c_str(), why.c_str());
        return MKPKG_BAD;
    }
    const char *head = reinterpret_cast<const char *>(&pkg.head[UPDATE_HEAD_TEXT_OFFSET]);
    std::string text(head, strnlen(head, UPDATE_HEAD_TEXT_SIZE));
    UPDATE_HEAD_FIELDS_S f;
    UPDATE_SplitHead(text.c_str(), &f);
    if (pInner->empty()) {
        *pInner = f.szInnerVer;
    }
    if (pPublic->empty()) {
        *pPublic = f.szPubVer;
    }
    return MKPKG_OK;
}

int WriteOut(const std::string &out, const std::string &text)
{
    if (out.empty() || out == "-") {
        return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? MKPKG_OK : MKPKG_BAD;
    }
    UPDATE_Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.Get() < 0 || ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fd.Reset() != 0) {
        MKPKG_Error("version: cannot write %s: %s", out.c_str(), std::strerror(errno));
        return MKPKG_BAD;
    }
    return MKPKG_OK;
}

}  // namespace

int MKPKG_Version(int argc, char **argv)
{
    std::string out, inner, pub, date, path;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const bool bValue = i + 1 < argc;
        if (MKPKG_IsHelp(argv[i])) {
            MKPKG_Usage();
            return MKPKG_OK;
        }
        if (arg == "-o" && bValue) {
            out = argv[++i];
        } else if (arg == "--inner" && bValue) {
            inner = argv[++i];
        } else if (arg == "--public" && bValue) {
            pub = argv[++i];
        } else if (arg == "--date" && bValue) {
            date = argv[++i];
        } else if (path.empty() && !arg.empty() && arg[0] != '-') {
            path = arg;
        } else {
            MKPKG_BadArgument("version", arg, arg == "-o" || arg == "--inner" || arg == "--public" || arg == "--date");
            return MKPKG_USAGE;
        }
    }
    if (!path.empty()) {
        int rc = ReadPackageVersions(path, &inner, &pub);
        if (rc != MKPKG_OK) {
            return rc;
        }
    } else if (inner.empty() || pub.empty()) {
        MKPKG_Error("version: give a package, or --inner and --public");
        return MKPKG_USAGE;
    }
    const char *pszFrom = path.empty() ? "given" : "of the package";
    if (!IsInnerVersion(inner)) {
        MKPKG_Error("version: inner version '%s' (%s) is not of the form KTBQV300R003B03", inner.c_str(), pszFrom);
        return path.empty() ? MKPKG_USAGE : MKPKG_BAD;
    }
    if (!IsWord(pub)) {
        MKPKG_Error("version: public version '%s' (%s) is not one word of 1 to %d characters", pub.c_str(), pszFrom,
                    VERSION_STR_LEN - 1);
        return path.empty() ? MKPKG_USAGE : MKPKG_BAD;
    }
    if (!date.empty() && !IsBuildDate(date)) {
        MKPKG_Error("version: build date '%s' is not of the form 2024-03-07 09:05:03", date.c_str());
        return MKPKG_USAGE;
    }
    // NEW: carries the same public version; a board prints it with the
    // build date as its suffix.
    std::string text = "PUB: " + pub + "\nNEW: " + pub + "\nINN: " + inner + "\n";
    if (!date.empty()) {
        text += "BUILD: " + date + "\n";
    }
    return WriteOut(out, text);
}
