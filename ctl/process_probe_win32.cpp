// What tarvexctl asks Windows: the process list (Toolhelp) and the service
// control manager's state of the service.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "process_probe.h"
#include "platform/win32_service.h"
#include "platform/win32_text.h"

namespace tarvex::ctl {
namespace {

// Passed to ServiceState and shown as the service's name in the status report.
constexpr const char* kServiceName = "tarvex";

// Upper-cases ASCII letters only; other bytes, UTF-8 ones included, pass unchanged, so the
// comparison ignores ASCII case alone.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

// Scans a snapshot of all processes for `pid` and compares its executable name ignoring ASCII
// case, with or without the extension: "tarvexcollectorservice" matches
// "TarvexCollectorService.exe".
bool ProcessRunsProgram(long pid, const std::string& programName) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const std::string wanted = Upper(programName);
  bool runs = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  // The loop stops at the first match; a pid absent from the snapshot leaves the result false.
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !runs; more = Process32NextW(snapshot, &entry)) {
    if (static_cast<long>(entry.th32ProcessID) != pid) continue;
    const std::string exe = Upper(win32::Narrow(entry.szExeFile));
    runs = exe == wanted || exe == wanted + ".EXE";
  }
  CloseHandle(snapshot);
  return runs;
}

std::optional<ServiceManagerState> CollectorServiceState() {
  // Always returns a state: when ServiceState yields nothing, the state stays "not installed" and
  // running stays false.
  ServiceManagerState s{"the service control manager", "Service:", kServiceName, "not installed", false,
                        "the Application event log, source tarvex"};
  if (const std::optional<DWORD> state = win32::ServiceState(kServiceName)) {
    s.state = win32::ServiceStateName(*state);
    s.running = *state == SERVICE_RUNNING;
  }
  return s;
}

}  // namespace tarvex::ctl
