#include "process_probe.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarvex::ctl {
namespace {

// Linux keeps at most 15 bytes of the program name as the process name.
constexpr size_t kCommLength = 15;

std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

bool ProcessRunsProgram(long pid, const std::string& programName) {
  if (pid <= 0) return false;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  // The link names the program file; it needs the right to look into the
  // process, which another user's service does not give.
  std::string exe = std::filesystem::read_symlink(proc + "/exe", ec).string();
  if (!ec) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (std::filesystem::path(exe).filename() == programName) return true;
  }
  // The process name is set from the file name at start and readable by
  // everyone; it survives a rename of the file.
  std::ifstream comm(proc + "/comm");
  std::string name;
  if (!comm || !std::getline(comm, name)) return false;
  return Trim(name) == programName.substr(0, kCommLength);
}

namespace {

constexpr const char* kUnit = "tarvex.service";

std::string SystemdUnitState(const std::string& unit) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "unknown";
  pid_t child = ::fork();
  if (child < 0) {
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return "unknown";
  }
  if (child == 0) {
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execlp("systemctl", "systemctl", "is-active", unit.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  out = Trim(out);
  return out.empty() ? "unknown" : out;
}

}  // namespace

std::optional<ServiceManagerState> CollectorServiceState() {
  if (!std::filesystem::is_directory("/run/systemd/system")) return std::nullopt;
  ServiceManagerState s{"systemd", "systemd:", kUnit, SystemdUnitState(kUnit), false, "journalctl -u tarvex"};
  s.running = s.state == "active";
  return s;
}

}  // namespace tarvex::ctl
