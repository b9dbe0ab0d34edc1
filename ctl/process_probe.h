// What tarvexctl asks the system about a running service: whether a process
// still runs a given program, and what systemd says about a unit. posix
// implementation (/proc, systemctl) in process_probe_posix.cpp.
#pragma once

#include <optional>
#include <string>

namespace tarvex::ctl {

// Whether process `pid` exists and runs the program file `programName` (its
// file name, no directory). A program file renamed or deleted since the
// process started (a self-update, a package upgrade) still counts.
bool ProcessRunsProgram(long pid, const std::string& programName);

// `systemctl is-active unit` ("active", "inactive", "failed", ...), or
// nothing when systemd does not manage this system.
std::optional<std::string> SystemdUnitState(const std::string& unit);

}  // namespace tarvex::ctl
