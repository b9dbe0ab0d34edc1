// One real minute boundary with the real clock: the data-log tick, called
// every second as the main thread does, closes the minute while a PBX keeps
// sending. Takes up to a minute and a half.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "capture/raw_file.h"
#include "tests/capture/capture_rig.h"
#include "tests/support/pty_pair.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

TEST(CaptureRealClock, MinuteBoundaryWhileDataArrives) {
  test::PtyPair pty;
  test::CaptureRig rig;
  rig.SerialChannel(1, pty.PortPath());
  // Start clear of the end of a minute, so that the first file gets data.
  while (ToLocalTime(std::chrono::system_clock::now()).second > 50) std::this_thread::sleep_for(500ms);
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string first = rig.RawFileName(1);
  const LocalTime started = ToLocalTime(std::chrono::system_clock::now());

  std::atomic<bool> stop{false};
  std::thread mainThread([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      next += 1000ms;
      std::this_thread::sleep_until(next);
      rig.capture->DataLogTimerTimer();
    }
  });

  // A record every 100 ms until the file has changed and a few more came.
  std::string sent;
  int afterChange = 0;
  for (int i = 0; afterChange < 10 && i < 1000; ++i) {
    std::string record = "REC " + std::to_string(i) + "\r\n";
    pty.Write(record);
    sent += record;
    std::this_thread::sleep_for(100ms);
    if (rig.RawFileName(1) != first) ++afterChange;
  }
  ASSERT_TRUE(test::WaitFor([&] { return rig.Buffer(1).size() + test::ReadFile(first).size() == sent.size(); },
                            5000ms));
  stop = true;
  mainThread.join();

  const std::string second = rig.RawFileName(1);
  ASSERT_NE(second, first);
  LocalTime next = started;
  next.minute += 1;
  if (next.minute == 60) {
    next.minute = 0;
    next.hour = (next.hour + 1) % 24;
  }
  if (next.hour != 0 || next.minute != 0) {  // the name of a new day is checked with the fake clock
    EXPECT_EQ(second, MakeRawFileName(rig.config.rawDir, 1, next));
  }

  // Nothing lost, nothing doubled: the closed minute, then the open one.
  std::string closed = test::ReadFile(first);
  std::string open = test::ReadFile(second);
  EXPECT_FALSE(closed.empty());
  EXPECT_FALSE(open.empty());
  EXPECT_EQ(closed + open, sent);
  EXPECT_EQ(open, rig.Buffer(1));
}

}  // namespace
}  // namespace tarvex
