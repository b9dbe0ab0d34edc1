// File backend of the settings store: the file's text form is in
// settings_file_format.h; here it is read, and replaced whole under a lock.
#include "config/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "config/settings_file_format.h"

namespace tarvex {
namespace {

constexpr const char* kDefaultPath = "/etc/tarvex/settings";

// Reads the file; false when it is missing or unreadable.
bool Load(const std::string& path, std::string& content) {
  // Binary mode keeps CR and every other byte as stored.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  content = ss.str();
  return true;
}

// Every write error names the first changed setting, even when a batch changed several.
[[noreturn]] void Fail(std::string_view name, const std::string& why) {
  throw SettingsError("Failed to set data for '" + std::string(name) + "': " + why);
}

// Holds the store's lock file locked for the life of the object. The lock
// lives beside the store, not on it, because every write replaces the
// store's inode.
class StoreLock {
 public:
  StoreLock(const std::string& path, std::string_view name) {
    // The lock file is created when missing and never removed. O_CLOEXEC keeps the descriptor, and
    // with it the lock, out of programs this process starts.
    fd_ = ::open(StoreLockPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) Fail(name, std::strerror(errno));
    // Blocks until no other writer holds the lock; an interrupted wait is retried.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) Fail(name, std::strerror(errno));
    }
  }
  ~StoreLock() { ::close(fd_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

void WriteAll(int fd, const std::string& data, std::string_view name) {
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes where it stopped.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(name, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Applies the changes to the stored content and replaces the file at once:
// a reader sees all of them or none.
void Update(const std::vector<settings_file::Change>& changes) {
  // With no changes, the file is neither created nor touched.
  if (changes.empty()) return;
  const std::string_view name = changes.front().first;
  const std::string path = SettingsFilePath();
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) Fail(name, ec.message());

  // Locked before the read, so the read-edit-replace cycles of two writers cannot interleave and
  // lose values.
  StoreLock lock(path, name);
  std::string content;
  // A missing file reads as empty content, which Apply turns into the header plus the new lines.
  Load(path, content);
  const std::string updated = settings_file::Apply(content, changes);

  const std::string tmp = StoreTempPath(path);
  // O_CREAT's mode applies only to a new file; the fchmod also sets 0600 on a leftover temporary
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail(name, std::strerror(errno));
  try {
    ::fchmod(fd, 0600);
    WriteAll(fd, updated, name);
    // The data reaches the disk before the rename makes it the store, so a crash leaves either the
    // old file or the whole new one.
    if (::fsync(fd) != 0) Fail(name, std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Fail(name, std::strerror(err));
  }
  // Syncing the directory makes the rename itself durable; its failure goes unreported because the
  // new store is already in place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

std::optional<settings_file::StoredValue> FindStored(std::string_view name) {
  std::string content;
  if (!Load(SettingsFilePath(), content)) return std::nullopt;
  return settings_file::Find(content, name);
}

}  // namespace

std::string SettingsFilePath() {
  const char* env = std::getenv("TARVEX_SETTINGS");
  // An empty TARVEX_SETTINGS counts as unset.
  return env && *env ? env : kDefaultPath;
}

std::string StoreLockPath(const std::string& storePath) { return storePath + ".lock"; }
std::string StoreTempPath(const std::string& storePath) { return storePath + ".tmp"; }

std::string ReadSetting(std::string_view name) {
  std::optional<settings_file::StoredValue> stored = FindStored(name);
  if (!stored) return {};
  if (stored->typed) throw SettingsError("Invalid data type for '" + std::string(name) + "'");
  return stored->value;
}

// An empty value and a typed one both count as present.
bool HasSetting(std::string_view name) { return FindStored(name).has_value(); }

void WriteSetting(std::string_view name, std::string_view value) {
  WriteSettings({{std::string(name), std::string(value)}});
}

void WriteSettings(const SettingValues& values) {
  std::vector<settings_file::Change> changes;
  changes.reserve(values.size());
  // With no NUL, find gives npos and substr keeps the whole value.
  for (const auto& [name, value] : values) changes.emplace_back(name, value.substr(0, value.find('\0')));
  Update(changes);
}

// Goes through Update, so deleting from a missing store creates it holding only the header.
void DeleteSetting(std::string_view name) { Update({{std::string(name), std::nullopt}}); }

std::map<std::string, std::string> ReadAllSettings() {
  std::map<std::string, std::string> all;
  std::string content;
  if (!Load(SettingsFilePath(), content)) return all;
  for (auto& [name, stored] : settings_file::ParseAll(content))
    if (!stored.typed) all[name] = std::move(stored.value);
  return all;
}

std::string SettingsAccessProblem() {
  const std::string path = SettingsFilePath();
  // Reports no problem when the store is missing or readable; otherwise errno still holds the
  // reason the read check failed.
  if (access(path.c_str(), F_OK) != 0 || access(path.c_str(), R_OK) == 0) return {};
  return "cannot read " + path + ": " + std::strerror(errno) + " (it holds secrets: run this as root)";
}

bool RunsUnderWow64() { return false; }

}  // namespace tarvex
