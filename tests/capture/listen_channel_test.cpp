// A channel whose PBX calls the collector (TCP/IP LISTEN): the start-up's
// lines and errors, bytes into the buffer and raw file as received, a
// stranger refused without disturbing the PBX, a PBX that calls again, and
// a port that is busy at start-up.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/service_status.h"
#include "tests/capture/capture_rig.h"
#include "tests/support/tcp_caller.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

// A loopback TCP socket listening on a port the system picked; it holds
// the port until closed.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot hold a port");
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { Release(); }
  void Release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port free right now: held for a moment and let go.
int FreePort() { return PortHolder().port(); }

void ListenChannel(int n, int port, const std::string& pbx) {
  WriteSetting(ChannelSetting("PBXEnable", n), "1");
  WriteSetting(ChannelSetting("ConType", n), "2");
  WriteSetting(ChannelSetting("ConIP", n), pbx);
  WriteSetting(ChannelSetting("ConPort", n), std::to_string(port));
}

// Channel n's state as the status file shows it.
std::string StateOf(const ServiceStatus& status, int n) {
  return nlohmann::json::parse(status.ToJson(true))["channels"][n - 1]["state"].get<std::string>();
}

bool HasLine(CaptureRig& rig, const std::string& line) {
  auto lines = rig.Lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CaptureListen, PbxDeliversEveryByteAndAStrangerIsRefusedOnce) {
  ServiceStatus status("test");  // outlives the rig, whose capture reports to it until closed
  CaptureRig rig;
  rig.capture->ReportTo(status);
  rig.capture->SetFirstRawFileNames();
  const int port = FreePort();
  ListenChannel(3, port, "127.0.0.1");
  rig.OpenChannels();
  const std::string p = std::to_string(port);
  EXPECT_TRUE(HasLine(rig, "Try Listen on Port " + p + " for 127.0.0.1 (3)"));
  EXPECT_TRUE(HasLine(rig, "TCP/IP Listening on Port " + p + " (3)"));
  EXPECT_EQ(StateOf(status, 3), "listening on port " + p);

  // Raw TCP: NUL, IAC and CR LF pass as they came.
  const std::string first("0042 12/13 10:01 00:02:11 7001 0123456789\r\n\0\xff\xfb\x01", 47);
  const std::string second = "0043 12/13 10:02 00:00:40 7002 555\r\n";
  TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
  pbx.Send(first);
  ASSERT_TRUE(WaitFor([&] { return rig.Buffer(3) == first; }, 5s)) << rig.Buffer(3).size();
  EXPECT_EQ(StateOf(status, 3), "connected 127.0.0.1");

  for (int i = 0; i < 2; ++i) {
    TcpCaller stranger("127.0.0.2", "127.0.0.1", port);
    stranger.Send("not a PBX\r\n");
    EXPECT_TRUE(stranger.WaitClosed(5s));
  }
  pbx.Send(second);
  ASSERT_TRUE(WaitFor([&] { return rig.Buffer(3) == first + second; }, 5s));
  EXPECT_EQ(ReadFile(rig.RawFileName(3)), first + second);

  auto lines = rig.Lines();
  EXPECT_THAT(lines, Contains("Connected TCP/IP LISTEN mode from 127.0.0.1 (3)"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "TCP/IP Connection Refused from 127.0.0.2 (3)"), 1)
      << "a stranger is reported once a minute, not at every call";
  EXPECT_EQ(StateOf(status, 3), "connected 127.0.0.1") << "the stranger changes nothing";

  pbx.Close();
  EXPECT_TRUE(WaitFor([&] { return StateOf(status, 3) == "listening on port " + p; }, 5s)) << StateOf(status, 3);
}

TEST(CaptureListen, PbxThatCallsAgainReplacesItsOldConnectionWithoutLoss) {
  CaptureRig rig;
  rig.capture->SetFirstRawFileNames();
  const int port = FreePort();
  ListenChannel(1, port, "127.0.0.1");
  rig.OpenChannels();

  TcpCaller before("127.0.0.1", "127.0.0.1", port);
  before.Send("before restart\r\n");
  ASSERT_TRUE(WaitFor([&] { return rig.Buffer(1) == "before restart\r\n"; }, 5s));
  // The PBX restarted without closing: its old connection is still open.
  TcpCaller after("127.0.0.1", "127.0.0.1", port);
  after.Send("after restart\r\n");
  EXPECT_TRUE(before.WaitClosed(5s)) << "the old connection is closed";
  ASSERT_TRUE(WaitFor([&] { return rig.Buffer(1) == "before restart\r\nafter restart\r\n"; }, 5s))
      << rig.Buffer(1);
  EXPECT_TRUE(WaitFor(
      [&] {
        auto lines = rig.Lines();
        return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
          return l.starts_with("TCP/IP Connection Closed = ") && l.ends_with(" (1)");
        });
      },
      5s));
}

TEST(CaptureListen, BusyPortIsTriedAgainUntilItFrees) {
  ServiceStatus status("test");  // outlives the rig, whose capture reports to it until closed
  CaptureRig rig;
  rig.capture->ReportTo(status);
  rig.capture->SetFirstRawFileNames();
  PortHolder other;
  ListenChannel(2, other.port(), "127.0.0.1");
  rig.OpenChannels();  // never stops the start-up
  const std::string p = std::to_string(other.port());
  auto lines = rig.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("TCP/IP Listen Error = ") && l.find("next try in") != std::string::npos &&
           l.ends_with(" (2)");
  })) << ::testing::PrintToString(lines);
  EXPECT_EQ(StateOf(status, 2), "not listening (Cannot listen on port " + p + ": Address already in use), retrying");

  other.Release();
  ASSERT_TRUE(WaitFor([&] { return HasLine(rig, "TCP/IP Listening on Port " + p + " (2)"); }, 10s));
  EXPECT_EQ(StateOf(status, 2), "listening on port " + p);
  TcpCaller pbx("127.0.0.1", "127.0.0.1", other.port());
  pbx.Send("late but kept\r\n");
  EXPECT_TRUE(WaitFor([&] { return rig.Buffer(2) == "late but kept\r\n"; }, 5s));
}

TEST(CaptureListen, MissingAddressOrPortStopsTheStartUpNamingTheChannel) {
  struct Case {
    std::string ip, port, local, named;
  };
  for (const Case& c : {Case{"", "5000", "", "ConIP4"}, Case{"pbx.example.com", "5000", "", "ConIP4"},
                        Case{"127.0.0.1", "0", "", "ConPort4"}, Case{"127.0.0.1", "70000", "", "ConPort4"},
                        Case{"127.0.0.1", "5000", "eth0", "ListenAddress4"}}) {
    CaptureRig rig;
    WriteSetting(ChannelSetting("PBXEnable", 4), "1");
    WriteSetting(ChannelSetting("ConType", 4), "2");
    WriteSetting(ChannelSetting("ConIP", 4), c.ip);
    WriteSetting(ChannelSetting("ConPort", 4), c.port);
    WriteSetting(ChannelSetting("ListenAddress", 4), c.local);
    try {
      rig.OpenChannels();
      ADD_FAILURE() << "no error for '" << c.ip << "' port '" << c.port << "'";
    } catch (const SettingsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.named)) << c.ip << " " << c.port;
      EXPECT_THAT(e.what(), HasSubstr("(4)"));
      EXPECT_EQ(e.Setting(), c.named);
    }
  }
}

}  // namespace
}  // namespace tarvex::test
