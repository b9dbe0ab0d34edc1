/*
 * Writes activity messages either to the event sink or as time-stamped CRLF lines appended to a
 * log file. When an append leaves the file at or above rotateAt bytes, the file set is rotated.
 * Appends and rotation are serialised by fileLock_.
 */
#include "core/activity_log.h"

#include "log_platform.h"

namespace tarvex {

ActivityLog::ActivityLog(LogSwitches switches, std::string logFile, EventSink& events, Clock clock,
                         std::int64_t rotateAt)
    : switches_(switches), logFile_(std::move(logFile)), events_(events), clock_(std::move(clock)),
      rotateAt_(rotateAt) {}

void ActivityLog::WriteLog(std::string_view message, int level) {
  if (!switches_.enabled) return;
  if (switches_.output == LogOutput::EventLog) {
    // Only the three levels have an event type; others are not reported.
    if (level >= 0 && level <= 2) events_.Report(kActivityLogIdent, level, message);
    return;
  }
  std::string line = FormatLogStamp(clock_()) + " ";
  line.append(message);
  line += "\r\n";
  std::lock_guard guard(fileLock_);
  // A failed append returns -1, so it never triggers rotation while rotateAt_ is zero or more.
  if (AppendLogLine(logFile_, line) >= rotateAt_) RotateLogFiles(logFile_, kActivityLogKept);
}

}  // namespace tarvex
