// What info and verify show of a package: one document, printed as text or
// as JSON, so that both forms always say the same.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/update_raii.h"
#include "mkpkg.h"
#include "package/update_fileio.h"
#include "package/update_package.h"

using nlohmann::json;

// Runs fn with descriptor 1 pointed at an in-memory file and returns what was written there.
// Working on the descriptor catches both stdio output and direct writes to standard output, while
// stderr is untouched. MKPKG_Verify's checks use it to keep the board code's messages out of the
// report and attach them to the check that caused them.
std::string MKPKG_Capture(const std::function<void()> &fn)
{
    // Text already buffered belongs to the real stdout. Without this flush it would come out
    // during fn and end up in the captured text.
    std::fflush(stdout);
    UPDATE_Fd mem(::memfd_create("mkpackage-board", MFD_CLOEXEC));
    UPDATE_Fd saved(::dup(STDOUT_FILENO));
    // If any of the three steps fails, fn still has to run, because callers need its side effects
    // and result. Only the capture is lost, and the empty return reads as no messages.
    if (!mem.Valid() || !saved.Valid() || ::dup2(mem.Get(), STDOUT_FILENO) < 0) {
        fn(); // the messages then go where they always go
        return "";
    }
    fn();
    // Pushes what fn left in the stdio buffer into the memory file. It must come before the dup2
    // that restores stdout, or that text would appear on the screen and be missing here.
    std::fflush(stdout);
    ::dup2(saved.Get(), STDOUT_FILENO);
    std::string text;
    char buf[4096];
    // Reads from an explicit offset, since the writes left the file position at the end. End of
    // file and a read error both end the loop, keeping what was read so far.
    for (off_t at = 0;;) {
        ssize_t n = ::pread(mem.Get(), buf, sizeof(buf), at);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return text;
}

// Splits at CR as well as LF, so progress text that rewrites its line becomes separate lines.
// Empty pieces are dropped: "a\r\n\r\nb" gives "a" and "b". A last line without a line end is
// kept, and empty text gives no lines.
std::vector<std::string> MKPKG_Lines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        end = end == std::string::npos ? text.size() : end;
        if (end > start) {
            lines.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return lines;
}

// Opens the file and loads its head for the functions that describe it. The descriptor belongs to
// the caller, even when this returns MKPKG_BAD after a successful open, so the caller must take
// *pFd over before looking at the result. The fd in pstPkg is the same descriptor and must not be
// closed separately.
int MKPKG_OpenPackage(const std::string &path, int *pFd, MKPKG_PACKAGE_S *pstPkg)
{
    *pFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (*pFd < 0 || ::fstat(*pFd, &st) != 0) {
        MKPKG_Error("cannot open %s: %s", path.c_str(), std::strerror(errno));
        return MKPKG_BAD;
    }
    pstPkg->path = path;
    pstPkg->fd = *pFd;
    pstPkg->ullSize = static_cast<uint64_t>(st.st_size);
    // The buffer gets its full size whatever the file's length, so the fixed offsets used later
    // stay within it. Bytes the read does not fill remain zero.
    pstPkg->head.assign(UPDATE_PACKAGE_HEAD_SIZE, 0);
    // Only a negative result is an error here. A short count passes, and MKPKG_NotPackageReason
    // judges a file below the head size by ullSize.
    if (UPDATE_PreadFull(*pFd, pstPkg->head.data(), pstPkg->head.size(), 0) < 0) {
        MKPKG_Error("cannot read %s: %s", path.c_str(), std::strerror(errno));
        return MKPKG_BAD;
    }
    return MKPKG_OK;
}

namespace {

// Copies a text field of the head up to its first NUL, and never beyond ulSize. A result of
// exactly ulSize characters means the field has no NUL, which is how the callers detect an
// unterminated one. The offset and size must lie within the head buffer.
std::string Text(const MKPKG_PACKAGE_S &pkg, uint32_t ulOffset, uint32_t ulSize)
{
    const char *p = reinterpret_cast<const char *>(&pkg.head[ulOffset]);
    return std::string(p, strnlen(p, ulSize));
}

// The length of the UTF-8 sequence at p, or 0 when none starts there.
size_t Utf8Length(std::string_view text, size_t at)
{
    const auto lead = static_cast<unsigned char>(text[at]);
    const size_t n = lead >= 0xF0 && lead <= 0xF4 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 && lead < 0xE0 ? 2 : 0;
    if (n == 0 || lead >= 0xF5 || at + n > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < n; i++) {
        if ((static_cast<unsigned char>(text[at + i]) & 0xC0) != 0x80) {
            return 0;
        }
    }
    return n;
}

// No terminal controls from a package reach the screen: neither C0 nor
// C1, as a raw byte or as the character U+0080 to U+009F.
std::string Printable(const std::string &text)
{
    std::string shown;
    for (size_t at = 0; at < text.size();) {
        const auto c = static_cast<unsigned char>(text[at]);
        size_t n = c < 0x80 ? 1 : Utf8Length(text, at);
        bool bC1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || bC1 || (n == 0 && c < 0xA0)) {
            shown += '?';
        } else {
            shown.append(text, at, n == 0 ? 1 : n);
        }
        at += n == 0 ? 1 : n;
    }
    return shown;
}

void Problem(json *pDoc, const std::string &text)
{
    (*pDoc)["problems"].push_back(text);
}

json DescribeHead(const MKPKG_PACKAGE_S &pkg, json *pDoc)
{
    std::string text = Text(pkg, UPDATE_HEAD_TEXT_OFFSET, UPDATE_HEAD_TEXT_SIZE);
    if (text.size() == UPDATE_HEAD_TEXT_SIZE) {
        Problem(pDoc, "head text has no NUL within its 256 bytes");
    }
    UPDATE_HEAD_FIELDS_S f;
    // Splits the local copy, which is always terminated, and not the raw head, which may not be.
    UPDATE_SplitHead(text.c_str(), &f);
    // The displayed fields are cleaned, but "encrypted" compares the mark as it stands in the
    // head, so cleaning cannot change the answer. MKPKG_Describe passes that flag on to
    // DescribeTable.
    return {{"text", Printable(text)},
            {"inner", Printable(f.szInnerVer)},
            {"field2", Printable(f.szField2)},
            {"public", Printable(f.szPubVer)},
            {"crc", f.ulCrc},
            {"suffix", Printable(f.szSuffix)},
            {"mark", Printable(f.szEncryptFlag)},
            {"encrypted", std::strcmp(f.szEncryptFlag, UPDATE_ENCRYPT_MARK) == 0}};
}

json DescribeBoards(const MKPKG_PACKAGE_S &pkg, json *pDoc)
{
    std::string list = Text(pkg, UPDATE_COMPAT_OFFSET, UPDATE_COMPAT_SIZE);
    if (list.size() == UPDATE_COMPAT_SIZE) {
        Problem(pDoc, "compatible-board list has no NUL within its 1280 bytes");
    }
    json boards = json::array();
    // Walks the '$'-separated list and skips empty names: "A$$B$" gives "A" and "B". At the last
    // name find returns npos, so the whole rest is removed; npos + 1 would wrap to 0 and the loop
    // would never end.
    for (std::string_view rest = list; !rest.empty();) {
        size_t pos = rest.find('$');
        if (pos != 0) {
            boards.push_back(Printable(std::string(rest.substr(0, pos))));
        }
        rest.remove_prefix(pos == std::string_view::npos ? rest.size() : pos + 1);
    }
    return boards;
}

// Lists the sub-image table as the head states it and records what is wrong with it as problems,
// without stopping. The result has an "entries" array even when the count is 0, which
// DescribeCustom and PrintPackage rely on.
json DescribeTable(const MKPKG_PACKAGE_S &pkg, bool bEncrypted, json *pDoc)
{
    uint32_t ulNum = 0;
    // Copied bytewise, as the field need not be aligned for a uint32_t within the buffer. The
    // entries below are copied for the same reason.
    std::memcpy(&ulNum, &pkg.head[UPDATE_FILE_NUM_OFFSET], sizeof(ulNum));
    json table = {{"count", ulNum}, {"entries", json::array()}};
    if (ulNum == 0) {
        Problem(pDoc, "sub-image count is 0");
        return table;
    }
    // "count" keeps the number the package states, while only the entries that fit are read. With
    // a count above UPDATE_FILE_STRUCT_MAX, the loop would otherwise run past the head buffer.
    uint32_t ulShown = ulNum;
    if (ulNum > UPDATE_FILE_STRUCT_MAX) {
        Problem(pDoc, "table of " + std::to_string(ulNum) + " entries runs past the 4096-byte head");
        ulShown = UPDATE_FILE_STRUCT_MAX;
    }
    for (uint32_t i = 0; i < ulShown; i++) {
        UPDATE_FILE_STRUCT_S e;
        std::memcpy(&e, &pkg.head[UPDATE_FILE_STRUCT_OFFSET + i * sizeof(e)], sizeof(e));
        // The name may fill its field with no NUL, so the last byte of the local copy is forced to
        // one before it is used as a C string.
        e.szFileName[UPDATE_FILE_NAME_SIZE - 1] = '\0';
        bool bInside = UPDATE_EntryInPackage(&e, pkg.ullSize);
        std::string role = MKPKG_RoleName(static_cast<int32_t>(i));
        // "encrypted" needs all three: the head's mark, a sub-image that is present, and a
        // position that MKPKG_IsEncrypted names. A position without a role name gets a null role,
        // not an empty string.
        table["entries"].push_back({{"position", i},
                                    {"role", role.empty() ? json(nullptr) : json(role)},
                                    {"name", Printable(e.szFileName)},
                                    {"length", e.ulFileLength},
                                    {"offset", e.ulFileOffset},
                                    {"flash_offset", e.ulFlashOffset},
                                    {"present", e.ulFileLength != 0},
                                    {"encrypted", bEncrypted && e.ulFileLength != 0 &&
                                                      MKPKG_IsEncrypted(static_cast<int32_t>(i))},
                                    {"inside", bInside}});
        if (!bInside) {
            Problem(pDoc, "entry " + std::to_string(i) + " reaches past the end of the file");
        }
    }
    return table;
}

// The archive's files, when the package carries one within its bytes.
json DescribeCustom(const MKPKG_PACKAGE_S &pkg, const json &table)
{
    for (const json &e : table["entries"]) {
        // An entry that is absent or reaches past the file is passed over, so MKPKG_ListArchive
        // gets only ranges that passed the check against the file size. A null role simply
        // compares unequal.
        if (e["role"] == "custom" && e["present"].get<bool>() && e["inside"].get<bool>()) {
            return MKPKG_ListArchive(pkg.fd, e["offset"].get<uint32_t>(), e["length"].get<uint32_t>());
        }
    }
    // Becomes JSON null, which PrintPackage tells apart from an object with "entries" or "error"
    // and prints nothing for.
    return nullptr;
}

// What the carried updater is, when the package carries one.
json DescribeUpdater(const MKPKG_PACKAGE_S &pkg, const json &table)
{
    for (const json &e : table["entries"]) {
        if (e["role"] != "updater" || !e["present"].get<bool>()) {
            continue;
        }
        bool bRunnable = false;
        std::vector<unsigned char> bytes(e["length"].get<uint32_t>());
        if (!e["inside"].get<bool>() || UPDATE_PreadFull(pkg.fd, bytes.data(), bytes.size(),
                                                         e["offset"].get<uint32_t>()) != static_cast<ssize_t>(bytes.size())) {
            return {{"form", "the carried updater reaches past the end of the file"}, {"runnable", false}};
        }
        return {{"form", MKPKG_UpdaterForm(bytes, &bRunnable)}, {"runnable", bRunnable}};
    }
    return nullptr;
}

std::string Hex(uint32_t ulValue)
{
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%x", ulValue);
    return sz;
}

void PrintPackage(const json &doc)
{
    const json &h = doc["head"];
    std::printf("package:          %s (%llu bytes)\n", doc["package"]["path"].get<std::string>().c_str(),
                doc["package"]["size"].get<unsigned long long>());
    std::printf("head text:        %s\n", h["text"].get<std::string>().c_str());
    std::printf("inner version:    %s\n", h["inner"].get<std::string>().c_str());
    std::printf("field 2:          %s\n", h["field2"].get<std::string>().c_str());
    std::printf("public version:   %s\n", h["public"].get<std::string>().c_str());
    std::printf("head CRC:         %u\n", h["crc"].get<uint32_t>());
    std::printf("identity suffix:  %s\n", h["suffix"].get<std::string>().c_str());
    std::string mark = h["mark"];
    std::printf("encryption mark:  %s\n", mark.empty() ? "(none)" : mark.c_str());
    std::printf("compatible boards (%zu):\n", doc["boards"].size());
    for (const json &b : doc["boards"]) {
        std::printf("  %s\n", b.get<std::string>().c_str());
    }
    std::printf("sub-images (%u):\n", doc["table"]["count"].get<uint32_t>());
    if (!doc["table"]["entries"].empty()) {
        std::printf("  pos role     length     offset     flash-off  name\n");
    }
    for (const json &e : doc["table"]["entries"]) {
        std::string role = e["role"].is_null() ? "" : e["role"].get<std::string>();
        std::string name = e["present"].get<bool>() ? e["name"].get<std::string>() : "(absent)";
        std::printf("  %-3u %-8s %-10u %-10s %-10s %s%s\n", e["position"].get<uint32_t>(), role.c_str(),
                    e["length"].get<uint32_t>(), Hex(e["offset"]).c_str(), Hex(e["flash_offset"]).c_str(),
                    name.c_str(), e["encrypted"].get<bool>() ? " (encrypted)" : "");
    }
    if (doc["updater"].is_object()) {
        std::printf("carried updater:  %s\n", doc["updater"]["form"].get<std::string>().c_str());
    }
    const json &c = doc["custom"];
    if (c.is_object() && c.contains("error")) {
        std::printf("customization archive: %s\n", c["error"].get<std::string>().c_str());
    } else if (c.is_object()) {
        std::printf("customization archive (%zu entries):\n", c["entries"].size());
        for (const json &e : c["entries"]) {
            std::string use = e["use"].is_null() ? "" : "  (" + e["use"].get<std::string>() + ")";
            std::printf("  %10u  %s%s\n", e["size"].get<uint32_t>(), e["name"].get<std::string>().c_str(),
                        use.c_str());
        }
    }
}

void PrintChecks(const json &doc)
{
    std::string stage;
    for (const json &c : doc["checks"]) {
        if (c.contains("stage") && c["stage"] != stage) {
            stage = c["stage"];
            for (const json &s : doc["stages"]) {
                if (s["stage"] == stage) {
                    std::printf("%-18s%s\n", (stage + " stage:").c_str(), s["command"].get<std::string>().c_str());
                }
            }
        }
        std::string status = c["status"];
        std::string shown = status == "ok" ? "ok" : status == "failed" ? "FAILED" : "not checked";
        std::string detail = c["detail"];
        if (!c["code"].is_null() && status == "failed") {
            shown += ", code " + std::to_string(c["code"].get<int>());
        }
        std::string label = c["check"].get<std::string>() + ":";
        std::string after = c.value("reached", true) ? "" : " [a board stops before this check]";
        std::printf("%-18s%s%s%s\n", label.c_str(), shown.c_str(), detail.empty() ? "" : (" (" + detail + ")").c_str(),
                    after.c_str());
        for (const json &m : c["messages"]) {
            std::printf("  board says:     %s\n", m.get<std::string>().c_str());
        }
    }
    const json &v = doc["verdict"];
    std::string text = v["result"];
    if (!v["not_checked"].empty()) {
        std::string what;
        for (const json &n : v["not_checked"]) {
            what += (what.empty() ? "" : ", ") + n.get<std::string>();
        }
        text += " (not checked: " + what + ")";
    }
    std::printf("verdict:          %s\n", text.c_str());
    if (v.contains("code") && !v["code"].is_null()) {
        std::printf("code:             %d (exit status %d of the check-only run)\n", v["code"].get<int>(),
                    v["exit_status"].get<int>());
    }
}

} // namespace

// Returns why the file cannot be a package, or an empty string if nothing speaks against it. The
// size comes first, because the head buffer of a shorter file is partly filler. A single '$' in
// the head text is enough to pass.
std::string MKPKG_NotPackageReason(const MKPKG_PACKAGE_S &pkg)
{
    if (pkg.ullSize < UPDATE_PACKAGE_HEAD_SIZE) {
        return "file of " + std::to_string(pkg.ullSize) + " bytes is shorter than the 4096-byte head";
    }
    if (Text(pkg, UPDATE_HEAD_TEXT_OFFSET, UPDATE_HEAD_TEXT_SIZE).find('$') == std::string::npos) {
        return "its head text holds no '$'-separated fields";
    }
    return "";
}

void MKPKG_Describe(const MKPKG_PACKAGE_S &pkg, json *pDoc)
{
    json &doc = *pDoc;
    if (!doc.contains("problems")) {
        doc["problems"] = json::array();
    }
    if (!doc.contains("warnings")) {
        doc["warnings"] = json::array();
    }
    doc["package"] = {{"path", pkg.path}, {"size", pkg.ullSize}};
    doc["head"] = DescribeHead(pkg, pDoc);
    doc["boards"] = DescribeBoards(pkg, pDoc);
    doc["table"] = DescribeTable(pkg, doc["head"]["encrypted"].get<bool>(), pDoc);
    MKPKG_NoteSharedSamples(pDoc);
    doc["custom"] = DescribeCustom(pkg, doc["table"]);
    doc["updater"] = DescribeUpdater(pkg, doc["table"]);
}

// Builds one record for "checks". Detail and messages can carry text from the package or from
// paths, so both are cleaned here, once for the text and the JSON form.
json MKPKG_Check(const std::string &name, const std::string &status, const std::string &detail, const json &code,
                 const std::string &messages)
{
    json lines = json::array();
    for (const std::string &l : MKPKG_Lines(messages)) {
        lines.push_back(Printable(l));
    }
    return {{"check", name}, {"status", status}, {"detail", Printable(detail)}, {"code", code}, {"messages", lines}};
}

void MKPKG_Print(const json &doc, bool bJson)
{
    if (bJson) {
        // Names and texts from a package need not be UTF-8: shown, not refused.
        std::string text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    if (doc["command"] == "info") {
        PrintPackage(doc);
    } else {
        std::printf("package:          %s (%llu bytes)\n", doc["package"]["path"].get<std::string>().c_str(),
                    doc["package"]["size"].get<unsigned long long>());
        const json &b = doc["board"];
        std::string note = b["type"].is_null() ? "no board given"
                                               : "board " + b["type"].get<std::string>() + ", version file " +
                                                     b["version_file"].get<std::string>();
        note += b["public_key"].is_null() ? ", no /.pub_key" : ", /.pub_key from " + b["public_key"].get<std::string>();
        if (!b["uboot_rev"].is_null()) {
            note += ", boot-loader revision " + b["uboot_rev"].get<std::string>();
        }
        std::printf("board:            %s\n", note.c_str());
    }
    PrintChecks(doc);
    std::fflush(stdout);
}

// Reports the problems and then the warnings through MKPKG_Error, each with the command and the
// package path in front. It runs for JSON output as well, where the same messages are also in the
// document.
void MKPKG_Diagnose(const json &doc)
{
    const std::string cmd = doc["command"];
    const std::string path = doc["package"]["path"];
    for (const json &p : doc["problems"]) {
        MKPKG_Error("%s: %s: %s", cmd.c_str(), path.c_str(), p.get<std::string>().c_str());
    }
    for (const json &w : doc["warnings"]) {
        MKPKG_Error("%s: %s: warning: %s", cmd.c_str(), path.c_str(), w.get<std::string>().c_str());
    }
}
