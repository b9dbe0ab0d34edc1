#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "config/settings_store.h"
#include "settings_core/one_copy.h"

namespace tarvex::settings {
namespace fs = std::filesystem;

std::string SingleInstanceLockPath() { return SettingsFilePath() + ".tarvexsettings.lock"; }

InstanceState AcquireSingleInstance() {
  const std::string path = SingleInstanceLockPath();
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);  // as the store's first write would
  // Close-on-exec: a browser started from the Help button must not inherit
  // the lock and keep the next start from running.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return InstanceState::Unguarded;
  // Where the store lies in a shared folder another user could plant the
  // file and hold it to keep us from starting: only a lock file of our own
  // (or root's) counts.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || (st.st_uid != ::geteuid() && st.st_uid != 0)) {
    ::close(fd);
    return InstanceState::Unguarded;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return InstanceState::First;  // fd stays open for life
  int err = errno;
  ::close(fd);
  return err == EWOULDBLOCK ? InstanceState::AlreadyRuns : InstanceState::Unguarded;
}

}  // namespace tarvex::settings
