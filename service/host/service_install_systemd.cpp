#include "host/service_install.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "platform/file_helpers.h"

namespace tarvex {
namespace {

constexpr const char* kUnitName = "tarvex.service";

bool SystemdRuns() { return std::filesystem::is_directory("/run/systemd/system"); }

// Runs systemctl with fixed arguments (no shell); true when it succeeded.
bool Systemctl(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("systemctl")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execvp("systemctl", argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string UnitText(const std::string& programPath) {
  // systemd splits ExecStart at blanks; a path with blanks must be quoted.
  std::string quoted = "\"";
  for (char ch : programPath) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  quoted += '"';
  return std::string("[Unit]\n") +
         "Description=" + kServiceDisplayName + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + quoted + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "KillSignal=SIGTERM\n"
         // The update agent, started by the service, stops the service to
         // replace its file: it must outlive the service's own process.
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

}  // namespace

std::string UnitDirectory() {
  const char* env = std::getenv("TARVEX_UNIT_DIR");
  return env && *env ? env : "/etc/systemd/system";
}

void InstallService(const std::string& programPath) {
  const std::string dir = UnitDirectory();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const std::string unit = dir + "/" + kUnitName;
  WriteFileDurably(unit, UnitText(programPath));  // throws FileError naming the file
  if (SystemdRuns()) {
    Systemctl({"daemon-reload"});
    if (!Systemctl({"enable", kUnitName})) {
      std::filesystem::remove(unit, ec);
      Systemctl({"daemon-reload"});
      throw std::runtime_error("systemctl enable " + std::string(kUnitName) + " failed");
    }
  }
}

void UninstallService() {
  const std::string unit = UnitDirectory() + "/" + kUnitName;
  if (!std::filesystem::exists(unit))
    throw std::runtime_error("The unit " + unit + " is not installed");
  if (SystemdRuns()) Systemctl({"disable", "--now", kUnitName});
  std::error_code ec;
  if (!std::filesystem::remove(unit, ec) || ec)
    throw std::runtime_error("Cannot remove " + unit + ": " + ec.message());
  if (SystemdRuns()) Systemctl({"daemon-reload"});
}

}  // namespace tarvex
