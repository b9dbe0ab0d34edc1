// When the compression and upload ticks fall. Each keeps its service tier's
// interval; what is chosen here is only their phase, so that a finished
// minute file never waits for nothing:
//   - compression ticks fall on minute boundaries, so each one runs right
//     after the data-log tick that closes a minute;
//   - upload ticks are laid on the compression ticks where the intervals
//     allow it, so an upload due in the same second runs right after the
//     compression tick has written its files.
// The first compression tick is the last minute boundary no later than one
// compression interval after the start; the first upload tick is the last
// compression tick no later than one upload interval after the start. So no
// tick comes later than a timer counted from the start would bring it, and
// none more than one compression interval earlier.
//
// Wall-clock time throughout, since minutes close by the wall clock. Zone
// offsets are whole minutes, so the minute boundaries of UTC are those of
// local time.
#pragma once

#include <chrono>

namespace tarvex {

// Compression and upload interval in seconds for a service tier (0: never).
struct Cadence {
  int compressionS;
  int uploadS;
};
Cadence CadenceFor(int packageLevel);

class DeliverySchedule {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  struct Due {
    bool compress = false;
    bool upload = false;
  };

  // start: the wall-clock time at which the timers are armed.
  DeliverySchedule(Cadence cadence, TimePoint start);

  // Asked at every data-log tick, with the clock read before that tick
  // closes its minute: a minute boundary this reading has passed is one the
  // data-log tick has closed by the time it returns. Say what falls due;
  // when both do, the compression goes first.
  //
  // A tick that comes late is not made up for: after a tick, or after the
  // clock was set back by more than an interval, the next one is the first
  // point of its grid after `now`.
  Due At(TimePoint now);

 private:
  struct Grid {
    std::chrono::seconds interval{0};  // 0: never due
    TimePoint next;
    bool DueAt(TimePoint now);
  };

  Grid compression_;
  Grid upload_;
};

}  // namespace tarvex
