// A service timer as the modules see it: handlers may arm and disarm their
// own or other timers. An interval of 0 never ticks.
#pragma once

#include <chrono>

namespace tarvex {

class ServiceTimer {
 public:
  virtual ~ServiceTimer() = default;
  virtual void SetEnabled(bool enabled) = 0;
  virtual bool Enabled() const = 0;
  virtual void SetInterval(std::chrono::milliseconds interval) = 0;
  virtual std::chrono::milliseconds Interval() const = 0;
};

}  // namespace tarvex
