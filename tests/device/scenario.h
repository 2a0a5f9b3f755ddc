// Scenarios on the simulated device: describe a board, put files in place,
// boot the device with a command line, then look at what happened: exit
// status, output, kept files (update log, progress files), flash contents,
// flash operations, board tool command lines, signals to process 1, and how
// the device went down. Boots on one Device follow each other on the same
// board state (flash, bad blocks, /var/runtime, stores).
//
//   scenario::Device dev;                         // board 9 out of the factory
//   scenario::Device blank(scenario::Flash::blank);  // board 9, every block erased
//   dev.Conf("bad 4 0x40000");                    // board.conf line
//   dev.File("/program/.version", "INN: ...\n");  // board file system
//   auto r = dev.Run({scenario::Updater(), "flash_eraseall", "/dev/mtd4"});
//   EXPECT_EQ(r.status, 0);
//   EXPECT_EQ(dev.ReadFlash(4, 0, 4), std::string(4, '\xff'));
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_bytes.h"
#include "test_files.h"

namespace scenario {

// A flash operation the board emulation carried out ("erase", "write",
// "lock", "unlock", "markbad"; "hal" lookups have mtd -1).
struct FlashOp {
    int pid = 0;
    std::string comm;
    std::string device;  // "mtd4", "mmcblk0p4", "mmcblk0"
    int mtd = -1;        // N of mtdN, else -1
    std::string op;
    uint64_t offset = 0;  // within the partition
    uint64_t length = 0;
    std::string result;   // "ok", "EIO", "EINVAL", "EROFS", "ENOSPC", ...
};

// One run of a stand-in board tool.
struct ToolRun {
    int pid = 0;
    std::vector<std::string> argv;  // as invoked, argv[0] included
    std::string status;             // exit status, "started" (device went down), ...
    std::string Line() const;       // argv joined by blanks
};

struct RunOptions {
    unsigned timeout = 60;                 // seconds, then the device is ended
    std::vector<std::string> env;          // NAME=VALUE
    std::vector<std::string> keep;         // device paths copied out when the device ends
    std::string cwd = "/";
    std::string stdinText;
    // Above 1: every program of the device runs its clock this many times
    // faster (Debian's libfaketime), for the long timers of the updater.
    // Each process's clock starts at the true time when it starts.
    unsigned clockSpeed = 1;
    // The command runs on a terminal of the device (its controlling
    // terminal); stdinText is typed into it and the terminal's output
    // (with its echo) is RunResult::out. stderr goes there too.
    bool pty = false;
};

struct RunResult {
    int status = -1;       // the command's exit status; 124 timeout, 125 launcher failure, 126 device went down
    std::string out;       // the command's standard output
    std::string err;       // standard error (device and command)
    std::string down;      // how the device went down: "exit 0", "reboot: signal 15 from pid 7 (update)", ...
    std::vector<FlashOp> flash;
    std::vector<ToolRun> commands;
    std::vector<std::string> signals;  // "signal 15 from pid 7 (update)"
    std::vector<std::string> trace;    // accesses the emulation does not serve
    std::vector<std::string> events;   // board resets, grown bad blocks
    std::string boardDir;
    // A file as the device left it (the update log, the progress files,
    // /tmp/nsinit.signals and RunOptions::keep); "" when it did not exist.
    std::string Kept(const std::string &devicePath) const;
    bool HasKept(const std::string &devicePath) const;
    // Commands whose argv[0] ends in the given name ("nandwrite", "/bin/busybox").
    std::vector<ToolRun> CommandsOf(const std::string &tool) const;
    std::vector<FlashOp> FlashOf(int mtd, const std::string &op) const;
};

std::string Updater();    // the updater executable of this build
std::string Launcher();   // update-device of this build
std::string BuildDir();   // visible read-only inside the device at the same path

// A new board's flash: the factory image (old boot loader, both environment
// copies, old kernel and program, matching the version file; sim/factory.h),
// or erased throughout.
enum class Flash { factory, blank };

class Device {
public:
    // Board 9 with default proc files and version file.
    explicit Device(Flash flash = Flash::factory);
    ~Device();                        // removes the board directory
    Device(const Device &) = delete;
    Device &operator=(const Device &) = delete;

    const std::string &Dir() const { return m_dir; }

    // Board description: one board.conf line ("flash nor", "mtd 0 0x0 0x100000 chip",
    // "bad 4 0x40000", "fault 4 0x20000 erase nth 2 grow", "tool nandwrite fail 3", ...).
    void Conf(const std::string &line);
    void ResetConf(const std::string &text);  // replaces board.conf
    // Vendor proc files (board_type, uboot_rev, env, cmdline, mtd, rmc/test).
    void Proc(const std::string &name, const std::string &text);
    void RemoveProc(const std::string &name);
    // A file of the board's own file system, e.g. "/program/.version", "/.pub_key",
    // "/var/devcap/devcap.xml"; present at every boot.
    void File(const std::string &devicePath, const std::string &text, mode_t mode = 0644);
    // A host file or directory visible in the device.
    void Bind(const std::string &hostPath, const std::string &devicePath, bool readOnly = true);

    RunResult Run(const std::vector<std::string> &argv, const RunOptions &opt = {});
    RunResult Sh(const std::string &script, const RunOptions &opt = {});

    // Boot without waiting; PowerCut ends the device from outside at once
    // (as pulling the plug: nothing in the device runs after it).
    void Start(const std::vector<std::string> &argv, const RunOptions &opt = {});
    bool Running() const { return m_pid > 0; }
    RunResult Wait();
    RunResult PowerCut();

    // Flash contents (after erase 0xFF), bypassing the flash rules.
    std::string ReadFlash(int mtd, uint64_t offset, uint64_t length) const;
    std::string ReadPartition(int mtd) const;
    // Factory contents: store exactly these bytes.
    void WriteFlash(int mtd, uint64_t offset, const std::string &data);
    void EraseFlash(int mtd) { WriteFlash(mtd, 0, std::string(PartSize(mtd), '\xff')); }
    // eMMC ("mmcsize N" and "mmcpart N OFF SIZE NAME" lines): bytes of
    // /dev/mmcblk0 (part 0) or /dev/mmcblk0pN.
    std::string ReadMmc(int part, uint64_t offset, uint64_t length) const;
    bool IsBad(int mtd, uint64_t offset) const;
    uint64_t PartSize(int mtd) const;

    std::string Store(const std::string &name) const;    // loadtools/flash_tool/ubiupdatevol stores
    std::string Runtime(const std::string &rel) const;   // persistent /var/runtime
    std::vector<std::string> Boots() const;               // lines of the boot log

private:
    RunResult Collect(int status);
    std::string m_dir;
    std::vector<std::string> m_binds;
    pid_t m_pid = -1;
    int m_outFd = -1;
    int m_errFd = -1;
    unsigned m_timeout = 60;
    std::vector<std::string> m_keep;
};

using ::ReadFile;
using ::WriteFile;

}  // namespace scenario
