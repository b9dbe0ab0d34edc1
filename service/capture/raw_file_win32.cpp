// Raw file writing on Windows through the C runtime's descriptors, always
// in binary mode: the bytes from the PBX are written unchanged.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "capture/raw_file.h"
#include "shared/file_helpers.h"
#include "shared/win32_text.h"

namespace tarvex {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

}  // namespace

RawFileWriter::~RawFileWriter() { Release(); }

void RawFileWriter::Release() {
  if (fd_ >= 0) ::_close(fd_);
  fd_ = -1;
  path_.clear();
  written_ = 0;
}

// The C runtime opens files without FILE_SHARE_DELETE, so while we hold the
// file nobody can remove or replace it: it is always still the one we write.
bool RawFileWriter::StillThere() const { return true; }

void RawFileWriter::Sync(const std::string& path, const std::string& buffer) {
  if (fd_ < 0 || path != path_ || buffer.size() < written_ || !StillThere()) {
    Release();
    int fd = -1;
    const errno_t err = ::_wsopen_s(&fd, win32::Widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY |
                                    _O_NOINHERIT, _SH_DENYNO, _S_IREAD | _S_IWRITE);
    if (err != 0 || fd < 0) Fail("Cannot create", path, err);
    fd_ = fd;
    path_ = path;
  }
  while (written_ < buffer.size()) {
    const unsigned chunk = static_cast<unsigned>(std::min<size_t>(buffer.size() - written_, 1u << 20));
    const int n = ::_write(fd_, buffer.data() + written_, chunk);
    if (n < 0) {
      const int err = errno;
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
    if (fd_ >= 0) ::_close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RawFileFlush::~RawFileFlush() {
  if (fd_ >= 0) ::_close(fd_);
}

void RawFileFlush::Flush() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (::_commit(fd) != 0) {
    const int err = errno;
    ::_close(fd);
    Fail("Cannot flush", path_, err);
  }
  if (::_close(fd) != 0) Fail("Cannot write", path_, errno);
}

}  // namespace tarvex
