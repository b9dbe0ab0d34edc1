// An event sink that keeps what is reported, so tests can read the activity
// log as the event log would show it.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/activity_log.h"

namespace tarvex::test {

struct ReportedEvent {
  std::string ident;
  int level;
  std::string message;
};

class RecordingEventSink : public EventSink {
 public:
  void Report(std::string_view ident, int level, std::string_view message) override {
    std::lock_guard guard(mutex_);
    events_.push_back({std::string(ident), level, std::string(message)});
  }
  std::vector<ReportedEvent> Events() const {
    std::lock_guard guard(mutex_);
    return events_;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.message);
    return out;
  }
  void Clear() {
    std::lock_guard guard(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<ReportedEvent> events_;
};

// A log with the activity log switched on and going to a recording sink.
struct RecordedLog {
  RecordingEventSink sink;
  ActivityLog log{LogSwitches{true, LogOutput::EventLog}, "/nonexistent/Logs.log", sink};
};

}  // namespace tarvex::test
