// The raw files on a real disk that fills up: a small tmpfs of the test's
// own (mounting needs root; without it the test skips). A PBX prints on
// while the disk is full, a minute ends meanwhile, the disk is freed: every
// record is in the raw files once, in order.
#include <sys/mount.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "platform/file_helpers.h"
#include "tests/capture/capture_rig.h"
#include "tests/support/telnet_peer.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::LocalAt;
using test::ReadFile;
using test::WaitFor;

// A tmpfs of `size` mounted over `dir` while the object lives.
class SmallDisk {
 public:
  SmallDisk(const std::string& dir, const std::string& size) : dir_(dir) {
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0750").c_str()) == 0;
    error_ = errno;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool Mounted() const { return mounted_; }
  std::string Error() const { return std::strerror(error_); }

  // Writes a file that takes every block left.
  void Fill() {
    std::ofstream filler(dir_ + "filler", std::ios::binary);
    const std::string block(4096, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  void Free() { std::filesystem::remove(dir_ + "filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

std::string Records(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) {
    char line[128];
    std::snprintf(line, sizeof line, "%06d 01/05 10:05 00:01:07 4711 0123456789 T001 incoming trunk call\r\n", i);
    s += line;
  }
  return s;
}

TEST(CaptureDiskFull, EveryRecordOnceInOrderAfterTheDiskFilledAndWasFreed) {
  test::LoopbackTelnetPeer peer;
  test::CaptureRig rig(true);
  rig.SetNow(LocalAt(2024, 1, 5, 10, 5, 10));
  rig.config.rawBacklogLimit = 96 * 1024;
  SmallDisk disk(rig.config.rawDir, "256k");
  if (!disk.Mounted()) GTEST_SKIP() << "needs root: cannot mount a tmpfs (" << disk.Error() << ")";
  rig.TelnetChannel(1, peer.Port(), "", "");
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string first = rig.config.rawDir + "PBX1-20240105605.log";
  const std::string second = rig.config.rawDir + "PBX1-20240105606.log";
  auto onDisk = [&] {
    std::string all;
    for (const auto& f : {first, second})
      if (FileSizeOf(f) >= 0) all += ReadFile(f);
    return all;
  };

  const std::string before = Records(0, 200);
  ASSERT_TRUE(peer.Send(before));
  ASSERT_TRUE(WaitFor([&] { return onDisk() == before; }, 5000ms));

  // Full: the last block of the raw file may still take a few bytes, then
  // nothing does. More arrives than the backlog holds: reading pauses.
  disk.Fill();
  const std::string during = Records(200, 2000);
  std::thread sender([&] { peer.Send(during); });
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& l : rig.Lines())
          if (l.find("reading paused (1)") != std::string::npos) return true;
        return false;
      },
      5000ms))
      << testing::PrintToString(rig.Lines());
  // The minute ends while the disk is full; it closes all the same.
  rig.SetNow(LocalAt(2024, 1, 5, 10, 6, 0));
  rig.capture->DataLogTimerTimer();
  EXPECT_EQ(rig.RawFileName(1), second);
  EXPECT_TRUE(rig.capture->IsCurrentRawFile(first));

  disk.Free();
  rig.SetNow(LocalAt(2024, 1, 5, 10, 6, 1));
  EXPECT_TRUE(WaitFor(
      [&] {
        rig.capture->DataLogTimerTimer();
        return onDisk().size() >= before.size() + during.size();
      },
      20000ms));
  sender.join();
  const std::string after = Records(2000, 2100);
  ASSERT_TRUE(peer.Send(after));
  ASSERT_TRUE(WaitFor([&] { return onDisk().size() >= before.size() + during.size() + after.size(); }, 5000ms));
  rig.SetNow(LocalAt(2024, 1, 5, 10, 7, 0));
  rig.capture->DataLogTimerTimer();

  EXPECT_TRUE(onDisk() == before + during + after) << "records lost, repeated or out of order";
  EXPECT_FALSE(rig.capture->IsCurrentRawFile(first));
  std::vector<std::string> raw;
  ListFiles(rig.config.rawDir, raw);
  EXPECT_THAT(raw, testing::UnorderedElementsAre("PBX1-20240105605.log", "PBX1-20240105606.log"));
  const auto lines = rig.Lines();
  EXPECT_THAT(lines, testing::Contains(testing::HasSubstr("No space left on device (1)")));
  EXPECT_THAT(lines, testing::Contains("Reading Resumed (1)"));
  EXPECT_THAT(lines, testing::Contains(testing::StartsWith("Raw File Write Restored ")));
}

}  // namespace
}  // namespace tarvex
