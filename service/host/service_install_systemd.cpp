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

// systemd splits its lists at blanks; a path with blanks must be quoted.
std::string Quoted(const std::string& path) {
  std::string quoted = "\"";
  for (char ch : path) {
    if (ch == '"' || ch == '\\') quoted += '\\';
    quoted += ch;
  }
  return quoted + '"';
}

// The service runs as the system user tarvex with no more than it needs:
// it writes only its application directory (the Log tree, serial settings,
// updates of its programs, which belong to that user), reads the settings
// store through a copy systemd hands it (the store stays root's: it holds
// the update key and passwords), opens serial ports as a member of dialout
// and keeps CAP_NET_RAW alone, for the reachability probe's ICMP socket.
std::string UnitText(const std::string& programPath) {
  const std::string appDir = std::filesystem::path(programPath).parent_path().string();
  return std::string("[Unit]\n") +
         "Description=" + kServiceDisplayName + "\n"
         "After=network-online.target\n"
         "Wants=network-online.target\n"
         // A start-up that fails (a setting it cannot read) is tried again
         // every RestartSec, never given up: a cause that goes away (a store
         // being rewritten, a late device) must not leave collection off.
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=simple\n"
         "ExecStart=" + Quoted(programPath) + "\n"
         "Restart=on-failure\n"
         "RestartSec=30\n"
         "KillSignal=SIGTERM\n"
         // The update agent, started by the service, stops the service to
         // replace its file: it must outlive the service's own process.
         "KillMode=process\n"
         "User=tarvex\n"
         "Group=tarvex\n"
         "SupplementaryGroups=dialout\n"
         "LoadCredential=settings:/etc/tarvex/settings\n"
         "Environment=TARVEX_SETTINGS=%d/settings\n"
         "UMask=0027\n"
         "NoNewPrivileges=yes\n"
         "CapabilityBoundingSet=CAP_NET_RAW\n"
         "AmbientCapabilities=CAP_NET_RAW\n"
         "ProtectSystem=strict\n"
         "ReadWritePaths=" + Quoted(appDir) + "\n"
         "PrivateTmp=yes\n"
         "ProtectHome=yes\n"
         "ProtectProc=invisible\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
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
