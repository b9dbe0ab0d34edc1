// A service timer that ticks on an event loop, as a window timer does on a
// message loop: interval in milliseconds, 0 never ticks, one handler run at
// a time, a late tick is not made up for. An error that escapes the handler
// is reported to the event sink and the loop goes on.
#pragma once

#include <asio.hpp>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>

#include "core/activity_log.h"
#include "core/service_timer.h"

namespace tarvex {

// Runs one timer handler (if any); an error that escapes it is reported to
// `events` under kProgramIdent, so the loop running it goes on.
void RunTimerHandler(EventSink& events, const std::string& timerName, const std::function<void()>& handler);

class LoopTimer : public ServiceTimer {
 public:
  LoopTimer(asio::io_context& loop, std::string name, std::chrono::milliseconds interval,
            EventSink& events);
  ~LoopTimer() override;

  void SetHandler(std::function<void()> handler);

  // Thread-safe: may be called from any thread, including from a handler.
  void SetEnabled(bool enabled) override;
  bool Enabled() const override;
  void SetInterval(std::chrono::milliseconds interval) override;
  std::chrono::milliseconds Interval() const override;

  const std::string& Name() const { return name_; }

 private:
  void Restart();  // on the loop
  void Schedule(std::chrono::steady_clock::time_point at);
  void Tick(std::uint64_t generation);

  asio::io_context& loop_;
  asio::steady_timer timer_;
  std::string name_;
  EventSink& events_;
  std::function<void()> handler_;
  mutable std::mutex mutex_;
  std::chrono::milliseconds interval_;
  bool enabled_ = false;
  // Bumped by every change so that a wait armed before it is ignored.
  std::uint64_t generation_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

}  // namespace tarvex
