// build: assembles Program.bin. The sub-images go after the 4096-byte head in
// table order; then the CRC goes into the head text and the digest, taken
// with the signature block zeroed, is signed into that block.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "mkpkg.h"
#include "package/update_fileio.h"
#include "package/update_integrity.h"
#include "package/update_package.h"
#include "base/update_raii.h"
#include "crypt/aes_decrypt.h"

namespace {

// The table must end inside the head.
constexpr uint32_t TABLE_MAX =
    (UPDATE_PACKAGE_HEAD_SIZE - UPDATE_FILE_STRUCT_OFFSET) / static_cast<uint32_t>(sizeof(UPDATE_FILE_STRUCT_S));
// The readers consider this many compatible boards.
constexpr size_t BOARD_MAX = 64;

// One input file and where it goes in flash. The offset stays 0 unless a manifest line or
// --flash-offset sets it.
struct SubImage {
    std::string path;
    uint32_t ulFlashOffset = 0;
};

// Everything the manifest and command line ask for, collected and checked before any output is
// written. The images map is ordered by position, which gives the table order and makes its last
// key the highest table entry in use.
struct BuildSpec {
    std::string out;
    std::string key = UPDATE_PRI_KEY_FILE;
    bool bSign = true;
    bool bAllowEmpty = false; // no inner version and no board: no device would take it
    bool bEncrypt = false; // mark "ECI" and encrypt the images it covers
    bool bNoGap = false;   // encrypted images directly followed by the next, as other builders place them
    bool bAllowBadCustom = false; // a customization archive no board can unzip
    std::string fields[UPDATE_HEAD_FIELD_NUM]; // head fields 1 to 6; 4 is filled in
    std::vector<std::string> boards;
    std::map<int32_t, SubImage> images; // by table position
    // The manifest is read first; the command line then replaces what it set.
    bool bCommandLine = false;
    // Positions whose image came from a manifest and has not been replaced yet. AddImage removes a
    // position on its first override, so a second image for it on the command line is reported as
    // a duplicate.
    std::set<int32_t> manifestImages;
    // True while the board list still holds manifest entries, which the first --board on the
    // command line discards.
    bool bManifestBoards = false;
};

// Indexed in step with FIELD_NAME and BuildSpec::fields, so the three must keep the same order.
// Index 3 is the CRC.
constexpr uint32_t FIELD_LIMIT[UPDATE_HEAD_FIELD_NUM] = {
    UPDATE_HEAD_INNER_VER_LEN, UPDATE_HEAD_FIELD2_LEN, UPDATE_HEAD_PUB_VER_LEN,
    UPDATE_HEAD_CRC_LEN,       UPDATE_HEAD_SUFFIX_LEN, UPDATE_HEAD_ENCRYPT_LEN,
};
constexpr const char *FIELD_NAME[UPDATE_HEAD_FIELD_NUM] = {"inner", "field2", "public", "crc", "suffix", "mark"};

// Accepts decimal, 0x hexadecimal and, with a leading zero, octal: "010" gives 8. The output is
// written only on success.
int ParseNumber(const std::string &text, uint32_t ulMax, uint32_t *pulValue)
{
    if (text.empty()) {
        return -1;
    }
    char *pszEnd = nullptr;
    errno = 0;
    unsigned long long ullValue = std::strtoull(text.c_str(), &pszEnd, 0);
    // strtoull reports overflow only through errno, hence the reset above, and it accepts a minus
    // sign by wrapping the value, hence the test of the first character. The end pointer catches
    // trailing text such as "12k".
    if (errno != 0 || *pszEnd != '\0' || text[0] == '-' || ullValue > ulMax) {
        return -1;
    }
    *pulValue = static_cast<uint32_t>(ullValue);
    return 0;
}

// Leaves out index 3: the CRC is computed during the build and cannot be set by the user.
int FieldIndex(const std::string &key)
{
    for (uint32_t i = 0; i < UPDATE_HEAD_FIELD_NUM; i++) {
        if (key == FIELD_NAME[i] && i != 3) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Returns -1 for an unknown name; callers use that to tell a role from other keys.
int RolePosition(const std::string &key)
{
    for (const MKPKG_ROLE_S &r : MKPKG_Roles()) {
        if (key == r.pszName) {
            return r.lPos;
        }
    }
    return -1;
}

// Adds an image at a free position. The upper bound also keeps the table inside the head, since
// Assemble sizes the table by the highest position.
int AddImage(BuildSpec *pstSpec, int32_t lPos, const std::string &path)
{
    if (lPos < 0 || static_cast<uint32_t>(lPos) >= TABLE_MAX) {
        MKPKG_Error("table position %d: positions run from 0 to %u", lPos, TABLE_MAX - 1);
        return -1;
    }
    // The first command-line image for a position drops the manifest's whole entry, including its
    // flash offset. The erase from manifestImages succeeds only once, so a repeat falls through to
    // the duplicate check below.
    if (pstSpec->bCommandLine && pstSpec->manifestImages.erase(lPos) != 0) {
        pstSpec->images.erase(lPos);
    }
    if (pstSpec->images.count(lPos) != 0) {
        std::string role = MKPKG_RoleName(lPos);
        if (role.empty()) {
            MKPKG_Error("table position %d is given twice", lPos);
        } else {
            MKPKG_Error("%s (table position %d) is given twice", role.c_str(), lPos);
        }
        return -1;
    }
    pstSpec->images[lPos].path = path;
    if (!pstSpec->bCommandLine) {
        pstSpec->manifestImages.insert(lPos);
    }
    return 0;
}

// "POS=VALUE" as given to --image and --flash-offset.
int SplitPosition(const std::string &arg, int32_t *plPos, std::string *pValue)
{
    // Splits at the first '=', so a file path may itself contain that character.
    size_t eq = arg.find('=');
    uint32_t ulPos = 0;
    if (eq == std::string::npos || ParseNumber(arg.substr(0, eq), TABLE_MAX - 1, &ulPos) != 0) {
        MKPKG_Error("'%s': expected POS=VALUE with a position from 0 to %u", arg.c_str(), TABLE_MAX - 1);
        return -1;
    }
    *plPos = static_cast<int32_t>(ulPos);
    *pValue = arg.substr(eq + 1);
    return 0;
}

// The image has to exist already, which is why ParseArgs holds back the command line's offsets
// until every image is known. A later call simply replaces the earlier offset.
int SetFlashOffset(BuildSpec *pstSpec, int32_t lPos, const std::string &value)
{
    auto it = pstSpec->images.find(lPos);
    if (it == pstSpec->images.end()) {
        MKPKG_Error("flash offset for position %d, which has no image", lPos);
        return -1;
    }
    if (ParseNumber(value, 0xFFFFFFFFU, &it->second.ulFlashOffset) != 0) {
        MKPKG_Error("flash offset '%s' is not a 32-bit number", value.c_str());
        return -1;
    }
    return 0;
}

// One setting: a head field, a board, or an image by role or position. The
// manifest and the command line both end up here.
int ApplySetting(BuildSpec *pstSpec, const std::string &key, const std::vector<std::string> &values,
                 const std::string &baseDir)
{
    // Paths in a manifest are relative to the manifest's directory. The command line passes an
    // empty baseDir, so its paths stay relative to the working directory.
    auto rel = [&](const std::string &p) { return p.empty() || p[0] == '/' ? p : baseDir + p; };
    // A field name without a value clears the field, and a repeated field overwrites the earlier
    // value without an error. With two or more words the line falls through to the error at the
    // end.
    int iField = FieldIndex(key);
    if (iField >= 0 && values.size() <= 1) {
        pstSpec->fields[iField] = values.empty() ? "" : values[0];
        return 0;
    }
    // This flag and the next one are reached only from a manifest, because ApplyOption always
    // passes one value. ParseArgs handles the command-line forms itself.
    if (key == "encrypt" && values.empty()) {
        pstSpec->bEncrypt = true;
        return 0;
    }
    if (key == "no-gap" && values.empty()) {
        pstSpec->bNoGap = true;
        return 0;
    }
    if (key == "board" && values.size() == 1) {
        // Clears the manifest's boards once: the flag is reset below, so later boards are
        // appended. A manifest with A and B plus "--board C --board D" yields C and D.
        if (pstSpec->bCommandLine && pstSpec->bManifestBoards) {
            pstSpec->boards.clear();
        }
        pstSpec->bManifestBoards = !pstSpec->bCommandLine;
        pstSpec->boards.push_back(values[0]);
        return 0;
    }
    // A role key has its path in values[0], while "image" has the position there and the path
    // after it. So "kernel k.bin 0x100" uses first = 0 and "image 3 k.bin 0x100" uses first = 1;
    // both may leave out the flash offset.
    int32_t lPos = RolePosition(key);
    size_t first = 0;
    if (key == "image" && !values.empty()) {
        uint32_t ulPos = 0;
        if (ParseNumber(values[0], TABLE_MAX - 1, &ulPos) != 0) {
            MKPKG_Error("image position '%s': give 0 to %u", values[0].c_str(), TABLE_MAX - 1);
            return -1;
        }
        lPos = static_cast<int32_t>(ulPos);
        first = 1;
    }
    if (lPos >= 0 && (values.size() == first + 1 || values.size() == first + 2)) {
        if (AddImage(pstSpec, lPos, rel(values[first])) != 0) {
            return -1;
        }
        return values.size() == first + 2 ? SetFlashOffset(pstSpec, lPos, values[first + 1]) : 0;
    }
    MKPKG_Error("unknown or incomplete setting '%s'", key.c_str());
    return -1;
}

// Applies one setting per line, with words split at white space, so a path in a manifest cannot
// contain blanks. It stops at the first bad line.
int ReadManifest(BuildSpec *pstSpec, const std::string &path)
{
    std::ifstream in(path);
    if (!in) {
        MKPKG_Error("cannot read manifest %s", path.c_str());
        return -1;
    }
    size_t slash = path.rfind('/');
    std::string baseDir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    std::string line;
    for (int iLine = 1; std::getline(in, line); iLine++) {
        // Without a '#', find returns npos and substr keeps the whole line. There is no escape, so
        // a value cannot contain '#'.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string key;
        if (!(words >> key)) {
            continue;
        }
        std::vector<std::string> values;
        for (std::string w; words >> w;) {
            values.push_back(w);
        }
        if (ApplySetting(pstSpec, key, values, baseDir) != 0) {
            // ApplySetting has already printed the reason; this second message adds the manifest's
            // name and line.
            MKPKG_Error("%s:%d: bad line", path.c_str(), iLine);
            return -1;
        }
    }
    return 0;
}

// A setting the command line takes as --KEY VALUE.
bool IsSettingKey(const std::string &key)
{
    return FieldIndex(key) >= 0 || key == "board" || RolePosition(key) >= 0;
}

// Both passes of ParseArgs rely on this to step over values, so a new option with a value must be
// listed here or the value would be read as an option.
bool TakesValue(const std::string &arg)
{
    return arg == "-o" || arg == "-k" || arg == "-m" || arg == "--image" || arg == "--flash-offset" ||
           (arg.rfind("--", 0) == 0 && IsSettingKey(arg.substr(2)));
}

// Expects an argument that TakesValue accepted. Whatever reaches the last branch is therefore "--"
// plus a setting key, and substr(2) leaves the key.
int ApplyOption(BuildSpec *pstSpec, const std::string &arg, const std::string &value,
                std::vector<std::string> *pOffsets)
{
    int32_t lPos = 0;
    std::string file;
    if (arg == "-o") {
        pstSpec->out = value;
    } else if (arg == "-k") {
        pstSpec->key = value;
    } else if (arg == "-m") {
        return 0; // read before the rest of the command line
    } else if (arg == "--image") {
        return SplitPosition(value, &lPos, &file) != 0 ? -1 : AddImage(pstSpec, lPos, file);
    } else if (arg == "--flash-offset") {
        pOffsets->push_back(value); // applied once every image is known
    } else {
        return ApplySetting(pstSpec, arg.substr(2), {value}, "");
    }
    return 0;
}

constexpr int PARSE_HELP = 1;

// 0, PARSE_HELP for -h, -1 on an error (reported).
int ParseArgs(int argc, char **argv, BuildSpec *pstSpec)
{
    // The first pass looks only for manifests, so the command line overrides them wherever -m
    // stands. A final -m without a value is left for the second pass to report. Several manifests
    // are read in order, and an image position that two of them set is an error.
    for (int i = 1; i + 1 < argc; i++) {
        if (!TakesValue(argv[i])) {
            continue;
        }
        if (std::strcmp(argv[i], "-m") == 0 && ReadManifest(pstSpec, argv[i + 1]) != 0) {
            return -1;
        }
        i++; // a value, whatever it reads like
    }
    // From here on, AddImage and ApplySetting replace what the manifests set instead of adding to
    // it.
    pstSpec->bCommandLine = true;
    std::vector<std::string> offsets;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Reached only where an option is expected, so "-o -h" names an output file. Errors in a
        // manifest or in an earlier argument are reported before help is seen.
        if (MKPKG_IsHelp(argv[i])) {
            return PARSE_HELP;
        }
        if (arg == "--no-sign") {
            pstSpec->bSign = false;
            continue;
        }
        if (arg == "--allow-empty") {
            pstSpec->bAllowEmpty = true;
            continue;
        }
        if (arg == "--encrypt") {
            pstSpec->bEncrypt = true;
            continue;
        }
        if (arg == "--no-gap") {
            pstSpec->bNoGap = true;
            continue;
        }
        if (arg == "--allow-bad-custom") {
            pstSpec->bAllowBadCustom = true;
            continue;
        }
        if (!TakesValue(arg) || i + 1 >= argc) {
            MKPKG_BadArgument("build", arg, TakesValue(arg));
            return -1;
        }
        if (ApplyOption(pstSpec, arg, argv[++i], &offsets) != 0) {
            return -1;
        }
    }
    // Applied after the loop, so --flash-offset may stand before its --image and may also refer to
    // an image that came from a manifest or a role option.
    for (const std::string &o : offsets) {
        int32_t lPos = 0;
        std::string value;
        if (SplitPosition(o, &lPos, &value) != 0 || SetFlashOffset(pstSpec, lPos, value) != 0) {
            return -1;
        }
    }
    return 0;
}

// Ends every field with '$', empty ones and the last included, so that a field is found by
// counting separators. With inner "1.0", CRC 7 and the rest empty, the text is "1.0$$$7$$$".
std::string HeadText(const BuildSpec &spec, uint32_t ulCrc)
{
    std::string head;
    for (uint32_t i = 0; i < UPDATE_HEAD_FIELD_NUM; i++) {
        head += (i == 3 ? std::to_string(ulCrc) : spec.fields[i]) + "$";
    }
    return head;
}

// Here '$' stands only between names: boards A and B give "A$B", and no boards give an empty text.
std::string CompatText(const BuildSpec &spec)
{
    std::string list;
    for (const std::string &b : spec.boards) {
        list += (list.empty() ? "" : "$") + b;
    }
    return list;
}

// Checks what can be judged without opening a file. Later steps depend on it: Assemble needs at
// least one image, and WriteHead copies both texts without checking their lengths again.
int CheckSpec(const BuildSpec &spec)
{
    if (spec.out.empty()) {
        MKPKG_Error("build: no output file (-o)");
        return -1;
    }
    if (spec.images.empty()) {
        MKPKG_Error("build: no sub-image given: a package needs at least one");
        return -1;
    }
    // A '$' inside a value would split it in two and shift every field after it.
    for (uint32_t i = 0; i < UPDATE_HEAD_FIELD_NUM; i++) {
        if (spec.fields[i].find('$') != std::string::npos || spec.fields[i].size() > FIELD_LIMIT[i]) {
            MKPKG_Error("head field %s: at most %u characters and no '$'", FIELD_NAME[i], FIELD_LIMIT[i]);
            return -1;
        }
    }
    // The device decrypts exactly when the mark is there.
    if ((spec.fields[5] == UPDATE_ENCRYPT_MARK) != spec.bEncrypt) {
        MKPKG_Error("mark '%s': the mark %s goes with --encrypt (encrypt in a manifest), and only with it",
                    spec.fields[5].c_str(), UPDATE_ENCRYPT_MARK);
        return -1;
    }
    // The longest CRC has ten digits.
    size_t ulHeadLen = HeadText(spec, 0xFFFFFFFFU).size();
    size_t ulCompatLen = CompatText(spec).size();
    // The comparison is >= so that at least one zero byte remains after each text in the
    // zero-filled head.
    if (ulHeadLen >= UPDATE_HEAD_TEXT_SIZE || ulCompatLen >= UPDATE_COMPAT_SIZE) {
        MKPKG_Error("head text (%zu) or board list (%zu) too long: at most %u and %u characters", ulHeadLen,
                    ulCompatLen, UPDATE_HEAD_TEXT_SIZE - 1, UPDATE_COMPAT_SIZE - 1);
        return -1;
    }
    if (spec.boards.size() > BOARD_MAX) {
        MKPKG_Error("%zu compatible boards: the updater reads the first %zu", spec.boards.size(), BOARD_MAX);
        return -1;
    }
    for (const std::string &b : spec.boards) {
        if (b.empty() || b.find('$') != std::string::npos) {
            MKPKG_Error("board name '%s': not empty and no '$'", b.c_str());
            return -1;
        }
    }
    // Either an inner version or a board name is enough to pass.
    if (spec.fields[0].empty() && spec.boards.empty() && !spec.bAllowEmpty) {
        MKPKG_Error("build: no inner version and no board: every device refuses such a package "
                    "(give --inner and --board, or --allow-empty)");
        return -1;
    }
    return 0;
}

// Appends one file at the end of the package; fills its table entry.
int AppendImage(int fd, uint64_t *pullEnd, const std::string &path, UPDATE_FILE_STRUCT_S *pstEntry)
{
    UPDATE_Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.Valid()) {
        MKPKG_Error("cannot open sub-image %s: %s", path.c_str(), std::strerror(errno));
        return -1;
    }
    // Copies block by block, so memory use does not grow with the size of the image.
    std::vector<unsigned char> buf(UPDATE_STREAM_BLOCK);
    uint64_t ullStart = *pullEnd;
    for (;;) {
        ssize_t n = UPDATE_ReadFull(in.Get(), buf.data(), buf.size());
        if (n < 0 || (n > 0 && UPDATE_WriteFull(fd, buf.data(), static_cast<size_t>(n)) != 0)) {
            MKPKG_Error("copying %s failed: %s", path.c_str(), std::strerror(errno));
            return -1;
        }
        *pullEnd += static_cast<uint64_t>(n);
        // Checked after every block, before the offset and length are narrowed to 32 bits below,
        // so neither cast can lose bits.
        if (*pullEnd > 0xFFFFFFFFULL) {
            MKPKG_Error("package would pass 4 GiB at %s: offsets are 32-bit", path.c_str());
            return -1;
        }
        // Only a read of zero bytes ends the loop; a short block is written and followed by
        // another read. An empty file passes and gets an entry of length 0.
        if (n == 0) {
            break;
        }
    }
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Keeps the base name only and cuts it if it is too long. The last byte is never written and
    // stays zero from the table's initialization, so the name is always terminated.
    std::strncpy(pstEntry->szFileName, name.c_str(), UPDATE_FILE_NAME_SIZE - 1);
    pstEntry->ulFileOffset = static_cast<uint32_t>(ullStart);
    pstEntry->ulFileLength = static_cast<uint32_t>(*pullEnd - ullStart);
    return 0;
}

// Leaves the file position just after the written bytes. Assemble depends on this: after the zero
// head is written, the first image is appended right behind it.
int WriteAt(int fd, off_t offset, const void *pData, size_t ulLen)
{
    if (::lseek(fd, offset, SEEK_SET) != offset || UPDATE_WriteFull(fd, pData, ulLen) != 0) {
        MKPKG_Error("writing the package head failed: %s", std::strerror(errno));
        return -1;
    }
    return 0;
}

// Rewrites the whole head, zeros included, which also clears the signature block. It therefore has
// to run before SignPackage, or it would wipe the signature.
int WriteHead(int fd, const BuildSpec &spec, uint32_t ulCrc, const std::vector<UPDATE_FILE_STRUCT_S> &table)
{
    std::vector<unsigned char> head(UPDATE_PACKAGE_HEAD_SIZE, 0);
    std::string text = HeadText(spec, ulCrc); // lengths checked in CheckSpec
    std::string compat = CompatText(spec);
    std::memcpy(&head[UPDATE_HEAD_TEXT_OFFSET], text.data(), text.size());
    std::memcpy(&head[UPDATE_COMPAT_OFFSET], compat.data(), compat.size());
    auto ulNum = static_cast<uint32_t>(table.size());
    // The count and the table are copied as they lie in memory, so the package takes the byte
    // order and structure layout of the machine that builds it.
    std::memcpy(&head[UPDATE_FILE_NUM_OFFSET], &ulNum, sizeof(ulNum));
    std::memcpy(&head[UPDATE_FILE_STRUCT_OFFSET], table.data(), table.size() * sizeof(UPDATE_FILE_STRUCT_S));
    return WriteAt(fd, 0, head.data(), head.size());
}

// A key file of two numbers is the public half keygen writes as .pub_key;
// pri_key holds eight.
bool IsPublicKey(const std::string &path)
{
    // A file that cannot be opened counts as zero numbers and so is not taken for a public key;
    // MKPKG_Build tests that it is readable beforehand.
    std::ifstream in(path);
    int iNumbers = 0;
    for (std::string line; std::getline(in, line);) {
        // Counts lines that hold more than blanks, so empty lines at the end do not change the
        // result.
        iNumbers += line.find_first_not_of(" \t\r") != std::string::npos ? 1 : 0;
    }
    return iNumbers == 2;
}

// Must come last of all changes to the content. The digest is taken while the signature block is
// still zero, and only then is the block filled in.
int SignPackage(int fd, const BuildSpec &spec)
{
    unsigned char aucDigest[UPDATE_DIGSIG_LEN];
    if (UPDATE_CountSha256(fd, aucDigest) != 0) {
        MKPKG_Error("digest of the package failed");
        return -1;
    }
    unsigned char aucSign[UPDATE_SIGN_SIZE] = {};
    int ret = 0;
    // The library explains a failure on stdout, so that text is captured and its last line is used
    // as the reason in the error message.
    std::string said = MKPKG_Capture([&] { ret = UPDATE_RsaEncryptWithKey(spec.key.c_str(), aucDigest, aucSign, nullptr); });
    if (ret != 0) {
        std::vector<std::string> lines = MKPKG_Lines(said);
        MKPKG_Error("signing with %s failed%s%s%s (a key of at most 4096 bits in the pri_key form)", spec.key.c_str(),
                    lines.empty() ? "" : " (", lines.empty() ? "" : lines.back().c_str(), lines.empty() ? "" : ")");
        return -1;
    }
    return WriteAt(fd, UPDATE_SIGN_OFFSET, aucSign, sizeof(aucSign));
}

// The order of steps is fixed: images first, then encryption, then the CRC over the encrypted
// data, then the head that carries the CRC, and last the signature over all of it.
int Assemble(const BuildSpec &spec, const std::string &tmp)
{
    // Opened for reading too, because the CRC and the digest are computed from the same
    // descriptor. Truncation discards what an interrupted earlier run may have left under this
    // name.
    UPDATE_Fd fd(::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.Valid()) {
        MKPKG_Error("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
        return -1;
    }
    // The table reaches up to the highest position in use, and unused positions stay as zeroed
    // entries. Images at 0 and 3 give four entries, with 1 and 2 empty.
    std::vector<UPDATE_FILE_STRUCT_S> table(static_cast<size_t>(spec.images.rbegin()->first) + 1);
    std::vector<unsigned char> zeros(UPDATE_PACKAGE_HEAD_SIZE, 0);
    uint64_t ullEnd = UPDATE_PACKAGE_HEAD_SIZE;
    // Reserves the head with zeros, since its contents are known only after the images have been
    // copied.
    if (WriteAt(fd.Get(), 0, zeros.data(), zeros.size()) != 0) {
        return -1;
    }
    for (const auto &[lPos, img] : spec.images) {
        table[static_cast<size_t>(lPos)].ulFlashOffset = img.ulFlashOffset;
        if (AppendImage(fd.Get(), &ullEnd, img.path, &table[static_cast<size_t>(lPos)]) != 0) {
            return -1;
        }
        // The last sample of an encrypted range may lie up to a stride
        // less one past it: that gap keeps it out of the next image.
        if (spec.bEncrypt && !spec.bNoGap && MKPKG_IsEncrypted(lPos)) {
            // The gap is not part of the image: AppendImage has already set the entry's length.
            if (UPDATE_WriteFull(fd.Get(), zeros.data(), AES_HANDOFF_STRIDE - 1) != 0) {
                MKPKG_Error("writing %s failed: %s", tmp.c_str(), std::strerror(errno));
                return -1;
            }
            // Keeps ullEnd equal to the real file position; otherwise the next image's recorded
            // offset would be too small by the size of the gap.
            ullEnd += AES_HANDOFF_STRIDE - 1;
        }
    }
    // Encrypted before the CRC and the signature, which cover the package
    // as it is shipped.
    if (spec.bEncrypt &&
        MKPKG_EncryptImages(fd.Get(), ullEnd, table, spec.fields[0] + spec.fields[2] + spec.fields[4]) != 0) {
        return -1;
    }
    uint32_t ulCrc = 0;
    // The head is still all zeros while the CRC is computed. It has to be, because the CRC itself
    // goes into the head text.
    if (UPDATE_CountFileCrc(fd.Get(), &ulCrc) != 0 || WriteHead(fd.Get(), spec, ulCrc, table) != 0) {
        return -1;
    }
    if (spec.bSign && SignPackage(fd.Get(), spec) != 0) {
        return -1;
    }
    // Flushes the data to disk before the caller renames the file, and checks the result of Reset
    // too, so that a late write error is not reported as a finished package.
    if (::fsync(fd.Get()) != 0 || fd.Reset() != 0) {
        MKPKG_Error("writing %s failed: %s", tmp.c_str(), std::strerror(errno));
        return -1;
    }
    std::string encrypted;
    for (const auto &[lPos, img] : spec.images) {
        if (spec.bEncrypt && MKPKG_IsEncrypted(lPos)) {
            // The first name opens the list and later ones add a comma, giving for example ",
            // encrypted (kernel, program)". The text stays empty when nothing was encrypted.
            encrypted += (encrypted.empty() ? ", encrypted (" : ", ") + MKPKG_RoleName(lPos);
        }
    }
    encrypted += encrypted.empty() ? "" : ")";
    std::printf("built %s: %zu table entries, %llu bytes, CRC %u%s%s\n", spec.out.c_str(), table.size(),
                static_cast<unsigned long long>(ullEnd), ulCrc, encrypted.c_str(),
                spec.bSign ? ", signed" : ", not signed");
    return 0;
}

} // namespace

// Problems found before any output is written return MKPKG_USAGE, and failures while writing or
// renaming return MKPKG_BAD. A package already at the output path is left alone until the final
// rename.
int MKPKG_Build(int argc, char **argv)
{
    BuildSpec spec;
    int rc = ParseArgs(argc, argv, &spec);
    if (rc == PARSE_HELP) {
        MKPKG_Usage();
        return MKPKG_OK;
    }
    if (rc != 0) {
        return MKPKG_USAGE;
    }
    // Fills in the mark only when none was given, and before CheckSpec, which insists that mark
    // and option agree. A different mark set by the user is kept and then refused there.
    if (spec.bEncrypt && spec.fields[5].empty()) {
        spec.fields[5] = UPDATE_ENCRYPT_MARK;
    }
    if (CheckSpec(spec) != 0) {
        return MKPKG_USAGE;
    }
    // Tested up front, so a missing key is reported before large images are copied.
    if (spec.bSign && ::access(spec.key.c_str(), R_OK) != 0) {
        MKPKG_Error("no private key %s: give -k PRI_KEY, or --no-sign for devices without a public key",
                    spec.key.c_str());
        return MKPKG_USAGE;
    }
    if (spec.bSign && IsPublicKey(spec.key)) {
        MKPKG_Error("%s is a public key (N and E only): sign with the pri_key that keygen wrote beside it; "
                    "the .pub_key goes to the boards",
                    spec.key.c_str());
        return MKPKG_USAGE;
    }
    // Looked up by position, so the archive is checked whether it came from --custom, from --image
    // with that number or from a manifest.
    auto custom = spec.images.find(RolePosition("custom"));
    if (custom != spec.images.end() && !spec.bAllowBadCustom && MKPKG_CheckArchive(custom->second.path) != 0) {
        return MKPKG_USAGE;
    }
    // Built beside the target and renamed over it: no half-made package.
    std::string tmp = spec.out + ".part";
    if (Assemble(spec, tmp) != 0) {
        ::unlink(tmp.c_str());
        return MKPKG_BAD;
    }
    // Both names are in the same directory, so the rename replaces the old package in one step. If
    // it fails, the old package is still there and only the temporary file is removed.
    if (::rename(tmp.c_str(), spec.out.c_str()) != 0) {
        MKPKG_Error("cannot rename %s to %s: %s", tmp.c_str(), spec.out.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return MKPKG_BAD;
    }
    return MKPKG_OK;
}
