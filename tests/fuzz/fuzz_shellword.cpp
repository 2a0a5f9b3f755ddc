// Outside values in shell commands: the quoting every command uses, and
// the tool-copy commands built around the loader name that the board's
// library listing gives. The input is the value.
#include "base/update_text.h"
#include "flash/update_prepare.h"
#include "fuzz_support.h"

namespace {

// Reads one shell word made of single-quoted runs and \' as /bin/sh would;
// *pRest is what follows it. False when the text is not such a word.
bool Unquote(std::string_view text, std::string *pWord, std::string_view *pRest)
{
    pWord->clear();
    size_t pos = 0;
    while (pos < text.size() && text[pos] != ' ') {
        if (text.compare(pos, 2, "\\'") == 0) {
            pWord->push_back('\'');
            pos += 2;
        } else if (text[pos] == '\'') {
            size_t end = text.find('\'', pos + 1);
            if (end == std::string_view::npos) {
                return false;
            }
            pWord->append(text.substr(pos + 1, end - pos - 1));
            pos = end + 1;
        } else {
            return false;
        }
    }
    *pRest = text.substr(pos);
    return true;
}

void CheckQuote(const std::string &value)
{
    std::string word;
    std::string_view rest;
    const std::string quoted = UPDATE_ShellQuote(value);
    if (!Unquote(quoted, &word, &rest) || !rest.empty() || word != value) {
        fuzz::Fail("a quoted value is not one shell word holding the value");
    }
    char szSmall[64];
    memset(szSmall, 'x', sizeof(szSmall));
    int ret = UPDATE_ShellQuoteTo(szSmall, sizeof(szSmall), value);
    fuzz::CheckCode(ret, {0, -1}, "UPDATE_ShellQuoteTo");
    fuzz::CheckTerminated(szSmall, "quoted value");
    if (ret == 0 ? quoted != szSmall : (szSmall[0] != '\0' || quoted.size() < sizeof(szSmall))) {
        fuzz::Fail("a quoted value that fits is not stored whole, or one that does not left behind");
    }
}

// In the tool copy the loader goes after "/lib/": that word must read back
// as the name, followed by the fixed rest of the command.
void CheckCopyTools(const std::string &name)
{
    char aszCmd[UPDATE_COPY_TOOLS_CMDS][UPDATE_COPY_TOOLS_CMD_LEN];
    memset(aszCmd, 'x', sizeof(aszCmd));
    int ret = UPDATE_BuildCopyToolsCmds(name.c_str(), aszCmd, UPDATE_COPY_TOOLS_CMDS);
    fuzz::CheckCode(ret, {UPDATE_COPY_TOOLS_CMDS, -1}, "UPDATE_BuildCopyToolsCmds");
    if (ret < 0) {
        if (UPDATE_ShellQuote(name).size() < 100) {
            fuzz::Fail("tool-copy commands refused for a short loader name");
        }
        return;
    }
    for (const auto &szCmd : aszCmd) {
        fuzz::CheckTerminated(szCmd, "tool-copy command");
    }
    std::string_view cmd(aszCmd[6]);
    const std::string_view lead = "cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;cp /lib/";
    size_t at = cmd.find(lead);
    std::string word;
    std::string_view rest;
    if (at == std::string_view::npos || !Unquote(cmd.substr(at + lead.size()), &word, &rest) || word != name ||
        rest != " /var/cmdtmp >> /var/log/update.log 2>&1") {
        fuzz::Fail("the loader name is not one word of the copy command");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t ulSize)
{
    std::string value(reinterpret_cast<const char *>(pData), ulSize);
    value.resize(strlen(value.c_str()));
    CheckQuote(value);
    CheckCopyTools(value);
    return 0;
}
