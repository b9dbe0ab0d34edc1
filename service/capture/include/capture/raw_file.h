// Raw files: one per channel and minute of the local clock, named
// Log/Raw/PBX<n>-<yyyymmdd><minute of the day>.log, holding exactly the
// bytes the channel received in that minute.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tarvex {

// The local-clock fields of one clock reading.
struct LocalTime {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0;

  int MinuteOfDay() const { return hour * 60 + minute; }
  // Distinct for every minute of every day.
  long long MinuteKey() const { return ((year * 100LL + month) * 100LL + day) * 1440LL + MinuteOfDay(); }
};

LocalTime ToLocalTime(std::chrono::system_clock::time_point when);

// rawDir (ending in '/') + "PBX" n "-" yyyymmdd minute-of-day ".log".
std::string MakeRawFileName(const std::string& rawDir, int channel, const LocalTime& when);

// MakeRawFileName, unless a raw file in rawDir or a compressed file in gzDir
// already has that name (the clock was set back, the service restarted in
// the same minute), or `inUse` says the path is still being written: then
// the first free "PBX<n>-<date><minute>-<k>.log", k = 2, 3, ...
std::string UnusedRawFileName(const std::string& rawDir, const std::string& gzDir, int channel,
                              const LocalTime& when,
                              const std::function<bool(const std::string& path)>& inUse = {});

// A closed minute's file whose bytes are all written and that waits for its
// flush to disk, which may take long on a busy disk: the data-log tick does
// it outside the channel's lock so the receive path never waits for it.
class RawFileFlush {
 public:
  RawFileFlush() = default;
  RawFileFlush(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  RawFileFlush(RawFileFlush&& other) noexcept;
  RawFileFlush& operator=(RawFileFlush&& other) noexcept;
  ~RawFileFlush();  // lets the file go unflushed when Flush was not called

  // Flushes the file to disk and closes it. Throws FileError.
  void Flush();

 private:
  int fd_ = -1;
  std::string path_;
};

// Writes one minute's raw file by appending at the offset written so far.
// The caller keeps the minute's bytes that are not yet on disk (a tail of
// the minute, starting at a known offset); each Sync appends what the file
// lacks. A write that fails (disk full) is taken up at the next Sync
// exactly where it stopped, anything it left half-written cut back first:
// the file is never written whole again.
class RawFileWriter {
 public:
  RawFileWriter() = default;
  ~RawFileWriter();
  RawFileWriter(RawFileWriter&& other) noexcept;
  RawFileWriter& operator=(RawFileWriter&& other) noexcept;

  // Makes the file `path` hold the minute's bytes up to the end of `tail`,
  // which holds the minute's bytes from offset `tailStart` on; the bytes
  // before it must be on disk already (tailStart <= Written()). Creates the
  // file, even empty. Throws FileError; what was written stays counted.
  void Sync(const std::string& path, std::string_view tail, std::size_t tailStart);

  // The minute's bytes on disk in the current file (its first byte is
  // offset 0 of the minute, unless the file was removed behind our back
  // and started again from the tail).
  std::size_t Written() const { return written_; }

  // Sync, then let the file go and hand it over for its flush (which does
  // nothing when no file was made: an empty minute makes none). Throws
  // FileError from the Sync; the writer then still holds the file.
  RawFileFlush Close(const std::string& path, std::string_view tail, std::size_t tailStart);

  // Close, then flush the file to disk.
  void Finish(const std::string& path, std::string_view tail, std::size_t tailStart);

  // Lets the file go without writing.
  void Release();

 private:
  bool StillThere() const;

  int fd_ = -1;
  std::string path_;
  std::size_t written_ = 0;  // minute offset up to which the file holds the bytes
  std::size_t base_ = 0;     // minute offset of the file's first byte
  bool resync_ = false;      // a write failed: cut the file back to written_ first
  unsigned long long ino_ = 0, dev_ = 0;  // identity of the open file, where the platform has one
};

}  // namespace tarvex
