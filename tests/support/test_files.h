// Whole-file reads and writes for the tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

// The file's bytes, "" when it cannot be read.
inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Replaces the file with exactly these bytes.
inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The run's own writable directory (update-nsrun's scratch, kept when the
// run fails): the build tree is read-only to tests.
inline std::string ScratchDir()
{
    const char *dir = getenv("UPDATE_SCRATCH");
    return dir != nullptr && dir[0] == '/' ? dir : "/tmp";
}
