#include "update/update_relaunch.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

#include "base/update_log.h"
#include "base/update_text.h"

namespace {

std::string LaunchCmd(const char *pszDir, const char *pszPara)
{
    std::string cmd = "chmod +x /tmp/busybox && /tmp/busybox update -local ";
    cmd += UPDATE_ShellQuote(pszDir);
    std::string_view para(pszPara);
    while (!para.empty()) {
        size_t ulEnd = para.find(' ');
        std::string_view word = para.substr(0, ulEnd);
        if (!word.empty()) {
            cmd += ' ';
            cmd += UPDATE_ShellQuote(word);
        }
        para = ulEnd == std::string_view::npos ? std::string_view() : para.substr(ulEnd + 1);
    }
    cmd += " -loop";
    return cmd;
}

} // namespace

int UPDATE_FormatLaunchCmd(const char *pszDir, const char *pszPara, char *pszCmd, size_t nSize)
{
    std::string cmd = LaunchCmd(pszDir, pszPara);
    // A cut line would run the updater with a lost or broken argument.
    if (cmd.size() >= nSize) {
        UPDATE_REPORT("Launch update cmd refused: %u characters, at most %u\n", static_cast<unsigned>(cmd.size()),
                      static_cast<unsigned>(nSize - 1));
        pszCmd[0] = '\0';
        return -1;
    }
    UPDATE_StrCopy(pszCmd, nSize, cmd);
    return 0;
}

int UPDATE_CreateLink(UPDATE_LINK_S *pstLink)
{
    if (::link(pstLink->szBinName, pstLink->szLinkName) != 0) {
        UPDATE_REPORT("failed to create hard link %s for %s, error %s\n", pstLink->szLinkName, pstLink->szBinName,
                      std::strerror(errno));
        return -1;
    }
    UPDATE_LOGONLY("create hard link %s success\n", pstLink->szLinkName);
    return 0;
}

int UPDATE_Launch(const char *pszDir, const char *pszPara)
{
    char szCmd[UPDATE_LAUNCH_CMD_SIZE];
    if (UPDATE_FormatLaunchCmd(pszDir, pszPara, szCmd, sizeof(szCmd)) != 0) {
        return -1;
    }
    UPDATE_LOGONLY("%s\n", szCmd);
    UPDATE_REPORT("Launch update cmd (%s)\n", szCmd);
    int ret = UPDATE_System(szCmd);
    if (ret != 0) {
        UPDATE_REPORT("Launch update cmd (%s) failed\n", szCmd);
    }
    return ret;
}
