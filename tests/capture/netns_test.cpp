// Telnet links across real network faults, made in network namespaces of
// the tests' own (root): a PBX behind a cable that goes dead while the PBX
// restarts, and a PBX address that drops connection requests.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "config/settings_store.h"
#include "tests/capture/capture_rig.h"
#include "tests/support/child_process.h"
#include "tests/support/network_namespace.h"
#include "tests/support/pty_pair.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using Ms = std::chrono::milliseconds;
using test::WaitFor;

constexpr const char* kIp = "/usr/sbin/ip";

// Runs `ip` with the arguments; throws with its message when it fails.
void Ip(std::vector<std::string> args) {
  args.insert(args.begin(), kIp);
  auto r = test::RunProgram(args);
  if (r.exitCode != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error(line + "failed: " + r.err);
  }
}

long long Since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - t).count();
}

// A second namespace for the PBX, joined to the caller's by a veth pair:
// 10.213.0.1 here, 10.213.0.2 on the PBX's side.
class PbxNamespace {
 public:
  PbxNamespace() : name_("tarvex-pbx-" + std::to_string(::getpid())) {
    Ip({"netns", "add", name_});
    Ip({"link", "add", "tvxc", "type", "veth", "peer", "name", "tvxp", "netns", name_});
    Ip({"addr", "add", "10.213.0.1/30", "dev", "tvxc"});
    Ip({"link", "set", "tvxc", "up"});
    In({"ip", "addr", "add", "10.213.0.2/30", "dev", "tvxp"});
    In({"ip", "link", "set", "lo", "up"});
    Cable(true);
  }
  ~PbxNamespace() {
    test::RunProgram({kIp, "netns", "del", name_});
  }
  PbxNamespace(const PbxNamespace&) = delete;
  PbxNamespace& operator=(const PbxNamespace&) = delete;

  // The PBX's end of the cable up or down: down, nothing passes either way.
  void Cable(bool up) { In({"ip", "link", "set", "tvxp", up ? "up" : "down"}); }

  // A PBX on port 2300 that sends `greeting` to the connection it accepts,
  // then stays silent and reads nothing. When it dies its connection ends
  // with a reset, sent at once and never repeated (SO_LINGER 0).
  std::unique_ptr<test::ChildProcess> StartPbx(const std::string& greetingFile) {
    auto pbx = std::make_unique<test::ChildProcess>(std::vector<std::string>{
        kIp, "netns", "exec", name_, "/usr/bin/socat", "-U", "TCP-LISTEN:2300,bind=10.213.0.2,reuseaddr,linger=0",
        "GOPEN:" + greetingFile + ",ignoreeof"});
    if (!WaitFor([&] { return Listening(); }, 5000ms)) throw std::runtime_error("the PBX does not listen");
    return pbx;
  }

 private:
  void In(std::vector<std::string> args) {
    args.insert(args.begin(), {"netns", "exec", name_});
    args[3] = kIp;
    Ip(args);
  }
  bool Listening() {
    auto r = test::RunProgram({kIp, "netns", "exec", name_, "/usr/bin/ss", "-tlnH", "sport = :2300"});
    return r.out.find("2300") != std::string::npos;
  }

  std::string name_;
};

// The PBX printed a record and fell silent; then its cable is dead while the
// PBX restarts, so neither a FIN nor a reset from the old connection ever
// reaches the collector. Keepalive finds the connection dead (its probes go
// unanswered), the link reconnects and collects from the restarted PBX once
// the cable is back, without a restart of its own. Silence alone on a live
// connection never drops it.
TEST(CaptureNetns, PbxThatVanishesWithoutClosingIsCollectedAgainWhenBack) {
  if (!test::NetworkNamespacesAvailable()) GTEST_SKIP() << "needs root: network namespaces";
  // Short keepalive so that the test takes seconds; the service's are
  // 60 s + 6 x 10 s (TelnetLimits).
  TelnetLimits limits;
  limits.liveness.keepAliveIdle = std::chrono::seconds(2);
  limits.liveness.keepAliveInterval = std::chrono::seconds(1);
  limits.liveness.keepAliveCount = 2;
  limits.liveness.userTimeout = 4000ms;
  limits.connectDeadline = 3000ms;
  const CaptureTiming timing = test::QuickTiming();
  const auto detection =
      limits.liveness.keepAliveIdle + limits.liveness.keepAliveCount * limits.liveness.keepAliveInterval;
  // From the cable's return: the longest back-off, a connect, and slack for
  // a busy machine.
  const long long bound = std::chrono::duration_cast<Ms>(timing.retryMax + limits.connectDeadline).count() + 2000;

  const std::string report = test::RunInOwnNetworkNamespace([&]() -> std::string {
    std::ostringstream out;
    PbxNamespace net;
    test::TempDir files;
    test::WriteFile(files / "first", "0001 before the cut\r\n");
    test::WriteFile(files / "second", "0002 after the restart\r\n");
    auto pbx = net.StartPbx(files / "first");

    test::CaptureRig rig;
    rig.capture->SetTelnetLimits(limits);
    rig.TelnetChannel(1, 2300, "u", "p");
    WriteSetting("ConIP1", "10.213.0.2");
    rig.capture->SetFirstRawFileNames();
    rig.OpenChannels();
    if (!WaitFor([&] { return rig.Buffer(1) == "0001 before the cut\r\n"; }, 5000ms))
      return "first record missing: " + rig.Buffer(1);

    // Silent for longer than keepalive needs to find a dead peer.
    std::this_thread::sleep_for(detection + 2s);
    for (const auto& line : rig.Lines())
      if (line.find("Lost") != std::string::npos) out << "silent PBX dropped: " << line << "\n";

    const auto cut = std::chrono::steady_clock::now();
    net.Cable(false);
    pbx->Signal(SIGKILL);
    pbx->Wait(5000ms);
    pbx = net.StartPbx(files / "second");
    auto lost = [&] {
      for (const auto& line : rig.Lines())
        if (line.rfind("TCP/IP Connection Lost = ", 0) == 0) return line;
      return std::string();
    };
    // The last probe was answered at most keepAliveIdle before the cut.
    if (WaitFor([&] { return !lost().empty(); }, detection + 3s)) {
      const long long noticed = Since(cut);
      out << "lost: " << lost() << "\nnoticed " << noticed << " ms after the cut"
          << (noticed <= Ms(detection + 1s).count() ? " (in time)" : " (late)") << "\n";
    }
    std::this_thread::sleep_until(cut + detection + 2s);
    net.Cable(true);
    const auto back = std::chrono::steady_clock::now();

    if (!WaitFor([&] { return rig.Buffer(1).find("0002 after the restart\r\n") != std::string::npos; },
                 Ms(bound + 20000)))
      return out.str() + "no record from the restarted PBX: " + rig.Buffer(1);
    const long long took = Since(back);
    out << "collecting " << took << " ms after the cable came back"
        << (took <= bound ? " (within bound)" : " (over bound)") << "\n";
    out << "file: " << test::ReadFile(rig.RawFileName(1));
    return out.str();
  });
  std::cout << report << std::endl;
  EXPECT_EQ(report.find("silent PBX dropped"), std::string::npos) << report;
  EXPECT_NE(report.find("lost: TCP/IP Connection Lost = Connection timed out, reconnecting in "), std::string::npos)
      << report;
  EXPECT_NE(report.find("(in time)"), std::string::npos) << report;
  EXPECT_NE(report.find("(within bound)"), std::string::npos) << report;
  EXPECT_NE(report.find("file: 0001 before the cut\r\n0002 after the restart\r\n"), std::string::npos) << report;
}

// The service program with channel 2 on an address whose connection
// requests are dropped: channel 1 (serial, opened before it) keeps being
// read while the connect waits; the connect gives up after its deadline and
// the opening goes on with channel 3; a stop during the wait ends the
// service within seconds.
class UnreachableHost : public testing::Test {
 protected:
  void SetUp() override {
    if (!test::NetworkNamespacesAvailable()) GTEST_SKIP() << "needs root: network namespaces";
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"DebugLog", "1"}, {"DebugOutPutType", "1"}, {"UpdateSite", ""}, {"Login", "1"},
             {"PackageLevel", "0"}, {"FirstSetting", "1"},
             {"PBXEnable1", "1"}, {"ConType1", "0"},
             {"PBXEnable2", "1"}, {"ConType2", "1"}, {"ConIP2", "10.214.0.2"}, {"ConPort2", "23"},
             {"PBXEnable3", "1"}, {"ConType3", "0"}})
      WriteSetting(name, value);
    for (int n : {1, 3})
      test::WriteFile(App() + "comport" + std::to_string(n) + ".ini",
                      "[ComPort1]\r\nPort=" + (n == 1 ? first_ : third_).PortPath() + "\r\nBaudRate=9600\r\n");
  }

  std::string App() const { return app_.path().string() + "/"; }
  std::string Log() const { return test::ReadFile(App() + "Log/App/Logs.log"); }
  bool Logged(const std::string& text) const { return Log().find(text) != std::string::npos; }
  std::string Raw(int n) const {
    std::string all;
    for (const auto& f : std::filesystem::directory_iterator(App() + "Log/Raw"))
      if (f.path().filename().string().rfind("PBX" + std::to_string(n) + "-", 0) == 0)
        all += test::ReadFile(f.path().string());
    return all;
  }

  // The service in a network namespace of its own, where 10.214.0.2 has a
  // neighbour entry that nobody answers to: SYNs leave and vanish.
  std::unique_ptr<test::ChildProcess> StartService() {
    const std::string setup =
        "ip link set lo up && ip link add tvxa type veth peer name tvxb && "
        "ip addr add 10.214.0.1/24 dev tvxa && ip link set tvxa up && ip link set tvxb up && "
        "ip neigh add 10.214.0.2 lladdr 02:00:00:00:00:99 dev tvxa nud permanent && exec \"$0\"";
    return std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/unshare", "-n", "/bin/sh", "-c", setup,
                                 test::BuiltProgram("tarvexcollectorservice")},
        std::map<std::string, std::string>{{"TARVEX_SETTINGS", store_.file()}, {"TARVEX_APP_DIR", app_.path().string()},
                                           {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}},
        app_.path().string());
  }

  test::PrivateSettings store_;
  test::TempDir app_;
  test::PtyPair first_, third_;
};

TEST_F(UnreachableHost, OpenChannelsAreReadAndTheOpeningGoesOnAfterTheDeadline) {
  auto service = StartService();
  ASSERT_TRUE(WaitFor([&] { return Logged("Try Connect to 10.214.0.2 Port 23 (2)"); }, 10000ms)) << Log();
  const auto connecting = std::chrono::steady_clock::now();
  first_.Write("0001 while channel 2 connects\r\n");
  EXPECT_TRUE(WaitFor([&] { return Raw(1) == "0001 while channel 2 connects\r\n"; }, 2000ms)) << Raw(1);
  const long long read = Since(connecting);

  ASSERT_TRUE(WaitFor([&] { return Logged("TCP/IP Connection Open Error = Connection timed out (2)"); }, 20000ms))
      << Log();
  const long long deadline = Since(connecting);
  EXPECT_GE(deadline, 9000);
  EXPECT_LT(deadline, 12000);
  ASSERT_TRUE(WaitFor([&] { return Logged(third_.PortPath() + " Opened (3)"); }, 5000ms)) << Log();
  const std::string log = Log();
  EXPECT_LT(log.find("TCP/IP Connection Open Error = Connection timed out (2)"),
            log.find("Try Load Settings from " + App() + "comport3.ini (3)"));
  third_.Write("0003 after the opening\r\n");
  EXPECT_TRUE(WaitFor([&] { return Raw(3) == "0003 after the opening\r\n"; }, 2000ms)) << Raw(3);

  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(5000ms), 0);
  std::cout << "channel 1 read " << read << " ms into the connect; the connect gave up after " << deadline << " ms"
            << std::endl;
}

TEST_F(UnreachableHost, StopDuringTheConnectEndsTheServiceAtOnce) {
  auto service = StartService();
  ASSERT_TRUE(WaitFor([&] { return Logged("Try Connect to 10.214.0.2 Port 23 (2)"); }, 10000ms)) << Log();
  std::this_thread::sleep_for(500ms);
  const auto stop = std::chrono::steady_clock::now();
  service->Signal(SIGTERM);
  EXPECT_EQ(service->Wait(5000ms), 0);
  const long long took = Since(stop);
  EXPECT_LT(took, 3000);
  EXPECT_TRUE(Log().ends_with(" Service Stop \r\n")) << Log();
  EXPECT_FALSE(Logged("comport3.ini (3)")) << "channel 3 was opened after the stop";
  std::cout << "stopped " << took << " ms after SIGTERM" << std::endl;
}

}  // namespace
}  // namespace tarvex
