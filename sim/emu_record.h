// The board's records: one line per event, "PID COMM TEXT", appended to a
// log of the board directory. Safe inside any program: raw system calls,
// no allocation, no descriptor left open.
#pragma once

namespace sim {

void Append(const char *path, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// The errno names the flash log uses ("ok" for 0).
const char *ErrName(int e);

}  // namespace sim
