// Looking at what a run printed or logged.
#pragma once

#include <cstddef>
#include <string>

// How often what occurs in text, occurrences not overlapping.
inline size_t Count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) {
        ++n;
    }
    return n;
}
