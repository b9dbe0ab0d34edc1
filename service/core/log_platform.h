// What the activity log needs from the system besides its event sink:
// activity_log_posix.cpp, activity_log_win32.cpp.
#pragma once

#include <string>

namespace tarvex {

// Appends one whole line to the file, creating it when missing. A line that
// cannot be written is lost without an error.
void AppendLogLine(const std::string& path, const std::string& line);

}  // namespace tarvex
