// update-device, the launcher and init of the simulated board: what its
// parts share. main.cpp reads the command line and runs the subcommands,
// board.cpp keeps the board directory, root.cpp builds the device root,
// init.cpp is process 1 of the device; files.cpp has the file helpers.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "board_conf.h"

namespace devsim {

using sim::Board;

// The launcher's failures: the message (with errno's text) and status 125.
[[noreturn]] void Die(const std::string &what);
[[noreturn]] void DieMsg(const std::string &what);
// A directory of this launch only (the scratch tmpfs's mount point, a
// throwaway board), removed when the launcher fails and by
// RemoveThrowaways; false when one stays.
void RemoveOnExit(const std::string &dir, bool mountPoint);
bool RemoveThrowaways();

struct Options {
    std::string board;
    unsigned timeout = 60;
    std::vector<std::pair<std::string, std::string>> binds;  // src, dst
    std::vector<bool> bindRo;
    std::vector<std::string> env;
    std::vector<std::string> keep;
    std::string cwd = "/";
    std::string updater;
    bool pty = false;
    char **cmd = nullptr;
    std::string program;  // cmd[0], a relative path made absolute
};

struct Layout {
    std::string scratch;  // tmpfs holding the root and the upper layers
    std::string root;
    std::string simBin;   // build/<preset>/sim on the host
    std::string buildDir;
    std::string board;
    bool userns = false;  // not the machine's root: no device nodes, overlays with user xattrs
};

// ---- files (files.cpp) ----
bool ReadText(const std::string &path, std::string *out);
void WriteText(const std::string &path, const std::string &text, mode_t mode = 0644);
void AppendText(const std::string &path, const std::string &text);
void MkdirP(const std::string &path, mode_t mode = 0755);
bool Exists(const std::string &p);
bool IsDir(const std::string &p);
void CopyFile(const std::string &from, const std::string &to);
void CopyTree(const std::string &from, const std::string &to);
bool RemoveTree(const std::string &dir);
std::string Dirname(const std::string &p);
std::string RealPath(const std::string &p);

// ---- below a directory the device writes (files.cpp) ----
// The board directory, and the device root while it is built: the device
// may have planted links there, which the launcher would follow in the
// host's view. Paths `rel` below `top` are resolved without following a
// link and without leaving `top`; what would need one fails.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    Fd(Fd &&o) noexcept : fd(o.fd) { o.fd = -1; }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd();
    std::string Path() const;  // /proc/self/fd/N: what mount(2) binds
};
int OpenBelow(const std::string &top, const std::string &rel, int flags, mode_t mode = 0);
// Regular files only; `mode` gets the file's permissions.
bool ReadBelow(const std::string &top, const std::string &rel, std::string *out, mode_t *mode = nullptr);
// A regular file opened (and with O_CREAT made, in place of a link or a
// FIFO standing there); -1 for anything else.
int OpenFileBelow(const std::string &top, const std::string &rel, int flags, mode_t mode = 0644);
void WriteBelow(const std::string &top, const std::string &rel, const std::string &text, mode_t mode = 0644);
void AppendBelow(const std::string &top, const std::string &rel, const std::string &text);
void MkdirBelow(const std::string &top, const std::string &rel, mode_t mode = 0755);
bool ExistsBelow(const std::string &top, const std::string &rel);
void CopyFileBelow(const std::string &fromTop, const std::string &from, const std::string &toTop, const std::string &to);
void CopyTreeBelow(const std::string &fromTop, const std::string &from, const std::string &toTop, const std::string &to);
bool RemoveTreeBelow(const std::string &top, const std::string &rel);

// ---- the board directory (board.cpp) ----
// A new board carries the factory image (sim/factory.h), unless blank.
void InitBoardDir(const std::string &dir, bool blank = false);
void LoadBoard(const std::string &dir, Board *b, std::string *text);
// Creates the chip image and the shared state, applies the power-up state;
// returns the number of this boot.
uint32_t PrepareFlash(const std::string &dir, const Board &b, const std::string &conf);
// Lets the board tools know which updater /bin/busybox hands flashcp to.
void NoteUpdater(const std::string &board, const std::string &updater, std::string *conf);
// `update-device flash DIR ...`
int FlashCommand(int argc, char **argv);
// The one writer of BOARD/log/boot.log: "boot N: WHAT".
void RecordBoot(const std::string &board, uint32_t boot, const std::string &what);

// ---- the device root (root.cpp) ----
// Runs in the launcher's mount namespace, joined to the device's PID and
// network namespaces (for its /proc and /sys).
void BuildRoot(const Layout &l, const Board &b, const Options &o);
void PivotInto(const std::string &root);

// ---- process 1 of the device (init.cpp) ----
[[noreturn]] void Init(const Layout &l, const Board &b, const Options &o, uint32_t boot);

}  // namespace devsim
