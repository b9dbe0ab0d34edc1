#include "capture/raw_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "shared/file_helpers.h"

namespace tarvex {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

RawFileWriter::~RawFileWriter() { Release(); }

void RawFileWriter::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  path_.clear();
  written_ = 0;
}

bool RawFileWriter::StillThere() const {
  // The file must still be the one we write: a file removed or replaced
  // behind our back would swallow the appends.
  struct stat byName {};
  return ::stat(path_.c_str(), &byName) == 0 && byName.st_ino == ino_ && byName.st_dev == dev_;
}

void RawFileWriter::Sync(const std::string& path, const std::string& buffer) {
  if (fd_ < 0 || path != path_ || buffer.size() < written_ || !StillThere()) {
    Release();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("Cannot create", path, errno);
    struct stat st {};
    ::fstat(fd, &st);
    fd_ = fd;
    path_ = path;
    ino_ = st.st_ino;
    dev_ = st.st_dev;
  }
  while (written_ < buffer.size()) {
    ssize_t n = ::write(fd_, buffer.data() + written_, buffer.size() - written_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      Release();  // the file's content is unknown now: next time, write it whole
      Fail("Cannot write", path, err);
    }
    written_ += static_cast<size_t>(n);
  }
}

void RawFileWriter::Finish(const std::string& path, const std::string& buffer) { Close(path, buffer).Flush(); }

RawFileFlush RawFileWriter::Close(const std::string& path, const std::string& buffer) {
  if (buffer.empty() && !(fd_ >= 0 && path == path_)) {
    Release();
    return {};
  }
  Sync(path, buffer);
  RawFileFlush flush(fd_, path);
  fd_ = -1;
  Release();
  return flush;
}

RawFileFlush::RawFileFlush(RawFileFlush&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

RawFileFlush& RawFileFlush::operator=(RawFileFlush&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RawFileFlush::~RawFileFlush() {
  if (fd_ >= 0) ::close(fd_);
}

void RawFileFlush::Flush() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    Fail("Cannot flush", path_, err);
  }
  if (::close(fd) != 0) Fail("Cannot write", path_, errno);
}

}  // namespace tarvex
