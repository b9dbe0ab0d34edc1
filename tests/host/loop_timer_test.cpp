/*
 * Tests LoopTimer on a live io_context: it ticks only while enabled and given a non-zero interval,
 * an exception escaping its handler is reported to the event sink while ticking goes on, and a
 * handler may disable its own timer. RunningLoop keeps the context running on its own thread for
 * the length of each test.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/loop_timer.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Runs an io_context on a thread of its own for the life of the object.
struct RunningLoop {
  asio::io_context loop;
  // The work guard keeps run() from returning while no timer is pending.
  asio::executor_work_guard<asio::io_context::executor_type> work{loop.get_executor()};
  std::thread thread{[this] { loop.run(); }};
  ~RunningLoop() {
    // stop() must come before join, since the work guard would otherwise keep run() going forever.
    loop.stop();
    thread.join();
  }
};

TEST(LoopTimer, TicksOnlyWhenEnabledWithAnInterval) {
  test::RecordingEventSink sink;
  std::atomic<int> ticks{0};
  RunningLoop running;
  LoopTimer timer(running.loop, "T", 0ms, sink);
  timer.SetHandler([&] { ++ticks; });
  // Enabled with a zero interval produces no ticks; setting an interval later starts them without
  // re-enabling.
  timer.SetEnabled(true);  // interval 0: never ticks
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(ticks, 0);
  timer.SetInterval(20ms);
  EXPECT_TRUE(test::WaitFor([&] { return ticks >= 3; }, 2000ms));
  timer.SetEnabled(false);
  // The pause lets a tick already under way land before the count is sampled.
  std::this_thread::sleep_for(50ms);
  int stopped = ticks;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks, stopped);
}

TEST(LoopTimer, EscapedErrorIsReportedAndTheLoopGoesOn) {
  test::RecordingEventSink sink;
  std::atomic<int> ticks{0};
  RunningLoop running;
  LoopTimer timer(running.loop, "GzTimer", 20ms, sink);
  timer.SetHandler([&] {
    if (++ticks == 1) throw std::runtime_error("Cannot open /x: No such file or directory");
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(test::WaitFor([&] { return ticks >= 3; }, 2000ms));
  timer.SetEnabled(false);
  auto events = sink.Events();
  // Exactly one event: only the first tick threw, and later ticks ran normally.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].ident, "tarvexcollectorservice");
  EXPECT_EQ(events[0].level, 1);
  EXPECT_EQ(events[0].message, "Cannot open /x: No such file or directory");
}

TEST(LoopTimer, HandlerCanSwitchItselfOff) {
  test::RecordingEventSink sink;
  std::atomic<int> ticks{0};
  RunningLoop running;
  LoopTimer timer(running.loop, "DownloadUpdateTimer", 10ms, sink);
  timer.SetHandler([&] {
    ++ticks;
    // Disabling from inside the handler stops any further ticks.
    timer.SetEnabled(false);
  });
  timer.SetEnabled(true);
  EXPECT_TRUE(test::WaitFor([&] { return ticks == 1; }, 2000ms));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ticks, 1);
  EXPECT_FALSE(timer.Enabled());
}

}  // namespace
}  // namespace tarvex
