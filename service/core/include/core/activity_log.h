// The service's activity log: WriteLog(message, level) with level 0
// information, 1 error, 2 warning. Off unless switched on; when on, lines go
// either to the system event log or to Log/App/Logs.log beside the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tarvex {

// Where events go: syslog on Linux, the event log on Windows. Tests give a
// sink that records.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // `ident` names the reporting source ("tarvex" for the activity log,
  // "tarvexcollectorservice" for errors that escape a handler).
  virtual void Report(std::string_view ident, int level, std::string_view message) = 0;
};

// syslog: level 0 info, 1 err, 2 warning; other levels are not reported.
// Safe to call from any thread.
class SyslogEventSink : public EventSink {
 public:
  void Report(std::string_view ident, int level, std::string_view message) override;
};

// The Windows event log, Application log: level 0 information (event ID 2),
// 1 error (ID 4), 2 warning (ID 3); other levels are not reported. Events of
// the activity log's source carry those IDs; those of the program's own
// source (errors that escape a handler) carry ID 0 and name the program
// file. Each event holds the message as its one insertion string. Safe to
// call from any thread.
class EventLogEventSink : public EventSink {
 public:
  EventLogEventSink();
  ~EventLogEventSink() override;
  EventLogEventSink(const EventLogEventSink&) = delete;
  EventLogEventSink& operator=(const EventLogEventSink&) = delete;
  void Report(std::string_view ident, int level, std::string_view message) override;

 private:
  struct Sources;
  std::unique_ptr<Sources> sources_;
};

enum class LogOutput { EventLog, File };

struct LogSwitches {
  bool enabled = false;                   // DebugLog == 1
  LogOutput output = LogOutput::EventLog;  // DebugOutPutType == 1 selects File
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr std::string_view kActivityLogIdent = "tarvex";
// Ident under which the service reports errors that escape a handler.
inline constexpr std::string_view kProgramIdent = "tarvexcollectorservice";

// The file output rotates: once Logs.log has reached kActivityLogRotateAt
// bytes it becomes Logs.log.1 (.1 becomes .2, and so on; the oldest of
// kActivityLogKept goes), and the next line starts a new Logs.log.
inline constexpr std::int64_t kActivityLogRotateAt = 10 << 20;
inline constexpr int kActivityLogKept = 3;

class ActivityLog {
 public:
  // `logFile` is the full path of Logs.log; `clock` stamps file lines;
  // `rotateAt` is the size at which the file rotates.
  ActivityLog(LogSwitches switches, std::string logFile, EventSink& events,
              Clock clock = std::chrono::system_clock::now, std::int64_t rotateAt = kActivityLogRotateAt);

  // Never fails: a line that cannot be written is lost, the next one tries
  // again. Safe to call from any thread; lines never interleave.
  void WriteLog(std::string_view message, int level);

  const LogSwitches& Switches() const { return switches_; }

 private:
  LogSwitches switches_;
  std::string logFile_;
  EventSink& events_;
  Clock clock_;
  std::int64_t rotateAt_;
  std::mutex fileLock_;
};

// "<short date> <long time>" in the process's time locale, or the date alone
// in the first second of a day.
std::string FormatLogStamp(std::chrono::system_clock::time_point when);

}  // namespace tarvex
