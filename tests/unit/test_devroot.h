// A device root for tests that read the board's fixed paths.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

using DeviceFiles = std::vector<std::pair<std::string, std::string>>;

// Runs fn in a forked child whose root directory is a fresh tmpfs: the
// host's /usr, /etc, /dev and the build tree bound in, fresh /tmp, /var and
// /program, and a /proc of its own that still leads to the real entries of
// this child's processes. Each file (absolute path, content) is written there
// first. Returns what fn returned, or a text saying why setup failed.
std::string WithDeviceRoot(const DeviceFiles &files, const std::function<std::string()> &fn);
