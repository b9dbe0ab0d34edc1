#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "settings_core/one_copy.h"
#include "settings_core/system_checks.h"
#include "config/settings_store.h"

namespace tarvex::settings {
namespace fs = std::filesystem;

namespace {

std::string SystemText(int err) { return std::strerror(err); }

// Why this process cannot open `file` as a store write does, or empty when
// it can (or when the file does not exist yet: the folder check covers it).
std::string FileProblem(const std::string& file) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return {};
  if (!fs::is_regular_file(file, ec)) return file + " is not a regular file";
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return file + " cannot be opened for writing: " + SystemText(errno);
  ::close(fd);
  return {};
}

// Why no file can be created in `dir`, or empty when one can. Tried for
// real, since root, read-only mounts and access lists defeat a look at the
// permission bits.
std::string FolderProblem(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return dir.string() + " is not a folder";
  const fs::path probe = dir / (".tarvexsettings-check-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return "no file can be created in the folder " + dir.string() + ": " + SystemText(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

}  // namespace

std::string SettingsStoreWriteProblem() {
  const std::string file = SettingsFilePath();
  // A write creates the lock and the temporary file beside the store and
  // renames the temporary file over it: the folder must let us create
  // files, and whichever of those files exist must be ours to open. A
  // missing folder is created by the write: the nearest existing one above
  // must let us do that.
  std::error_code ec;
  fs::path dir = fs::absolute(file, ec).parent_path();
  while (dir != dir.root_path() && !fs::exists(dir, ec)) dir = dir.parent_path();
  std::string problem = FolderProblem(dir);
  for (const std::string& path : {file, StoreLockPath(file), StoreTempPath(file), SingleInstanceLockPath()})
    if (problem.empty()) problem = FileProblem(path);
  if (problem.empty()) return {};
  return "The settings store " + file + " cannot be written by this user (" + problem +
         "), so no setting could be saved.\n\n"
         "Start Tarvex Collector Settings as root or with sudo (for example: sudo tarvexsettings).";
}

namespace {

// Socket inodes of the sockets listening on `port`, from the kernel's table
// (/proc/net/tcp or tcp6): "sl local rem st ... uid timeout inode", the
// local address as HEXADDR:HEXPORT, state 0A for LISTEN.
void ListeningInodes(const char* table, int port, std::set<std::string>& inodes) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const auto colon = local.rfind(':');
    if (state != "0A" || colon == std::string::npos) continue;
    if (std::strtol(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
  }
}

// The process whose open descriptors include one of `inodes`.
std::optional<long> ProcessHolding(const std::set<std::string>& inodes) {
  std::error_code ec;
  for (fs::directory_iterator proc("/proc", ec), end; !ec && proc != end; proc.increment(ec)) {
    const std::string pid = proc->path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fdEc;
    for (fs::directory_iterator fd(proc->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd; fd.increment(fdEc)) {
      std::error_code linkEc;
      const std::string target = fs::read_symlink(fd->path(), linkEc).string();
      // "socket:[12345]"
      if (!linkEc && target.starts_with("socket:[") && inodes.count(target.substr(8, target.size() - 9)))
        return std::stol(pid);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<PortListener> TcpPortListener(int port) {
  std::set<std::string> inodes;
  ListeningInodes("/proc/net/tcp", port, inodes);
  ListeningInodes("/proc/net/tcp6", port, inodes);
  if (inodes.empty()) return std::nullopt;
  PortListener listener;
  if (std::optional<long> pid = ProcessHolding(inodes)) {
    listener.pid = *pid;
    std::error_code ec;
    std::string program = fs::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string();
    // A program updated while it runs shows its old file as deleted.
    constexpr std::string_view deleted = " (deleted)";
    if (program.ends_with(deleted)) program.resize(program.size() - deleted.size());
    listener.program = fs::path(program).filename().string();
  }
  return listener;
}

std::string ServiceStopCommand() { return "sudo systemctl stop tarvex"; }

std::vector<std::string> SerialPortNames() {
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back("COM" + std::to_string(i));
  // Serial devices present now, in name order within each folder.
  auto add = [&names](const fs::path& dir, auto wanted) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (wanted(name)) found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    names.insert(names.end(), found.begin(), found.end());
  };
  add("/dev", [](const std::string& name) {
    return name.starts_with("ttyS") || name.starts_with("ttyUSB") || name.starts_with("ttyACM");
  });
  add("/dev/serial/by-id", [](const std::string&) { return true; });
  return names;
}

}  // namespace tarvex::settings
