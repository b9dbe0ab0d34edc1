// What the activity log needs from the system besides its event sink:
// activity_log_posix.cpp, activity_log_win32.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace tarvex {

// Appends one whole line to the file, creating it when missing (0640 on
// Linux), never through a symbolic link or reparse point. A line that
// cannot be written is lost without an error. Returns the file's size
// afterwards, or -1 when it could not be opened.
std::int64_t AppendLogLine(const std::string& path, const std::string& line);

// Renames `path`.k to `path`.k+1 for k = keep - 1 .. 1, dropping the oldest,
// and `path` to `path`.1. Failures are ignored: the log goes on in place.
void RotateLogFiles(const std::string& path, int keep);

}  // namespace tarvex
