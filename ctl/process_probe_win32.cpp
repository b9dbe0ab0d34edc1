// What tarvexctl asks Windows: the process list (Toolhelp) and the service
// control manager's state of the service.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>

#include "process_probe.h"
#include "platform/win32_text.h"

namespace tarvex::ctl {
namespace {

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

}  // namespace

bool ProcessRunsProgram(long pid, const std::string& programName) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const std::string wanted = Upper(programName);
  bool runs = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !runs; more = Process32NextW(snapshot, &entry)) {
    if (static_cast<long>(entry.th32ProcessID) != pid) continue;
    const std::string exe = Upper(win32::Narrow(entry.szExeFile));
    runs = exe == wanted || exe == wanted + ".EXE";
  }
  CloseHandle(snapshot);
  return runs;
}

// The unit's name without ".service" is the service's name.
std::optional<std::string> SystemdUnitState(const std::string& unit) {
  std::string name = unit;
  if (name.ends_with(".service")) name.resize(name.size() - 8);
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  SC_HANDLE service = OpenServiceW(manager, win32::Widen(name).c_str(), SERVICE_QUERY_STATUS);
  std::string state = "not installed";
  if (service) {
    SERVICE_STATUS status{};
    state = "unknown";
    if (QueryServiceStatus(service, &status)) {
      switch (status.dwCurrentState) {
        case SERVICE_RUNNING: state = "active"; break;
        case SERVICE_STOPPED: state = "inactive"; break;
        case SERVICE_START_PENDING: state = "activating"; break;
        case SERVICE_STOP_PENDING: state = "deactivating"; break;
        default: break;
      }
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return state;
}

}  // namespace tarvex::ctl
