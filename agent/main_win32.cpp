// tarvexagent serviceupdate: stops the service "tarvex" through the service
// control manager, swaps tarvexcollectorservice.exe for 1-newupdate.exe of
// the application directory (the old program stays as $$oldver.exe) and
// starts the service again. When the new program does not run, the old one
// is put back and started, so the collector is never left stopped by an
// update. Each outcome is reported to the event log under "tarvex".
//
// The service checks the download's digest and the publisher's signature
// before it starts this program; the agent trusts only that hand-over.
#include <windows.h>

#include <chrono>
#include <iostream>
#include <string>

#include "core/activity_log.h"
#include "host/service_install.h"
#include "platform/app_directory.h"
#include "platform/win32_service.h"
#include "platform/win32_text.h"

namespace {

using tarvex::win32::Widen;

constexpr std::chrono::seconds kStopTimeout{60};
constexpr std::chrono::seconds kStartTimeout{30};

class Agent {
 public:
  explicit Agent(const std::string& appPath)
      : download_(Widen(appPath + "1-newupdate.exe")),
        installed_(Widen(appPath + "tarvexcollectorservice.exe")),
        old_(Widen(appPath + "$$oldver.exe")) {}

  int ServiceUpdate() {
    if (GetFileAttributesW(download_.c_str()) == INVALID_FILE_ATTRIBUTES)
      return Failed("Service update: no downloaded program 1-newupdate.exe; nothing replaced");
    std::string error;
    if (!tarvex::win32::StopServiceAndWait(tarvex::kServiceName, kStopTimeout, &error))
      return Failed("Service update: " + error + "; nothing replaced");

    DeleteFileW(old_.c_str());
    if (!Move(installed_, old_)) return Restarted("Service update: cannot set the old program aside: " + LastError());
    if (!Move(download_, installed_)) {
      const std::string reason = LastError();
      Move(old_, installed_);
      return Restarted("Service update: cannot put the new program in place: " + reason);
    }
    if (tarvex::win32::StartServiceAndWait(tarvex::kServiceName, kStartTimeout, &error)) {
      Report(0, "Service Update Completed");
      return 0;
    }
    // The new program does not run: the old one comes back in its place.
    tarvex::win32::StopServiceAndWait(tarvex::kServiceName, kStopTimeout, nullptr);
    if (!MoveFileExW(old_.c_str(), installed_.c_str(), MOVEFILE_REPLACE_EXISTING))
      return Failed("Service update: the new program does not run (" + error +
                    ") and the old one cannot be put back: " + LastError());
    return Restarted("Service update: the new program does not run (" + error + "); the old one is back");
  }

 private:
  static bool Move(const std::wstring& from, const std::wstring& to) {
    return MoveFileExW(from.c_str(), to.c_str(), 0) != 0;
  }
  static std::string LastError() { return tarvex::win32::ErrorText(GetLastError()); }

  // Starts the service with the program that is in place after a failure.
  int Restarted(const std::string& message) {
    std::string error;
    if (!tarvex::win32::StartServiceAndWait(tarvex::kServiceName, kStartTimeout, &error))
      return Failed(message + "; " + error);
    return Failed(message);
  }

  int Failed(const std::string& message) {
    Report(1, message);
    return 1;
  }

  void Report(int level, const std::string& message) {
    events_.Report(tarvex::kActivityLogIdent, level, message);
    (level == 0 ? std::cout : std::cerr) << "tarvexagent: " << message << std::endl;
  }

  tarvex::EventLogEventSink events_;
  std::wstring download_;
  std::wstring installed_;
  std::wstring old_;
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // The service passes " serviceupdate", with its leading blank.
  for (int i = 1; i < argc; ++i) {
    std::wstring word = argv[i];
    word.erase(0, word.find_first_not_of(L' '));
    if (_wcsicmp(word.c_str(), L"serviceupdate") == 0) return Agent(tarvex::ResolveAppPath()).ServiceUpdate();
  }
  std::cerr << "usage: tarvexagent serviceupdate\n"
               "Replaces the service's program with 1-newupdate.exe of its folder and restarts the service.\n";
  return 2;
}
