// Registration with the service control manager, and the event-log source
// that the activity log reports under.
#include <windows.h>

#include <stdexcept>

#include "host/service_install.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

using win32::Widen;

constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\tarvex";

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

[[noreturn]] void Fail() { throw std::runtime_error(win32::ErrorText(GetLastError())); }

// The event-log source: its message file beside the program, and the three
// event types it reports. A key that cannot be written costs the events
// their texts only, so it is no failure of the installation.
void RegisterEventSource(const std::string& programPath) {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS)
    return;
  const size_t slash = programPath.find_last_of("\\/");
  const std::wstring messageFile =
      Widen((slash == std::string::npos ? std::string() : programPath.substr(0, slash + 1)) + "tarvexevents.dll");
  RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(messageFile.c_str()),
                 static_cast<DWORD>((messageFile.size() + 1) * sizeof(wchar_t)));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
}

}  // namespace

std::string UnitDirectory() { return {}; }

void InstallService(const std::string& programPath) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) Fail();
  // Quoted: a program path with blanks must not be split.
  const std::wstring command = L"\"" + Widen(programPath) + L"\"";
  ServiceHandle service(CreateServiceW(manager.get(), Widen(kServiceName).c_str(), Widen(kServiceDisplayName).c_str(),
                                       SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
  if (!service) Fail();
  RegisterEventSource(programPath);
}

void UninstallService() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) Fail();
  ServiceHandle service(OpenServiceW(manager.get(), Widen(kServiceName).c_str(), DELETE));
  if (!service || !DeleteService(service.get())) Fail();
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSourceKey);
}

}  // namespace tarvex
