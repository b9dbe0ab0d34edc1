// tarvexcollectorservice on Windows: program entry. Without switches it runs
// as the service "tarvex" under the service control manager; -install and
// -uninstall [-silent] register it; -console runs the collector in the
// console until Ctrl-C.
#include <windows.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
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
// double-clicks expects, and on the console for scripts. With -silent no
// window opens (an installer waits for the program): a failure is told by
// the exit status, standard error and the event log.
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
    if (s.silent) tarvex::EventLogEventSink().Report(tarvex::kProgramIdent, 1, text);
    else MessageBoxW(nullptr, Widen(text).c_str(), Widen(tarvex::kServiceDisplayName).c_str(), MB_OK | MB_ICONERROR);
    return 1;
  }
}

// ---- Running under the service control manager ---------------------------

SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};
std::mutex statusLock;  // the control handler and the service's thread both report
std::atomic<tarvex::Collector*> running{nullptr};

void Report(DWORD state, DWORD exitCode = NO_ERROR) {
  std::lock_guard guard(statusLock);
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
    case SERVICE_CONTROL_INTERROGATE: {
      std::lock_guard guard(statusLock);
      SetServiceStatus(statusHandle, &status);
      return NO_ERROR;
    }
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
    // A transfer that holds the stop ends the process at once: the manager
    // hears of the stop first.
    exitCode = collector.Run([](int code) { Report(SERVICE_STOPPED, static_cast<DWORD>(code)); });
    running = nullptr;
  } catch (const std::exception& e) {
    running = nullptr;
    events.Report(tarvex::kActivityLogIdent, 1, std::string("Service failed on execute: ") + e.what());
  } catch (...) {
    running = nullptr;
    events.Report(tarvex::kActivityLogIdent, 1, "Service failed on execute: unknown error");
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

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tarvex::win32::Narrow(argv[i]));
  const tarvex::ServiceSwitches switches = tarvex::ParseServiceSwitches(args);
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
