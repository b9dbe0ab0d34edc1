#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "settings/platform.h"
#include "shared/settings_store.h"
#include "shared/version.h"

namespace tarvex::settings {
namespace fs = std::filesystem;

std::string SingleInstanceLockPath() {
  std::string dir;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) dir = runtime;
  else if (::geteuid() == 0) dir = "/run";
  else dir = fs::temp_directory_path().string();
  return dir + "/tarvexsettings-" + std::to_string(::geteuid()) + ".lock";
}

InstanceState AcquireSingleInstance() {
  // Close-on-exec: a browser started from the Help button must not inherit
  // the lock and keep the next start from running.
  int fd = ::open(SingleInstanceLockPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceState::Unguarded;
  // In a shared temporary folder another user could plant the file and
  // hold it to keep us from starting: only a lock file of our own counts.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return InstanceState::Unguarded;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceState::First;  // fd stays open for life
  int err = errno;
  ::close(fd);
  return err == EWOULDBLOCK ? InstanceState::AlreadyRuns : InstanceState::Unguarded;
}

std::string SettingsStoreWriteProblem() {
  const std::string file = SettingsFilePath();
  std::error_code ec;
  bool writable;
  if (fs::exists(file, ec)) {
    writable = ::access(file.c_str(), R_OK | W_OK) == 0;
  } else {
    // The store creates its file (and missing folders) on the first write:
    // the nearest existing folder above it must let us do that.
    fs::path dir = fs::path(file).parent_path();
    while (!dir.empty() && !fs::exists(dir, ec)) dir = dir.parent_path();
    if (dir.empty()) dir = ".";
    writable = fs::is_directory(dir, ec) && ::access(dir.c_str(), W_OK | X_OK) == 0;
  }
  if (writable) return {};
  return "The settings store " + file +
         " cannot be written by this user, so no setting could be saved.\n\n"
         "Start Tarvex Collector Settings as root or with sudo (for example: sudo tarvexsettings).";
}

std::string ProgramDirectory() {
  std::string dir;
  if (const char* env = std::getenv("TARVEX_APP_DIR"); env && *env) dir = env;
  else dir = fs::path(ModulePath()).parent_path().string();
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace tarvex::settings
