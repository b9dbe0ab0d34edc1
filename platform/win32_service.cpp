/*
 * Wraps the service control manager. Each call opens a service by name with only the access that
 * operation needs and issues one request. For stop and start, it then polls the service until it
 * leaves its pending states or the timeout passes. ServiceHandle closes each handle when it goes
 * out of scope, and errors come back as text through an optional pointer.
 */
#include "platform/win32_service.h"

#include "platform/win32_text.h"

namespace tarvex::win32 {
namespace {

ServiceHandle Open(const std::string& name, DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return ServiceHandle();
  return ServiceHandle(OpenServiceW(manager.get(), Widen(name).c_str(), access));
}

// Polls until the service leaves its pending states or the time is up.
DWORD SettledState(SC_HANDLE service, std::chrono::seconds timeout) {
  // Checks every 250 ms, so a 30-second timeout allows about 120 queries. On timeout it returns
  // the pending state itself. When a query fails it returns 0, which ServiceStateName reports as
  // UNKNOWN.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  SERVICE_STATUS status{};
  while (QueryServiceStatus(service, &status)) {
    const DWORD state = status.dwCurrentState;
    if (state != SERVICE_START_PENDING && state != SERVICE_STOP_PENDING) return state;
    if (std::chrono::steady_clock::now() >= deadline) return state;
    Sleep(250);
  }
  return 0;
}

bool Failed(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

std::optional<DWORD> ServiceState(const std::string& name) {
  // Query access alone, so callers without the right to stop or start a service can still read its
  // state.
  ServiceHandle service = Open(name, SERVICE_QUERY_STATUS);
  SERVICE_STATUS status{};
  if (!service || !QueryServiceStatus(service.get(), &status)) return std::nullopt;
  return status.dwCurrentState;
}

std::string ServiceStateName(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED: return "STOPPED";
    case SERVICE_START_PENDING: return "START_PENDING";
    case SERVICE_STOP_PENDING: return "STOP_PENDING";
    case SERVICE_RUNNING: return "RUNNING";
    case SERVICE_CONTINUE_PENDING: return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING: return "PAUSE_PENDING";
    case SERVICE_PAUSED: return "PAUSED";
    default: return "UNKNOWN";
  }
}

bool StopServiceAndWait(const std::string& name, std::chrono::seconds timeout, std::string* error) {
  ServiceHandle service = Open(name, SERVICE_STOP | SERVICE_QUERY_STATUS);
  if (!service) return Failed(error, "cannot open the service " + name + ": " + ErrorText(GetLastError()));
  SERVICE_STATUS status{};
  // ERROR_SERVICE_NOT_ACTIVE means the service is already stopped; the wait below then sees
  // SERVICE_STOPPED at its first query.
  if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
    return Failed(error, "cannot stop the service " + name + ": " + ErrorText(GetLastError()));
  const DWORD state = SettledState(service.get(), timeout);
  if (state != SERVICE_STOPPED)
    return Failed(error, "the service " + name + " has not stopped (" + ServiceStateName(state) + ")");
  return true;
}

bool StartServiceAndWait(const std::string& name, std::chrono::seconds timeout, std::string* error) {
  ServiceHandle service = Open(name, SERVICE_START | SERVICE_QUERY_STATUS);
  if (!service) return Failed(error, "cannot open the service " + name + ": " + ErrorText(GetLastError()));
  // A service that is already running counts as started. A service that starts and then quits
  // settles at STOPPED and fails the check below.
  if (!StartServiceW(service.get(), 0, nullptr) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    return Failed(error, "cannot start the service " + name + ": " + ErrorText(GetLastError()));
  const DWORD state = SettledState(service.get(), timeout);
  if (state != SERVICE_RUNNING)
    return Failed(error, "the service " + name + " does not run (" + ServiceStateName(state) + ")");
  return true;
}

}  // namespace tarvex::win32
