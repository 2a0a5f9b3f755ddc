// The board's probes: /proc/board_type, /proc/cmdline and /proc/mounts,
// the input's three NUL-separated parts.
#include "flash/update_board.h"
#include "fuzz_support.h"

namespace {

constexpr size_t BOARD_TYPE_SIZE = 128;

void CheckBoardType(const std::string &content)
{
    char szType[BOARD_TYPE_SIZE];
    // Filled with a nonzero byte so that a missing terminator shows up; a zeroed buffer would hide
    // it.
    memset(szType, 'x', sizeof(szType));
    int ret = UPDATE_GetBoardType(szType);
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_GetBoardType");
    fuzz::CheckTerminated(szType, "board type");
    if ((ret == 0) != !content.empty()) {
        fuzz::Fail("board type read from an empty file, or not read from a full one");
    }
    // On success the result need only be a prefix, since a long file may be cut: "AB" passes for a
    // file holding "ABC". On failure the text must be exactly "Unknown".
    if (ret == 0 ? content.compare(0, strlen(szType), szType) != 0 : strcmp(szType, "Unknown") != 0) {
        fuzz::Fail("board type is neither the file's beginning nor \"Unknown\":", szType);
    }
}

void CheckCmdline(const std::string &content)
{
    // The check runs one way only: a probe may miss a word that is present, but must not report
    // one that is absent.
    struct {
        int (*fn)(void);
        const char *pszWord;
    } const astProbes[] = {
        {UPDATE_CmdlineHasYaffs2, "yaffs2"},
        {UPDATE_CmdlineHasJffs2, "jffs2"},
        {UPDATE_CmdlineHasSquashfs, "squashfs"},
        {UPDATE_CmdlineHasExt4, "ext4"},
    };
    for (const auto &probe : astProbes) {
        int ret = probe.fn();
        fuzz::CheckCode(ret, {0, -1}, probe.pszWord);
        // A word the file does not hold is never found.
        if (ret == 0 && content.find(probe.pszWord) == std::string::npos) {
            fuzz::Fail("file system found that the command line lacks:", probe.pszWord);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    std::vector<std::string> parts = fuzz::Split(pData, ulSize, '\0', 3);
    // Short input leaves the missing parts empty. All three files are served before the first
    // probe reads them.
    parts.resize(3);
    fuzz::Serve("/proc/board_type", parts[0]);
    fuzz::Serve("/proc/cmdline", parts[1]);
    fuzz::Serve("/proc/mounts", parts[2]);
    CheckBoardType(parts[0]);
    CheckCmdline(parts[1]);
    int ret = UPDATE_IsUbiRuntimeMounted();
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_IsUbiRuntimeMounted");
    // Also one-way: an entry that is present but not recognised is accepted.
    if (ret == 0 && parts[2].find("ubi1_0 /var/runtime") == std::string::npos) {
        fuzz::Fail("runtime volume found mounted that /proc/mounts lacks");
    }
    return 0;
}
