// Where the compression and upload ticks fall, driven as the host drives
// the schedule: one reading of an injected wall clock per data-log tick.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "host/delivery_schedule.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using TimePoint = DeliverySchedule::TimePoint;

struct Ticks {
  std::vector<TimePoint> closes;  // data-log ticks whose reading is in a new minute
  std::vector<TimePoint> compressions;
  std::vector<TimePoint> compressionsByLoop;  // the same, in the loop's own time (no clock jumps)
  std::vector<TimePoint> uploads;
  int uploadsWithoutCompression = 0;  // upload ticks not preceded by a compression in the same second
};

// Data-log ticks every second from `start` (readings taken before each tick)
// for `length`; the wall clock is set by `jumpBy` at the tick due at `jumpAt`.
Ticks Drive(int tier, TimePoint start, std::chrono::seconds length, TimePoint jumpAt = {},
          std::chrono::seconds jumpBy = std::chrono::seconds(0)) {
  Ticks run;
  DeliverySchedule schedule(CadenceFor(tier), start);
  std::chrono::system_clock::duration shift{0};
  auto lastMinute = std::chrono::floor<std::chrono::minutes>(start);
  for (auto t = start + 1s; t <= start + length; t += 1s) {
    if (jumpAt != TimePoint{} && t == jumpAt) shift = jumpBy;
    const TimePoint now = t + shift;
    const auto minute = std::chrono::floor<std::chrono::minutes>(now);
    if (minute != lastMinute) run.closes.push_back(now);
    lastMinute = minute;
    const auto due = schedule.At(now);
    if (due.compress) {
      run.compressions.push_back(now);
      run.compressionsByLoop.push_back(t);
    }
    if (due.upload) {
      run.uploads.push_back(now);
      if (!due.compress) ++run.uploadsWithoutCompression;
    }
  }
  return run;
}

std::vector<std::chrono::seconds> Gaps(const std::vector<TimePoint>& ticks) {
  std::vector<std::chrono::seconds> gaps;
  for (size_t i = 1; i < ticks.size(); ++i)
    gaps.push_back(std::chrono::duration_cast<std::chrono::seconds>(ticks[i] - ticks[i - 1]));
  return gaps;
}

bool Contains(const std::vector<TimePoint>& ticks, TimePoint t) {
  return std::find(ticks.begin(), ticks.end(), t) != ticks.end();
}

// Each tier keeps its intervals over five hours; every compression tick
// comes with the data-log tick that closes a minute; the first ticks come
// no later than one interval after the start and less than one compression
// interval earlier; an upload due with a compression comes with it (at
// tiers 1 and 4 every upload does).
TEST(DeliverySchedule, EveryTierKeepsItsIntervalsInMinutePhase) {
  struct Row {
    int tier;
    std::chrono::seconds gz, up;
    bool uploadsRideOnCompression;
  };
  const TimePoint start = test::LocalAt(2031, 5, 6, 10, 20, 17) + 370ms;
  for (const Row& r : {Row{1, 300s, 2700s, true}, Row{2, 60s, 7100s, false}, Row{3, 60s, 3500s, false},
                       Row{4, 60s, 60s, true}}) {
    SCOPED_TRACE("tier " + std::to_string(r.tier));
    const Ticks run = Drive(r.tier, start, 5h);
    ASSERT_GE(run.compressions.size(), 2u);
    ASSERT_GE(run.uploads.size(), r.tier == 2 ? 2u : 4u);
    for (auto gap : Gaps(run.compressions)) EXPECT_EQ(gap, r.gz);
    for (auto gap : Gaps(run.uploads)) EXPECT_EQ(gap, r.up);
    for (TimePoint t : run.compressions) EXPECT_TRUE(Contains(run.closes, t));
    EXPECT_LE(run.compressions.front(), start + r.gz + 1s);  // + 1 s: ticks come once a second
    EXPECT_GT(run.compressions.front(), start + r.gz - 60s);
    EXPECT_LE(run.uploads.front(), start + r.up + 1s);
    EXPECT_GT(run.uploads.front(), start + r.up - r.gz);
    EXPECT_TRUE(Contains(run.compressions, run.uploads.front()));
    if (r.uploadsRideOnCompression) {
      EXPECT_EQ(run.uploadsWithoutCompression, 0);
    }
  }
  // An upload interval that is not a whole number of minutes still meets
  // the compression every third upload: 3 x 3500 s is 175 minutes.
  const Ticks tier3 = Drive(3, start, 10h);
  for (size_t i = 0; i < tier3.uploads.size(); i += 3) EXPECT_TRUE(Contains(tier3.compressions, tier3.uploads[i])) << i;

  for (int tier : {0, 5}) {
    const Ticks run = Drive(tier, start, 3h);
    EXPECT_TRUE(run.compressions.empty());
    EXPECT_TRUE(run.uploads.empty());
  }
}

// A clock set forward or back keeps the ticks coming every minute on its
// minute boundaries: a late tick is not made up for, and one an hour away
// after the clock went back comes within a minute instead.
TEST(DeliverySchedule, ClockSetForwardOrBackKeepsTicking) {
  const TimePoint start = test::LocalAt(2031, 5, 6, 10, 20, 17) + 370ms;
  for (std::chrono::seconds by : {3600s, -3600s, -30s}) {
    SCOPED_TRACE(by.count());
    const Ticks run = Drive(4, start, 2h, start + 30min, by);
    EXPECT_GE(run.compressions.size(), 118u);
    for (TimePoint t : run.compressions) EXPECT_TRUE(Contains(run.closes, t));
    EXPECT_EQ(run.uploads, run.compressions);
    for (auto gap : Gaps(run.compressionsByLoop)) EXPECT_LE(gap, 90s);
  }
}

}  // namespace
}  // namespace tarvex
