// Raw file names and writing; the descriptor calls are the platform's
// (raw_file_io.h).
#include "capture/raw_file.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "raw_file_io.h"
#include "platform/file_helpers.h"

namespace tarvex {
namespace {

namespace io = raw_file_io;

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(path), ec));
}

std::string BaseName(int channel, const LocalTime& t) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.year, t.month, t.day);
  return "PBX" + std::to_string(channel) + "-" + date + std::to_string(t.MinuteOfDay());
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string MakeRawFileName(const std::string& rawDir, int channel, const LocalTime& when) {
  return rawDir + BaseName(channel, when) + ".log";
}

std::string UnusedRawFileName(const std::string& rawDir, const std::string& gzDir, int channel,
                              const LocalTime& when) {
  const std::string base = BaseName(channel, when);
  auto taken = [&](const std::string& name) { return Exists(rawDir + name) || Exists(gzDir + name); };
  std::string name = base + ".log";
  for (int k = 2; taken(name); ++k) name = base + "-" + std::to_string(k) + ".log";
  return rawDir + name;
}

RawFileWriter::~RawFileWriter() { Release(); }

void RawFileWriter::Release() {
  if (fd_ >= 0) io::CloseFile(fd_);
  fd_ = -1;
  path_.clear();
  written_ = 0;
}

bool RawFileWriter::StillThere() const {
  // The file must still be the one we write: a file removed or replaced
  // behind our back would swallow the appends.
  return io::StillNamed(path_, {ino_, dev_});
}

void RawFileWriter::Sync(const std::string& path, const std::string& buffer) {
  if (fd_ < 0 || path != path_ || buffer.size() < written_ || !StillThere()) {
    Release();
    int fd = -1;
    io::FileId id;
    if (int err = io::OpenTruncated(path, fd, id)) Fail("Cannot create", path, err);
    fd_ = fd;
    path_ = path;
    ino_ = id.ino;
    dev_ = id.dev;
  }
  while (written_ < buffer.size()) {
    size_t n = 0;
    if (int err = io::WriteSome(fd_, buffer.data() + written_, buffer.size() - written_, n)) {
      Release();  // the file's content is unknown now: next time, write it whole
      Fail("Cannot write", path, err);
    }
    written_ += n;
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
    if (fd_ >= 0) io::CloseFile(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

RawFileFlush::~RawFileFlush() {
  if (fd_ >= 0) io::CloseFile(fd_);
}

void RawFileFlush::Flush() {
  if (fd_ < 0) return;
  const int fd = std::exchange(fd_, -1);
  if (int err = io::SyncToDisk(fd)) {
    io::CloseFile(fd);
    Fail("Cannot flush", path_, err);
  }
  if (int err = io::CloseFile(fd)) Fail("Cannot write", path_, err);
}

}  // namespace tarvex
