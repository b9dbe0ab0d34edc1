// Raw file names and writing; the descriptor calls are the platform's
// (raw_file_io.h).
#include "capture/raw_file.h"

#include <cerrno>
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

// Builds the FileError text from the action, the path and the system's text for the errno value,
// then throws; it never returns, so each caller's error branch ends with it.
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

// symlink_status is used so a link of that name counts as taken even when it leads nowhere; when
// the check itself fails, the status has no known type and the name counts as free.
bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(PathFromUtf8(path), ec));
}

// The date is always eight digits and the minute of the day is not padded: channel 3 at 00:05
// gives "PBX3-<date>5", and at 10:00 gives "PBX3-<date>600".
std::string BaseName(int channel, const LocalTime& t) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.year, t.month, t.day);
  return "PBX" + std::to_string(channel) + "-" + date + std::to_string(t.MinuteOfDay());
}

}  // namespace

// tm counts years from 1900 and months from 0, hence +1900 and +1; the result of localtime_r is
// not checked, and on failure the fields stay zero.
LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string MakeRawFileName(const std::string& rawDir, int channel, const LocalTime& when) {
  return rawDir + BaseName(channel, when) + ".log";
}

// Tries the plain name, then "-2", "-3", ... until neither directory holds that file name and
// `inUse` does not claim the raw path; the first free name wins, with no upper limit on k.
std::string UnusedRawFileName(const std::string& rawDir, const std::string& gzDir, int channel,
                              const LocalTime& when, const std::function<bool(const std::string& path)>& inUse) {
  const std::string base = BaseName(channel, when);
  auto taken = [&](const std::string& name) {
    return Exists(rawDir + name) || Exists(gzDir + name) || (inUse && inUse(rawDir + name));
  };
  std::string name = base + ".log";
  for (int k = 2; taken(name); ++k) name = base + "-" + std::to_string(k) + ".log";
  return rawDir + name;
}

RawFileWriter::~RawFileWriter() { Release(); }

// Delegates to move assignment, whose Release on this empty writer does nothing.
RawFileWriter::RawFileWriter(RawFileWriter&& other) noexcept { *this = std::move(other); }

// The descriptor is taken with exchange, so the final other.Release() finds -1 and does not close
// the file that now belongs to this writer.
RawFileWriter& RawFileWriter::operator=(RawFileWriter&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    written_ = other.written_;
    base_ = other.base_;
    resync_ = other.resync_;
    ino_ = other.ino_;
    dev_ = other.dev_;
    other.Release();
  }
  return *this;
}

// Returns to the empty state; ino_ and dev_ are left alone because they are read only while a file
// is open.
void RawFileWriter::Release() {
  if (fd_ >= 0) io::CloseFile(fd_);
  fd_ = -1;
  path_.clear();
  written_ = base_ = 0;
  resync_ = false;
}

bool RawFileWriter::StillThere() const {
  // The file must still be the one we write: a file removed or replaced
  // behind our back would swallow the appends.
  return io::StillNamed(path_, {ino_, dev_});
}

// The order is: a new path drops the old writer's state; an open file whose name no longer leads
// to it is dropped; a missing file is created; a half-written write is cut back; then the bytes
// from written_ to the end of the tail are appended.
void RawFileWriter::Sync(const std::string& path, std::string_view tail, std::size_t tailStart) {
  if (path != path_) {
    Release();
    path_ = path;
  } else if (fd_ >= 0 && !StillThere()) {
    // What the lost file held is gone; the tail is all that can be written.
    io::CloseFile(fd_);
    fd_ = -1;
  }
  if (fd_ < 0) {
    // Nothing of ours is in a file we create: it starts with the tail.
    written_ = base_ = tailStart;
    resync_ = false;
    io::FileId id;
    if (int err = io::OpenTruncated(path, fd_, id)) {
      fd_ = -1;
      Fail("Cannot create", path, err);
    }
    ino_ = id.ino;
    dev_ = id.dev;
  }
  // The minute's bytes between written_ and tailStart are no longer in the caller's tail and
  // cannot be written, so nothing is appended.
  if (tailStart > written_) throw FileError("Cannot write " + path + ": bytes before the tail are missing");
  if (resync_) {
    // A failed write may have left bytes past written_ - base_; cutting back to that length makes
    // the file hold exactly the counted bytes again.
    if (int err = io::TruncateTo(fd_, written_ - base_)) Fail("Cannot write", path, err);
    resync_ = false;
  }
  const std::size_t end = tailStart + tail.size();
  while (written_ < end) {
    // Example: tailStart 4000 and written_ 4050 give from = 50, and the write goes to file offset
    // written_ - base_.
    const std::size_t from = written_ - tailStart;
    std::size_t n = 0;
    int err = io::WriteAt(fd_, written_ - base_, tail.data() + from, tail.size() - from, n);
    // A write that reports no error and no bytes would loop forever; treating it as a full disk
    // ends the loop and marks the file for a resync.
    if (!err && n == 0) err = ENOSPC;
    if (err) {
      // written_ keeps everything earlier rounds wrote, so the next Sync cuts back and resumes at
      // that offset.
      resync_ = true;
      Fail("Cannot write", path, err);
    }
    written_ += n;
  }
}

void RawFileWriter::Finish(const std::string& path, std::string_view tail, std::size_t tailStart) {
  Close(path, tail, tailStart).Flush();
}

// An empty minute with no open file for this path makes no file; otherwise Sync runs even with an
// empty tail, so the file exists. fd_ is cleared before Release so the descriptor, now owned by
// the RawFileFlush, is not closed.
RawFileFlush RawFileWriter::Close(const std::string& path, std::string_view tail, std::size_t tailStart) {
  if (tailStart + tail.size() == 0 && !(fd_ >= 0 && path == path_)) {
    Release();
    return {};
  }
  Sync(path, tail, tailStart);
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

// fd_ is cleared first, so a failing flush closes the file once here and never again in the
// destructor; a close error after a good flush is reported as a write failure.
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
