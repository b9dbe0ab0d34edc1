// Raw files: one per channel and minute of the local clock, named
// Log/Raw/PBX<n>-<yyyymmdd><minute of the day>.log, holding exactly the
// bytes the channel received in that minute.
#pragma once

#include <chrono>
#include <string>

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
// the same minute): then the first free "PBX<n>-<date><minute>-<k>.log",
// k = 2, 3, ...
std::string UnusedRawFileName(const std::string& rawDir, const std::string& gzDir, int channel,
                              const LocalTime& when);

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

// Keeps one raw file equal to a growing buffer at linear cost: each Sync
// appends only the bytes not yet in the file; the whole buffer is written
// again only for a new file or after a failed write.
class RawFileWriter {
 public:
  RawFileWriter() = default;
  ~RawFileWriter();
  RawFileWriter(const RawFileWriter&) = delete;
  RawFileWriter& operator=(const RawFileWriter&) = delete;

  // Makes the file `path` hold exactly `buffer` (created, even when empty).
  // `buffer` must have grown only by appending since the last Sync of the
  // same path. Throws FileError; the next Sync then writes it whole.
  void Sync(const std::string& path, const std::string& buffer);

  // Sync, then flush the file to disk and let it go: the minute is closed.
  // With nothing written and an empty buffer, no file is made.
  void Finish(const std::string& path, const std::string& buffer);

  // Sync, then let the file go and hand it over for its flush (which does
  // nothing when no file was made). Throws FileError from the Sync.
  RawFileFlush Close(const std::string& path, const std::string& buffer);

  // Lets the file go without writing (the buffer was dropped).
  void Release();

 private:
  bool StillThere() const;

  int fd_ = -1;
  std::string path_;
  size_t written_ = 0;
  unsigned long long ino_ = 0, dev_ = 0;  // identity of the open file, where the platform has one
};

}  // namespace tarvex
