#include "host/delivery_schedule.h"

#include <algorithm>

namespace tarvex {

Cadence CadenceFor(int packageLevel) {
  switch (packageLevel) {
    case 1: return {300, 2700};
    case 2: return {60, 7100};
    case 3: return {60, 3500};
    case 4: return {60, 60};
    default: return {0, 0};
  }
}

namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using TimePoint = DeliverySchedule::TimePoint;

// a / b rounded towards minus infinity (b > 0).
template <typename Duration>
std::int64_t FloorDiv(Duration a, Duration b) {
  const auto q = a.count() / b.count();
  return (a.count() % b.count() < 0) ? q - 1 : q;
}

// The last point anchor + k * step (k >= 0) that is not after `limit`; the
// anchor itself when `limit` comes before it.
TimePoint LastPointNotAfter(TimePoint anchor, seconds step, TimePoint limit) {
  const std::int64_t k = std::max<std::int64_t>(0, FloorDiv<TimePoint::duration>(limit - anchor, step));
  return anchor + k * step;
}

}  // namespace

DeliverySchedule::DeliverySchedule(Cadence cadence, TimePoint start) {
  compression_.interval = seconds(std::max(0, cadence.compressionS));
  upload_.interval = seconds(std::max(0, cadence.uploadS));
  const TimePoint firstMinuteEnd = std::chrono::floor<minutes>(start) + minutes(1);
  if (compression_.interval > seconds(0)) {
    compression_.next = LastPointNotAfter(firstMinuteEnd, minutes(1), start + compression_.interval);
    upload_.next = LastPointNotAfter(compression_.next, compression_.interval, start + upload_.interval);
  } else {
    upload_.next = start + upload_.interval;  // nothing to follow
  }
}

bool DeliverySchedule::Grid::DueAt(TimePoint now) {
  if (interval <= seconds(0)) return false;
  const bool due = now >= next;
  // Move along the grid to its first point after now: forward after a tick
  // (however late), back when the clock was set back past the previous point.
  if (due || now < next - interval) next += (FloorDiv<TimePoint::duration>(now - next, interval) + 1) * interval;
  return due;
}

DeliverySchedule::Due DeliverySchedule::At(TimePoint now) {
  Due due;
  due.compress = compression_.DueAt(now);
  due.upload = upload_.DueAt(now);
  return due;
}

}  // namespace tarvex
