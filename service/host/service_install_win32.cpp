// Registration with the service control manager, and the event-log source
// that the activity log reports under.
#include <windows.h>

#include <iterator>
#include <stdexcept>

#include "host/service_install.h"
#include "config/settings_store.h"
#include "platform/win32_service.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

using win32::ServiceHandle;
using win32::Widen;

constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application\\tarvex";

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

constexpr const wchar_t* kDescription =
    L"Collects the call records of the PBX links into per-minute files and uploads them compressed to storage.";

// Restarted after 1 min, again after 1 min, then after 5 min; the count of
// failures is forgotten after a day without one.
void SetDescriptionAndRecovery(SC_HANDLE service) {
  std::wstring description = kDescription;
  SERVICE_DESCRIPTIONW text{description.data()};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text)) Fail();
  SC_ACTION actions[] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 300000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 24 * 60 * 60;
  failure.cActions = static_cast<DWORD>(std::size(actions));
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) Fail();
  // A stop that reports an error counts as a failure too, not only a crash.
  SERVICE_FAILURE_ACTIONS_FLAG flag{TRUE};
  ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag);
}

}  // namespace

std::string UnitDirectory() { return {}; }

void InstallService(const std::string& programPath) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) Fail();
  // Quoted: a program path with blanks must not be split.
  const std::wstring command = L"\"" + Widen(programPath) + L"\"";
  const std::wstring name = Widen(kServiceName);
  const std::wstring displayName = Widen(kServiceDisplayName);
  const DWORD type = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  ServiceHandle service(CreateServiceW(manager.get(), name.c_str(), displayName.c_str(), SERVICE_ALL_ACCESS, type,
                                       SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                       nullptr, nullptr, nullptr));
  if (!service && GetLastError() == ERROR_SERVICE_EXISTS) {
    // An installation over an older one: the service keeps its registration
    // (and runs on), pointed at this program.
    service = ServiceHandle(OpenServiceW(manager.get(), name.c_str(), SERVICE_ALL_ACCESS));
    if (!service || !ChangeServiceConfigW(service.get(), type, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                          command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                                          displayName.c_str()))
      Fail();
  }
  if (!service) Fail();
  SetDescriptionAndRecovery(service.get());
  RegisterEventSource(programPath);
  // The settings hold passwords and storage keys.
  ProtectSettingsStore();
}

void UninstallService() {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) Fail();
  ServiceHandle service(OpenServiceW(manager.get(), Widen(kServiceName).c_str(), DELETE));
  if (!service || !DeleteService(service.get())) Fail();
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kEventSourceKey);
}

}  // namespace tarvex
