/*
 * Prepares the device for an update, mostly through shell commands, and unlocks NOR flash.
 * UPDATE_CopyTools finds the dynamic loader's name through a pipe, lets UPDATE_BuildCopyToolsCmds
 * fill a table of commands and runs them in index order, copies before the mounts that use them.
 * Most command results are dropped, so a failed step does not stop the later ones. The unlock
 * depends on g_pstBoardProfile being set and naming a NOR board.
 */
#include "flash/update_prepare.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "flash/update_board.h"
#include "base/update_log.h"
#include "base/update_raii.h"
#include "base/update_text.h"

std::atomic<bool> g_bServicesStopped{false};

namespace {

// A Linux ioctl number carries the size of its argument type, so the assertion stops a build whose
// MTD structures differ in size from the expected ones.
constexpr unsigned long UNLOCK_GETINFO = 0x80204D01;
constexpr unsigned long UNLOCK_REQUEST = 0x40084D06;
static_assert(MEMGETINFO == UNLOCK_GETINFO && MEMUNLOCK == UNLOCK_REQUEST, "MTD ioctl numbers");

constexpr size_t LOADER_NAME_LEN = 32;

// The name is the last field of an ls -l line in every date format.
constexpr const char *LOADER_LIST_CMD =
    "ls -l /lib/arm-linux-gnueabihf | grep 'ld-' | grep -v '>' | awk '{print $NF}'";

// Commands of the tool copy without a loader name, by position.
constexpr const char *COPY_TOOLS_FIXED[UPDATE_COPY_TOOLS_CMDS] = {
    "mkdir -p /var/cmdtmp >> /var/log/update.log 2>&1",
    "cp -rf /bin/busybox /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "cp -rf /usr/sbin/ /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "cp -rf /usr/bin/mmcwrite /var/cmdtmp/ >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/*.ko >> /var/log/update.log 2>&1",
    "rm -rf /var/runtime/*.sh >> /var/log/update.log 2>&1",
    nullptr,
    nullptr,
    "mount --bind /var/cmdtmp/busybox /bin/busybox >> /var/log/update.log 2>&1",
    "mount /var/cmdtmp/sbin /usr/sbin >> /var/log/update.log 2>&1",
};
// Positions of the two null entries in COPY_TOOLS_FIXED, whose text needs the loader name. Moving
// entries in the table means moving these as well, or a null pointer reaches UPDATE_StrCopy.
constexpr size_t COPY_LIBS = 6;
constexpr size_t BIND_LIBS = 7;

// Reads the loader's file name from the listing; -1 when there is none.
int ReadLoaderName(FILE *pPipe, char *pszName, size_t nSize)
{
    // Only the first listed name is used. With a 32-byte buffer, fgets stores at most 31
    // characters including the newline, so names of up to 30 characters survive whole.
    if (fgets(pszName, static_cast<int>(nSize), pPipe) == nullptr) {
        return -1;
    }
    size_t len = strlen(pszName);
    if (len > 0) {
        // The line's last character is its newline, unless the read cut it.
        pszName[len - 1] = '\0';
    }
    // An empty name would bind the whole copy directory over /lib.
    return pszName[0] != '\0' ? 0 : -1;
}

} // namespace

// On -1 the earlier buffers may already be filled, so the table may be used only after a positive
// result. A null loader or a table with fewer than ten rows is refused before anything is written.
int UPDATE_BuildCopyToolsCmds(const char *pszLoader, char aszCmd[][UPDATE_COPY_TOOLS_CMD_LEN], size_t nCmds)
{
    if (pszLoader == nullptr || nCmds < UPDATE_COPY_TOOLS_CMDS) {
        return -1;
    }
    // The name comes from a directory listing: one shell word, whatever it holds.
    const std::string word = UPDATE_ShellQuote(pszLoader);
    for (size_t i = 0; i < UPDATE_COPY_TOOLS_CMDS; ++i) {
        size_t n = 0;
        if (i == COPY_LIBS) {
            // The patterns stay unquoted for the shell to expand; only the loader name is quoted,
            // and it joins the path before it as one word.
            n = UPDATE_StrFormat(aszCmd[i], UPDATE_COPY_TOOLS_CMD_LEN,
                                 "cp /lib/libcrypt.* /var/cmdtmp >> /var/log/update.log 2>&1;"
                                 "cp /lib/libc-* /var/cmdtmp >> /var/log/update.log 2>&1;"
                                 "cp /lib/%s /var/cmdtmp >> /var/log/update.log 2>&1",
                                 word.c_str());
        } else if (i == BIND_LIBS) {
            n = UPDATE_StrFormat(aszCmd[i], UPDATE_COPY_TOOLS_CMD_LEN,
                                 "mount --bind /var/cmdtmp/libc-* /lib/libc-*;"
                                 "mount --bind /var/cmdtmp/libcrypt.* /lib/libcrypt.*;"
                                 "mount --bind /var/cmdtmp/%s /lib/%s",
                                 word.c_str(), word.c_str());
        } else {
            n = UPDATE_StrCopy(aszCmd[i], UPDATE_COPY_TOOLS_CMD_LEN, COPY_TOOLS_FIXED[i]);
        }
        // A text that fills the buffer to its last byte is treated as cut: with 512 bytes, a
        // length of 510 passes and 511 is refused.
        if (n + 1 >= UPDATE_COPY_TOOLS_CMD_LEN) {
            return -1;
        }
    }
    return UPDATE_COPY_TOOLS_CMDS;
}

int UPDATE_CopyTools(void)
{
    UPDATE_Pipe pipe(popen(LOADER_LIST_CMD, "r"));
    if (!pipe.Valid()) {
        return -1;
    }
    char szLoader[LOADER_NAME_LEN] = {};
    if (ReadLoaderName(pipe.Get(), szLoader, sizeof(szLoader)) != 0) {
        return -1;
    }
    char aszCmd[UPDATE_COPY_TOOLS_CMDS][UPDATE_COPY_TOOLS_CMD_LEN];
    // All commands are built before the first one runs, so a name that does not fit leaves no
    // half-finished set of mounts behind.
    if (UPDATE_BuildCopyToolsCmds(szLoader, aszCmd, UPDATE_COPY_TOOLS_CMDS) < 0) {
        return -1;
    }
    for (const auto &szCmd : aszCmd) {
        (void)UPDATE_System(szCmd);
    }
    sleep(1);
    return 0;
}

void UPDATE_StopServices(void)
{
    // Set first because the commands and pauses below take seconds; another thread testing the
    // flag meanwhile already sees the stop as begun. Nothing here clears it again.
    g_bServicesStopped = true;
    // The services' own tools decide what stopping means; results do not
    // matter. The command runner keeps them off the operator's terminal.
    (void)UPDATE_System("mt boardagent set smart stop");
    (void)UPDATE_System("killall daemon core;pg_ctl stop -D /var/fs_disk/database -m fast");
    // Leaves the fast database shutdown three seconds before killall goes after any postgres
    // process that remains.
    sleep(3);
    (void)UPDATE_System("killall postgres");
    sleep(1);
}

// The mkdir fails when the directory already exists; its result is ignored, so a repeated call
// still copies. Only the copy decides the result.
int UPDATE_CopyModel(void)
{
    (void)UPDATE_System("mkdir /var/fs_disk/model");
    usleep(1000);
    return UPDATE_System("cp /usr/bin/KelvaM* /var/fs_disk/model/");
}

// Nothing is returned: each failure is only reported, and the descriptor closes on every path.
void UPDATE_UnlockFlash(void)
{
    if (g_pstBoardProfile == nullptr || g_pstBoardProfile->ulFlashType != FLASH_TYPE_NOR) {
        return;
    }
    UPDATE_Fd fd(open(NOR_CHIP_DEV, O_RDWR));
    if (!fd.Valid()) {
        UPDATE_REPORT("failed to open %s, error %s!\n", NOR_CHIP_DEV, strerror(errno));
        return;
    }
    mtd_info_user stInfo{};
    if (ioctl(fd.Get(), UNLOCK_GETINFO, &stInfo) < 0) {
        UPDATE_REPORT("failed to get mtd info, error %s\n", strerror(errno));
        return;
    }
    erase_info_user stRange{};
    stRange.start = 0;
    // The range must cover the whole chip, so its length comes from the driver's answer above and
    // not from the board profile.
    stRange.length = stInfo.size;
    if (ioctl(fd.Get(), UNLOCK_REQUEST, &stRange) < 0) {
        UPDATE_REPORT("failed to unlock flash, error %s\n", strerror(errno));
        return;
    }
    UPDATE_REPORT("unlock flash success!\n");
}

// An empty file gives 0, so callers can tell it from the -1 of a null path or a failed stat.
// Symbolic links are followed to their target.
int64_t UPDATE_GetFileSize(const char *pszPath)
{
    struct stat st {};
    if (pszPath == nullptr || stat(pszPath, &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}
