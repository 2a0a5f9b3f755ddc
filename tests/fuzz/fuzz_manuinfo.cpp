// The manufacturer information of an OEM archive, adapted with the device's
// identity lines. Input: /proc/env (the identity probes see the lines that
// name their key, as grep would give them), a 0xFF byte, then manuinfo.txt.
// The files lie in a directory of this process's own (several fuzzing
// processes share one sandbox). The one shell command the code runs
// (removing the old output) is served, and the harness removes the output
// itself.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "custom/update_custom.h"
#include "fuzz_support.h"

namespace {

constexpr const char *IDENTITY_KEYS[] = {"DEVICE_SERIAL_NUMBER", "MAC_ADDRESS", "BOARD_SERIAL_NUMBER"};

std::string Grep(const std::string &text, const char *pszWord)
{
    std::string out;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string_view line(text.data() + pos, end - pos);
        if (line.find(pszWord) != std::string_view::npos) {
            out.append(line);
        }
        pos = end;
    }
    return out;
}

std::string ReadFile(const char *pszPath, bool *pbFound)
{
    FILE *fp = fopen(pszPath, "rb");
    *pbFound = fp != nullptr;
    std::string text;
    if (fp != nullptr) {
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof(buf), fp)) > 0;) {
            text.append(buf, n);
        }
        fclose(fp);
    }
    return text;
}

void WriteFile(const char *pszPath, const std::string &text)
{
    FILE *fp = fopen(pszPath, "wb");
    if (fp == nullptr || fwrite(text.data(), 1, text.size(), fp) != text.size() || fclose(fp) != 0) {
        fuzz::Fail("cannot write", pszPath);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::Init();
    mkdir(UPDATE_OEM_DIR, 0755);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("oem", UPDATE_OEM_DIR, "tmpfs", 0, "size=16m") != 0) {
        fuzz::Fail("cannot give this process a directory of its own:", UPDATE_OEM_DIR);
    }
    fuzz::ServeShell("rm -rf " UPDATE_MANUINFO_TMP_FILE, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    std::vector<std::string> parts = fuzz::Split(pData, ulSize, '\xff', 2);
    parts.resize(2);
    for (const char *pszKey : IDENTITY_KEYS) {
        fuzz::ServeCommand((std::string("cat /proc/env | grep ") + pszKey).c_str(), Grep(parts[0], pszKey));
    }
    WriteFile(UPDATE_MANUINFO_FILE, parts[1]);
    unlink(UPDATE_MANUINFO_TMP_FILE);
    int ret = UPDATE_AdaptManuInfo();
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_AdaptManuInfo");
    bool bFound = false;
    if (ReadFile(UPDATE_MANUINFO_FILE, &bFound) != parts[1]) {
        fuzz::Fail("the archive's manufacturer information changed");
    }
    const std::string out = ReadFile(UPDATE_MANUINFO_TMP_FILE, &bFound);
    if (ret == 0 && !bFound) {
        fuzz::Fail("adapted, but no output file");
    }
    // Without an identity key the information is copied byte for byte.
    bool bKey = false;
    for (const char *pszKey : IDENTITY_KEYS) {
        bKey = bKey || parts[1].find(pszKey) != std::string::npos;
    }
    if (ret == 0 && !bKey && out != parts[1]) {
        fuzz::Fail("information without identity keys not copied as it is");
    }
    return 0;
}
