#include "platform/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/digest.h"

namespace tarvex {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write error) is seen.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

void WriteAll(int fd, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot write", path, errno);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

void ListFiles(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::stat((std::filesystem::path(dir) / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
}

std::string ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) Fail("Cannot read", path, errno);
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", path, errno);
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  return data;
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) Fail("Cannot create", path, errno);
  WriteAll(fd.get(), data, path);
  if (fd.Close() != 0) Fail("Cannot write", path, errno);
}

void WriteFileDurably(const std::string& path, const std::string& data,
                      const std::string& stagingDir) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = stagingDir.empty() ? target.parent_path() : fs::path(stagingDir);
  std::string tmp = (dir / ("." + target.filename().string() + ".part")).string();
  {
    // Created afresh, never through a link or a file someone put there: a
    // stale temporary file of a crash goes first.
    ::unlink(tmp.c_str());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (fd.get() < 0) Fail("Cannot create", tmp, errno);
    try {
      WriteAll(fd.get(), data, tmp);
      if (::fsync(fd.get()) != 0) Fail("Cannot flush", tmp, errno);
      if (fd.Close() != 0) Fail("Cannot write", tmp, errno);
    } catch (...) {
      ::unlink(tmp.c_str());
      throw;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Fail("Cannot rename to", path, err);
  }
  std::string parent = target.parent_path().empty() ? "." : target.parent_path().string();
  Fd dfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

std::string FileMd5Hex(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) Fail("Cannot open", path, errno);
  Digest md5(DigestKind::Md5);
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot read", path, errno);
    if (n == 0) break;
    md5.Add(std::string_view(chunk, static_cast<size_t>(n)));
  }
  return HexUpper(md5.Finish());
}

}  // namespace tarvex
