// What tarvexctl asks the system about a running service: whether a process
// still runs a given program, and what the service manager says about the
// service. process_probe_posix.cpp asks /proc and systemd,
// process_probe_win32.cpp the process list and the service control manager.
#pragma once

#include <optional>
#include <string>

namespace tarvex::ctl {

// Whether process `pid` exists and runs the program file `programName` (its
// file name, no directory). A program file renamed or deleted since the
// process started (a self-update, a package upgrade) still counts.
bool ProcessRunsProgram(long pid, const std::string& programName);

struct ServiceManagerState {
  std::string manager;  // "systemd", "the service control manager"
  std::string label;    // how the status line names it: "systemd:", "Service:"
  std::string service;  // "tarvex.service", "tarvex"
  std::string state;    // in the manager's words: "active", "RUNNING", "not installed", ...
  bool running = false;
  std::string logHint;  // where the service's messages are read
};

// What the service manager says about the collector's service, or nothing
// when no service manager runs (Linux without systemd).
std::optional<ServiceManagerState> CollectorServiceState();

}  // namespace tarvex::ctl
