// A timer as the service's handlers see it, without a loop: the test fires
// it by calling the handler itself.
#pragma once

#include <chrono>

#include "core/service_timer.h"

namespace tarvex::test {

class ValueTimer : public ServiceTimer {
 public:
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  bool Enabled() const override { return enabled_; }
  void SetInterval(std::chrono::milliseconds interval) override { interval_ = interval; }
  std::chrono::milliseconds Interval() const override { return interval_; }

 private:
  bool enabled_ = false;
  std::chrono::milliseconds interval_{0};
};

}  // namespace tarvex::test
