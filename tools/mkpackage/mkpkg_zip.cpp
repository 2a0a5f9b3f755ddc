// The customization archive: what a board does with each of its files, read
// with libzip (names and sizes only: nothing is unpacked).
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include <zip.h>

#include "mkpkg.h"
#include "package/update_fileio.h"

using nlohmann::json;

namespace {

// Listing reads the archive whole; one this large is not an OEM archive.
constexpr uint32_t ZIP_LIST_MAX = 256U << 20;

// Lets ZipPtr release an archive on every return path. zip_discard closes it without writing
// anything back, which suits archives that are only read.
struct ZipCloser {
    void operator()(zip_t *pZip) const { zip_discard(pZip); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// What the board does with a file of the archive, or null for nothing.
const char *Use(std::string_view name)
{
    constexpr struct {
        const char *pszName;
        const char *pszUse;
    } kUses[] = {
        {"oem/manuinfo.txt", "manufacturer information"},
        {"oem/cfginfo.txt", "configuration information"},
        {"oem/bootlogo_non.gz", "boot logo"},
        {"oem/res.zip", "resources"},
    };
    // The whole path must match, including case: "oem/res.zip" is found, while "res.zip" and
    // "OEM/res.zip" are not.
    for (const auto &u : kUses) {
        if (name == u.pszName) {
            return u.pszUse;
        }
    }
    return nullptr;
}

// Turns the plain error number that zip_open gives into text. The message belongs to the error
// object, so it is copied before zip_error_fini.
std::string ZipError(int iErr)
{
    zip_error_t err;
    zip_error_init_with_code(&err, iErr);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return text;
}

// The entries, or the reason the archive cannot be read.
std::string ReadEntries(zip_t *pZip, json *pEntries)
{
    zip_int64_t llNum = zip_get_num_entries(pZip, 0);
    for (zip_int64_t i = 0; i < llNum; i++) {
        zip_stat_t st;
        zip_stat_init(&st);
        // libzip marks in st.valid which fields it filled, so the name is used only when its bit
        // is set. Entries listed before a damaged one stay in pEntries, and both callers drop them
        // when a reason comes back.
        if (zip_stat_index(pZip, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0) {
            return "entry " + std::to_string(i) + " is damaged";
        }
        std::string name = st.name;
        for (char &c : name) {
            c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c; // no terminal controls
        }
        // Looked up by the raw name, so a replaced control character can never produce a match.
        const char *pszUse = Use(st.name);
        pEntries->push_back({{"name", name},
                             {"size", (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0},
                             {"use", pszUse != nullptr ? json(pszUse) : json(nullptr)}});
    }
    return "";
}

} // namespace

// Gives an object with either "entries" or "error". An unreadable archive is a finding to show and
// does not fail the caller.
json MKPKG_ListArchive(int fd, uint32_t ulOffset, uint32_t ulLength)
{
    // Tested before the buffer is allocated. The limit of 268435456 bytes itself is still listed;
    // one byte more is not.
    if (ulLength > ZIP_LIST_MAX) {
        return {{"error", "not listed (" + std::to_string(ulLength) + " bytes)"}};
    }
    // libzip reads straight from this buffer and neither copies nor frees it, as the 0 below says.
    // It is declared before the archive handle so that it is destroyed after it.
    std::vector<unsigned char> b(ulLength);
    if (UPDATE_PreadFull(fd, b.data(), b.size(), ulOffset) != static_cast<ssize_t>(b.size())) {
        return {{"error", "cannot be read"}};
    }
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t *pSrc = zip_source_buffer_create(b.data(), b.size(), 0, &err);
    ZipPtr zip(pSrc != nullptr ? zip_open_from_source(pSrc, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr);
    if (!zip) {
        // The board finds out at its unzip; the package itself is sound.
        std::string why = "not a zip archive (" + std::string(zip_error_strerror(&err)) + ")";
        zip_error_fini(&err);
        // An opened archive owns its source, but after a failed open it is still ours to free.
        if (pSrc != nullptr) {
            zip_source_free(pSrc);
        }
        return {{"error", why}};
    }
    zip_error_fini(&err);
    json entries = json::array();
    std::string why = ReadEntries(zip.get(), &entries);
    if (!why.empty()) {
        return {{"error", why}};
    }
    return {{"entries", entries}};
}

// Returns -1 for an archive that cannot be opened or has a damaged entry. Files a board would
// ignore, or the lack of useful ones, only give warnings and return 0.
int MKPKG_CheckArchive(const std::string &path)
{
    int iErr = 0;
    // Opened with the same consistency check as in MKPKG_ListArchive, so both judge an archive by
    // the same measure.
    ZipPtr zip(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &iErr));
    if (!zip) {
        MKPKG_Error("build: custom archive %s: %s: a board's unzip would refuse it", path.c_str(),
                    ZipError(iErr).c_str());
        return -1;
    }
    json entries = json::array();
    std::string why = ReadEntries(zip.get(), &entries);
    if (!why.empty()) {
        MKPKG_Error("build: custom archive %s: %s", path.c_str(), why.c_str());
        return -1;
    }
    size_t ulUsed = 0;
    for (const json &e : entries) {
        const std::string name = e["name"];
        if (!e["use"].is_null()) {
            ulUsed++;
        } else if (name.empty() || name.back() != '/') {
            MKPKG_Error("build: warning: custom archive %s: a board ignores '%s' (it uses oem/manuinfo.txt, "
                        "oem/cfginfo.txt, oem/bootlogo_non.gz and oem/res.zip)",
                        path.c_str(), name.c_str());
        }
    }
    // An archive with nothing but directories gets this warning alone.
    if (ulUsed == 0) {
        MKPKG_Error("build: warning: custom archive %s holds none of the files a board uses", path.c_str());
    }
    return 0;
}
