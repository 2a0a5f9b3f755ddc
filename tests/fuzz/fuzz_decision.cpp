// The update decision. Input: a flag byte (bit 0 "-force", bit 1 "-check",
// bit 2 the first stage), then the version file, the board type, the head
// text, the compatible-board list and the boot-loader revision, separated
// by 0xFF bytes.
#include "base/update_targets.h"
#include "flash/update_nvram.h"
#include "fuzz_support.h"
#include "package/update_package.h"
#include "version/update_decision.h"
#include "version/update_version.h"
#include "version/ver_cmp.h"

namespace {

void CheckRecord()
{
    const VERSION_INFO_S &st = g_stVersionInfo;
    fuzz::CheckTerminated(st.szLocalPubVer, "local public version");
    fuzz::CheckTerminated(st.szLocalNewVer, "local new version");
    fuzz::CheckTerminated(st.szLocalInnerVer, "local inner version");
    fuzz::CheckTerminated(st.szImagePubVer, "image public version");
    fuzz::CheckTerminated(st.szEncryptFlag, "encryption mark");
    fuzz::CheckTerminated(st.szImageIdent, "image identity");
}

void CheckSplitInPlace(const char *pszHead, const std::vector<char> &compatBefore, const std::vector<char> &compat)
{
    if (memchr(pszHead, '$', strnlen(pszHead, UPDATE_HEAD_TEXT_SIZE)) != nullptr) {
        fuzz::Fail("the head does not read as field 1 alone");
    }
    fuzz::CheckSplitOnly(compatBefore.data(), compat.data(), UPDATE_COMPAT_SIZE);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    if (ulSize == 0) {
        return 0;
    }
    const uint16_t usForce = pData[0] & 1;
    const uint16_t usCheck = (pData[0] >> 1) & 1;
    const uint16_t usType = (pData[0] & 4) != 0 ? UPDATE_TARGET_ALL | UPDATE_TARGET_UPDATE : UPDATE_TARGET_ALL;
    std::vector<std::string> parts = fuzz::Split(pData + 1, ulSize - 1, '\xff', 5);
    parts.resize(5);
    fuzz::Hide(VERSION_FILE_PROGRAM);
    fuzz::Serve(VERSION_FILE_ROOT, parts[0]);
    fuzz::Serve("/proc/board_type", parts[1]);
    fuzz::Serve("/proc/uboot_rev", parts[4]);

    // The worker's head holds 256 characters and a terminator; the list
    // fills its block, terminated or not.
    char szHead[UPDATE_HEAD_TEXT_SIZE + 1] = {};
    memcpy(szHead, parts[2].data(), std::min<size_t>(parts[2].size(), UPDATE_HEAD_TEXT_SIZE));
    std::vector<char> compat(UPDATE_COMPAT_SIZE, '\0');
    memcpy(compat.data(), parts[3].data(), std::min<size_t>(parts[3].size(), UPDATE_COMPAT_SIZE));
    const std::vector<char> compatBefore = compat;
    UPDATE_HEAD_FIELDS_S stFields;
    UPDATE_SplitHead(szHead, &stFields);

    g_stVersionInfo = VERSION_INFO_S{};
    uint32_t ulCrc = 0x12345678;
    int ret = UPDATE_CheckUpdateValid(usForce, usCheck, usType, szHead, compat.data(), &ulCrc);
    fuzz::CheckCode(ret, usForce == 1 ? std::initializer_list<int>{0, -8} : std::initializer_list<int>{0, -7, -8, -13},
                    "UPDATE_CheckUpdateValid");
    CheckRecord();
    CheckSplitInPlace(szHead, compatBefore, compat);
    if (ulCrc != stFields.ulCrc) {
        fuzz::Fail("the CRC handed back is not head field 4");
    }
    // Past the first stage, or when checking, only a newer package passes.
    const bool bCompares = usForce == 0 && ((usType & UPDATE_TARGET_UPDATE) == 0 || usCheck == 1);
    if (ret == 0 && bCompares &&
        VER_CompareVersion(g_stVersionInfo.szImagePubVer, g_stVersionInfo.szLocalPubVer) <= 0) {
        fuzz::Fail("a package not newer than the device was accepted");
    }
    if (ret == 0) {
        fuzz::CheckCode(UPDATE_NeedCopyModel(), {0, 1}, "UPDATE_NeedCopyModel");
        fuzz::CheckCode(UPDATE_NeedUpdateEnv(), {0, 1}, "UPDATE_NeedUpdateEnv");
    }
    return 0;
}
