/*
 * Implements LoopTimer and RunTimerHandler. SetEnabled and SetInterval change the state under
 * mutex_, bump generation_ and post Restart to the loop. Restart cancels the asio timer and arms a
 * wait one interval from now. Each wait carries the generation it was armed under, so Tick drops a
 * wait that a later change has outdated. Tick then runs the handler and re-arms from its previous
 * deadline.
 */
#include "host/loop_timer.h"

#include <iostream>

namespace tarvex {

void RunTimerHandler(EventSink& events, const std::string& timerName, const std::function<void()>& handler) {
  try {
    if (handler) handler();
  } catch (const std::exception& e) {
    events.Report(kProgramIdent, 1, e.what());
    std::cerr << kProgramIdent << ": " << timerName << ": " << e.what() << std::endl;
  } catch (...) {
    // Non-standard exceptions have no text, so the timer's name is all the report can carry.
    events.Report(kProgramIdent, 1, "Unknown error in " + timerName);
  }
}

LoopTimer::LoopTimer(asio::io_context& loop, std::string name, std::chrono::milliseconds interval,
                     EventSink& events)
    : loop_(loop), timer_(loop), name_(std::move(name)), events_(events), interval_(interval) {}

LoopTimer::~LoopTimer() = default;

void LoopTimer::SetHandler(std::function<void()> handler) { handler_ = std::move(handler); }

void LoopTimer::SetEnabled(bool enabled) {
  {
    std::lock_guard guard(mutex_);
    if (enabled_ == enabled) return;
    enabled_ = enabled;
    ++generation_;
  }
  // Only Restart on the loop touches timer_. The new generation already makes a pending wait stale
  // before Restart cancels it.
  asio::post(loop_, [this] { Restart(); });
}

bool LoopTimer::Enabled() const {
  std::lock_guard guard(mutex_);
  return enabled_;
}

void LoopTimer::SetInterval(std::chrono::milliseconds interval) {
  {
    std::lock_guard guard(mutex_);
    if (interval_ == interval) return;
    interval_ = interval;
    ++generation_;
  }
  asio::post(loop_, [this] { Restart(); });
}

std::chrono::milliseconds LoopTimer::Interval() const {
  std::lock_guard guard(mutex_);
  return interval_;
}

void LoopTimer::Restart() {
  std::lock_guard guard(mutex_);
  timer_.cancel();
  if (!enabled_ || interval_.count() <= 0) return;
  deadline_ = std::chrono::steady_clock::now() + interval_;
  Schedule(deadline_);
}

void LoopTimer::Schedule(std::chrono::steady_clock::time_point at) {
  // Called with mutex_ held.
  std::uint64_t generation = generation_;
  timer_.expires_at(at);
  timer_.async_wait([this, generation](const asio::error_code& ec) {
    // A cancelled wait completes with an error and is dropped here.
    if (!ec) Tick(generation);
  });
}

void LoopTimer::Tick(std::uint64_t generation) {
  {
    std::lock_guard guard(mutex_);
    if (generation != generation_ || !enabled_) return;
  }
  // Runs without the lock, so the handler can call SetEnabled or SetInterval, which take mutex_.
  RunTimerHandler(events_, name_, handler_);
  std::lock_guard guard(mutex_);
  // The handler may have switched the timer off or changed its interval;
  // that change has already re-armed it.
  if (generation != generation_ || !enabled_ || interval_.count() <= 0) return;
  auto now = std::chrono::steady_clock::now();
  deadline_ += interval_;
  // With a 1000 ms interval, a deadline of 10.0 s and a handler that ends at 11.5 s, 11.0 s has
  // passed, so the next tick is at 12.5 s.
  if (deadline_ <= now) deadline_ = now + interval_;  // late: no burst of ticks to catch up
  Schedule(deadline_);
}

}  // namespace tarvex
