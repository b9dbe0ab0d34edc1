// Running programs: ending them by program file name and starting one
// detached from the caller. Implementations: processes_posix.cpp,
// processes_win32.cpp (Toolhelp snapshot, CreateProcess).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

// What ends a program file's name: ".exe" on Windows, nothing elsewhere.
#ifdef _WIN32
inline constexpr std::string_view kProgramFileSuffix = ".exe";
#else
inline constexpr std::string_view kProgramFileSuffix = "";
#endif

// Ends every running process whose program file matches `name`: either the
// file-name part of its program file equals `name`, or the whole path does
// (so a full path limits it to one installed copy). Compared without regard
// to ASCII letter case. The calling process is never ended. Returns whether
// the last termination attempted succeeded; false when nothing matched.
// Processes whose program file cannot be read (other users' processes
// without the right to see them, kernel threads) are not looked at.
bool TerminateProcessesByName(const std::string& name);

// Starts `program` with `args` as a process of its own that outlives the
// caller: a new session, standard streams on /dev/null, none of the caller's
// other descriptors, the caller's working directory and environment. The
// caller never has to wait for it and no zombie is left. Returns false and
// sets `error` (when given) when the program could not be run.
bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                   std::string* error = nullptr);

// The calling process's id.
long CurrentProcessId();

}  // namespace tarvex
