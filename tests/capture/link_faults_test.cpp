// The service program with a telnet peer that floods option requests into
// a tiny receive buffer and never reads: the other channels lose no record
// and a stop ends the service at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "config/settings_store.h"
#include "tests/support/child_process.h"
#include "tests/support/negotiation_flood.h"
#include "tests/support/pty_pair.h"
#include "tests/support/telnet_peer.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

std::string RawOf(const std::string& app, int n) {
  std::string all;
  for (const auto& f : std::filesystem::directory_iterator(app + "Log/Raw"))
    if (f.path().filename().string().rfind("PBX" + std::to_string(n) + "-", 0) == 0)
      all += test::ReadFile(f.path().string());
  return all;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(CaptureFaults, PeerThatFloodsAndNeverReadsHoldsNoOtherChannelNorTheStop) {
  test::PrivateSettings store;
  test::TempDir app;
  const std::string appPath = app.path().string() + "/";
  test::PtyPair serial;
  test::NegotiationFlood flood;
  test::LoopbackTelnetPeer good;
  // Serial first, the flood next, the good telnet peer last: its opening
  // has to get past the flood.
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"DebugLog", "1"}, {"DebugOutPutType", "1"}, {"UpdateSite", ""}, {"Login", "1"},
           {"PackageLevel", "0"}, {"FirstSetting", "1"},
           {"PBXEnable1", "1"}, {"ConType1", "0"},
           {"PBXEnable2", "1"}, {"ConType2", "1"}, {"ConIP2", "127.0.0.1"},
           {"ConPort2", std::to_string(flood.Port())},
           {"PBXEnable3", "1"}, {"ConType3", "1"}, {"ConIP3", "127.0.0.1"},
           {"ConPort3", std::to_string(good.Port())}, {"ConUser3", "smdr"}, {"ConPassword3", "pw"}})
    WriteSetting(name, value);
  test::WriteFile(appPath + "comport1.ini", "[ComPort1]\r\nPort=" + serial.PortPath() + "\r\nBaudRate=9600\r\n");
  auto log = [&] { return test::ReadFile(appPath + "Log/App/Logs.log"); };

  test::ChildProcess service({test::BuiltProgram("tarvexcollectorservice")},
                             {{"TARVEX_SETTINGS", store.file()}, {"TARVEX_APP_DIR", app.path().string()}},
                             app.path().string());
  ASSERT_TRUE(good.WaitConnections(1, 15s)) << log();

  // Records on both channels through the good peer's login and beyond,
  // while the flooding channel asks on and on.
  const int records = 120;
  for (int i = 1; i <= records; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%04d 10:05 00:01:07 4711 0123456789\r\n", i);
    serial.Write(std::string("S") + line);
    ASSERT_TRUE(good.Send(std::string("T") + line));
    std::this_thread::sleep_for(80ms);
  }
  ASSERT_TRUE(WaitFor([&] { return Count(RawOf(appPath, 3), "\r\n") == records; }, 10s)) << log();
  ASSERT_TRUE(WaitFor([&] { return Count(RawOf(appPath, 1), "\r\n") == records; }, 10s)) << log();
  // Its requests go unanswered past the cap, so it owes nothing and stays.
  EXPECT_EQ(flood.Connections(), 1) << log();

  const auto stop = std::chrono::steady_clock::now();
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(10s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stop);
  EXPECT_LT(took, 10s);

  const std::string serialRaw = RawOf(appPath, 1), telnetRaw = RawOf(appPath, 3);
  for (int i = 1; i <= records; ++i) {
    char line[64];
    std::snprintf(line, sizeof line, "%04d 10:05 00:01:07 4711 0123456789\r\n", i);
    EXPECT_EQ(Count(serialRaw, std::string("S") + line), 1u) << line;
    EXPECT_EQ(Count(telnetRaw, std::string("T") + line), 1u) << line;
  }
  EXPECT_EQ(log().find("the peer does not read"), std::string::npos) << log();
  std::cout << "SIGTERM ended the service in " << took.count() << " ms" << std::endl;
}

}  // namespace
}  // namespace tarvex
