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

// ---- the board directory (board.cpp) ----
void InitBoardDir(const std::string &dir);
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
