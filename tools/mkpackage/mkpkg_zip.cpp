// The files of a package's customization archive, read from the archive's
// central directory (names and sizes only: nothing is unpacked).
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "mkpkg.h"
#include "package/update_fileio.h"

namespace {

constexpr uint32_t ZIP_END_SIG = 0x06054b50;
constexpr uint32_t ZIP_CENTRAL_SIG = 0x02014b50;
constexpr size_t ZIP_END_SIZE = 22;
constexpr size_t ZIP_CENTRAL_SIZE = 46;
constexpr size_t ZIP_COMMENT_MAX = 0xFFFF;
// Listing reads the archive whole; one this large is not an OEM archive.
constexpr uint32_t ZIP_LIST_MAX = 256U << 20;

struct ZIP_ENTRY_S {
    std::string name;
    uint32_t ulSize = 0;
};

uint32_t Le(const std::vector<unsigned char> &b, size_t at, size_t n)
{
    uint32_t v = 0;
    for (size_t i = n; i > 0; i--) {
        v = (v << 8) | b[at + i - 1];
    }
    return v;
}

// The end record, searched backwards over the longest comment it may have.
bool FindEnd(const std::vector<unsigned char> &b, size_t *pAt)
{
    if (b.size() < ZIP_END_SIZE) {
        return false;
    }
    size_t last = b.size() - ZIP_END_SIZE;
    size_t first = last > ZIP_COMMENT_MAX ? last - ZIP_COMMENT_MAX : 0;
    for (size_t at = last + 1; at-- > first;) {
        if (Le(b, at, 4) == ZIP_END_SIG) {
            *pAt = at;
            return true;
        }
    }
    return false;
}

// Empty text, or why the directory cannot be read.
std::string ReadDirectory(const std::vector<unsigned char> &b, std::vector<ZIP_ENTRY_S> *pEntries)
{
    size_t end = 0;
    if (!FindEnd(b, &end)) {
        return "not a zip archive (no end record)";
    }
    uint32_t ulCount = Le(b, end + 10, 2);
    size_t at = Le(b, end + 16, 4);
    for (uint32_t i = 0; i < ulCount; i++) {
        if (at > end || end - at < ZIP_CENTRAL_SIZE || Le(b, at, 4) != ZIP_CENTRAL_SIG) {
            return "central directory entry " + std::to_string(i) + " is damaged";
        }
        size_t nameLen = Le(b, at + 28, 2);
        size_t skip = ZIP_CENTRAL_SIZE + nameLen + Le(b, at + 30, 2) + Le(b, at + 32, 2);
        if (end - at < skip) {
            return "central directory entry " + std::to_string(i) + " runs past the directory";
        }
        std::string name(reinterpret_cast<const char *>(&b[at + ZIP_CENTRAL_SIZE]), nameLen);
        for (char &c : name) {
            c = static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '?' : c; // no terminal controls
        }
        pEntries->push_back({name, Le(b, at + 24, 4)});
        at += skip;
    }
    return "";
}

// What the updater does with a file of the archive.
const char *Use(std::string_view name)
{
    if (name == "oem/manuinfo.txt") {
        return "  (manufacturer information)";
    }
    if (name == "oem/cfginfo.txt") {
        return "  (configuration information)";
    }
    if (name == "oem/bootlogo_non.gz") {
        return "  (boot logo)";
    }
    if (name == "oem/res.zip") {
        return "  (resources)";
    }
    return "";
}

} // namespace

void MKPKG_ListArchive(int fd, uint32_t ulOffset, uint32_t ulLength)
{
    if (ulLength > ZIP_LIST_MAX) {
        std::printf("customization archive: not listed (%u bytes)\n", ulLength);
        return;
    }
    std::vector<unsigned char> b(ulLength);
    std::vector<ZIP_ENTRY_S> entries;
    std::string why;
    if (::lseek(fd, ulOffset, SEEK_SET) != static_cast<off_t>(ulOffset) ||
        UPDATE_ReadFull(fd, b.data(), b.size()) != static_cast<ssize_t>(b.size())) {
        why = "cannot be read";
    } else {
        why = ReadDirectory(b, &entries);
    }
    if (!why.empty()) {
        // The updater finds out at its unzip; the package itself is sound.
        std::printf("customization archive: %s\n", why.c_str());
        return;
    }
    std::printf("customization archive (%zu entries):\n", entries.size());
    for (const ZIP_ENTRY_S &e : entries) {
        std::printf("  %10u  %s%s\n", e.ulSize, e.name.c_str(), Use(e.name));
    }
}
