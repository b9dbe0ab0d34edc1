// tarvexcollectorservice on Windows: program entry. Without switches it runs
// as the service "tarvex" under the service control manager; -install and
// -uninstall [-silent] register it; -console runs the collector in the
// console until Ctrl-C.
#include <windows.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "host/collector.h"
#include "host/loop_timer.h"
#include "host/service_install.h"
#include "host/service_switches.h"
#include "service/modules.h"
#include "platform/app_directory.h"
#include "platform/version.h"
#include "platform/win32_text.h"

namespace {

using tarvex::win32::Widen;

// The outcome of -install / -uninstall in a message box, as a person who
// double-clicks expects; on the console as well, for scripts. Success is
// silent with -silent, a failure never is.
int Register(const tarvex::ServiceSwitches& s) {
  const bool install = s.install;
  try {
    if (install) tarvex::InstallService(tarvex::ModulePath());
    else tarvex::UninstallService();
    if (!s.silent) {
      const std::string text = tarvex::RegistrationSuccessText(install);
      std::cout << text << std::endl;
      MessageBoxW(nullptr, Widen(text).c_str(), Widen(tarvex::kServiceDisplayName).c_str(), MB_OK | MB_ICONINFORMATION);
    }
    return 0;
  } catch (const std::exception& e) {
    const std::string text = tarvex::RegistrationFailureText(install, e.what());
    std::cerr << text << std::endl;
    MessageBoxW(nullptr, Widen(text).c_str(), Widen(tarvex::kServiceDisplayName).c_str(), MB_OK | MB_ICONERROR);
    return 1;
  }
}

// ---- Running under the service control manager ---------------------------

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};
std::atomic<tarvex::Collector*> running{nullptr};

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS | SERVICE_INTERACTIVE_PROCESS;
  status.dwCurrentState = state;
  // Stop is the one request the service takes; pause and continue are not offered.
  status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status.dwWin32ExitCode = exitCode == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  status.dwServiceSpecificExitCode = exitCode;
  status.dwWaitHint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING ? 5000 : 0;
  ++status.dwCheckPoint;
  SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      Report(SERVICE_STOP_PENDING);
      if (tarvex::Collector* c = running.load()) c->RequestStop();
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      SetServiceStatus(statusHandle, &status);
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI ServiceMain(DWORD, wchar_t**) {
  statusHandle = RegisterServiceCtrlHandlerExW(Widen(tarvex::kServiceName).c_str(), ControlHandler, nullptr);
  if (!statusHandle) return;
  Report(SERVICE_START_PENDING);
  tarvex::EventLogEventSink events;
  int exitCode = 1;
  try {
    tarvex::Collector collector(tarvex::ResolveAppPath(), events, tarvex::CreateServiceModules);
    running = &collector;
    Report(SERVICE_RUNNING);
    exitCode = collector.Run();
    running = nullptr;
  } catch (const std::exception& e) {
    running = nullptr;
    events.Report(tarvex::kActivityLogIdent, 1, std::string("Service failed on execute: ") + e.what());
  }
  Report(SERVICE_STOPPED, static_cast<DWORD>(exitCode));
}

int RunConsole() {
  tarvex::EventLogEventSink events;
  try {
    tarvex::Collector collector(tarvex::ResolveAppPath(), events, tarvex::CreateServiceModules);
    return collector.Run();  // Ctrl-C is its stop request
  } catch (const std::exception& e) {
    std::cerr << "tarvexcollectorservice: " << e.what() << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const tarvex::ServiceSwitches switches =
      tarvex::ParseServiceSwitches(std::vector<std::string>(argv + 1, argv + argc));
  if (switches.install || switches.uninstall) return Register(switches);
  if (switches.console) return RunConsole();

  std::wstring name = Widen(tarvex::kServiceName);
  SERVICE_TABLE_ENTRYW table[] = {{name.data(), ServiceMain}, {nullptr, nullptr}};
  if (!StartServiceCtrlDispatcherW(table)) {
    // Started by hand rather than by the service control manager.
    const std::string reason = tarvex::win32::ErrorText(GetLastError());
    tarvex::EventLogEventSink events;
    events.Report(tarvex::kProgramIdent, 1, reason);
    std::cerr << "tarvexcollectorservice: " << reason
              << " (install it with -install, or run it in this console with -console)" << std::endl;
    return 1;
  }
  return 0;
}
