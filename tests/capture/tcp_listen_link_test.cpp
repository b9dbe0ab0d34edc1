// The link of a PBX that calls the collector, against real loopback
// connections: 127.0.0.1 (and ::1) stand for the PBX, 127.0.0.2 and others
// for strangers on the network.
#include <linux/capability.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "links/tcp_listen_link.h"
#include "tools/pbxsim/records.h"
#include "tests/support/capabilities.h"
#include "tests/support/child_process.h"
#include "tests/support/loop_thread.h"
#include "tests/support/network_namespace.h"
#include "tests/support/tcp_caller.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::LoopThread;
using test::TcpCaller;
using test::WaitFor;

// What the link reported, in order, and the bytes it delivered.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> events;
  std::string data;

  void Attach(TcpListenLink& link) {
    link.OnData([this](std::string_view d) {
      std::lock_guard g(mutex);
      EXPECT_FALSE(d.empty());
      data += d;
    });
    link.OnConnect([this](const std::string& a) { Add("connected " + a); });
    link.OnClosed([this](const std::string& r) { Add("closed: " + r); });
    link.OnRefused([this](const std::string& a) { Add("refused " + a); });
    link.OnListenError([this](const std::string& r) { Add("listen error: " + r); });
  }
  void Add(const std::string& e) {
    std::lock_guard g(mutex);
    events.push_back(e);
  }
  std::vector<std::string> Events() {
    std::lock_guard g(mutex);
    return events;
  }
  std::string Data() {
    std::lock_guard g(mutex);
    return data;
  }
  bool WaitData(const std::string& expected, std::chrono::milliseconds timeout = 5000ms) {
    return WaitFor([&] { return Data().size() >= expected.size(); }, timeout) && Data() == expected;
  }
  bool WaitEvents(size_t count, std::chrono::milliseconds timeout = 5000ms) {
    return WaitFor([&] { return Events().size() >= count; }, timeout);
  }
};

// A link on a loop thread of its own, as the capture runs it, with what it
// reports recorded; closed on its loop at the end.
struct Rig {
  explicit Rig(TcpListenLink::SteadyNow now = std::chrono::steady_clock::now) : link(t.loop, std::move(now)) {
    r.Attach(link);
  }
  ~Rig() { t.Run([&] { link.Close(); }); }
  // Listens on a port the system picks and returns it.
  int Listen(const std::string& allowed) {
    return t.Run([&] {
      link.SetAllowedPeer(allowed);
      link.SetPort(0);
      link.Listen();
      return link.LocalPort();
    });
  }
  template <typename F>
  auto Run(F f) {
    return t.Run(std::move(f));
  }

  LoopThread t;
  Recorder r;
  TcpListenLink link;
};

bool HasIpv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

// ------------------------------------------------------------ addresses

TEST(TcpListenLink, OnlyThePbxsAddressIsAdmittedInEitherFamily) {
  struct Case {
    std::string allowed;
    std::string from;
    std::string expected;  // the event the connection brings
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "connected 127.0.0.1", false},
      {" 127.0.0.1 ", "127.0.0.1", "connected 127.0.0.1", false},
      {"::ffff:127.0.0.1", "127.0.0.1", "connected 127.0.0.1", false},
      {"127.0.0.1", "127.0.0.2", "refused 127.0.0.2", false},
      {"127.0.0.2", "127.0.0.1", "refused 127.0.0.1", false},
      {"::1", "::1", "connected ::1", true},
      {"0:0:0:0:0:0:0:1", "::1", "connected ::1", true},
      {"127.0.0.1", "::1", "refused ::1", true},
      {"::1", "127.0.0.1", "refused 127.0.0.1", false},
  };
  const bool ipv6 = HasIpv6Loopback();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.allowed + " <- " + c.from);
    if (c.ipv6 && !ipv6) continue;  // this machine has no IPv6
    Rig rig;
    const int port = rig.Listen(c.allowed);
    // One socket serves both families: a caller may use either loopback.
    TcpCaller caller(c.from, c.from.find(':') == std::string::npos ? "127.0.0.1" : "::1", port);
    ASSERT_TRUE(rig.r.WaitEvents(1));
    EXPECT_EQ(rig.r.Events(), std::vector<std::string>{c.expected});
    if (c.expected.rfind("connected", 0) == 0) {
      caller.Send("CALL\r\n");
      EXPECT_TRUE(rig.r.WaitData("CALL\r\n"));
      EXPECT_EQ(rig.Run([&] { return rig.link.PeerAddress(); }), c.expected.substr(10));
    } else {
      EXPECT_TRUE(caller.WaitClosed(5000ms));
      EXPECT_FALSE(rig.Run([&] { return rig.link.Connected(); }));
    }
  }
}

TEST(TcpListenLink, AnythingButAnIpAddressIsRefusedWithAMessage) {
  Rig rig;
  const std::pair<std::string, std::string> cases[] = {
      {"", "The PBX's IP address is required: only the PBX may connect"},
      {"  ", "The PBX's IP address is required: only the PBX may connect"},
      {"pbx.example.com", "'pbx.example.com' is not an IP address: give the PBX's IP address, such as 192.168.1.20"},
      {"localhost", "'localhost' is not an IP address: give the PBX's IP address, such as 192.168.1.20"},
      {"10.0.0.300", "'10.0.0.300' is not an IP address: give the PBX's IP address, such as 192.168.1.20"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      rig.link.SetAllowedPeer(text);
      ADD_FAILURE() << "accepted";
    } catch (const ListenError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
  // Without an address nobody could connect: listening is refused too.
  EXPECT_THROW(rig.Run([&] { rig.link.Listen(); }), ListenError);
  EXPECT_FALSE(rig.Run([&] { return rig.link.Listening(); }));
}

// ------------------------------------------------------------ data

TEST(TcpListenLink, ThePbxsBytesArriveExactlyAndItMayCallAgain) {
  Rig rig;
  const int port = rig.Listen("127.0.0.1");
  EXPECT_EQ(rig.Run([&] { return rig.link.StatusText(); }), "listening on port " + std::to_string(port));

  // Every byte value (NUL, CR, LF, 255 included), then a few megabytes.
  std::string expected;
  for (int b = 0; b < 256; ++b) expected.push_back(static_cast<char>(b));
  expected += std::string(3, '\xff') + std::string(3, '\0') + RandomBytes(3 << 20, 17);
  {
    TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
    ASSERT_TRUE(rig.r.WaitEvents(1));
    EXPECT_EQ(rig.Run([&] { return rig.link.StatusText(); }), "connected 127.0.0.1");
    pbx.Send(expected.substr(0, 256));
    pbx.Send(expected.substr(256));
    EXPECT_TRUE(rig.r.WaitData(expected, 10000ms)) << rig.r.Data().size() << " of " << expected.size() << " bytes";
  }
  // The PBX hung up and calls again later: the port is still listening.
  ASSERT_TRUE(rig.r.WaitEvents(2));
  EXPECT_EQ(rig.Run([&] { return rig.link.StatusText(); }), "listening on port " + std::to_string(port));
  TcpCaller again("127.0.0.1", "127.0.0.1", port);
  again.Send("next");
  EXPECT_TRUE(rig.r.WaitData(expected + "next"));
  EXPECT_EQ(rig.r.Events(), (std::vector<std::string>{"connected 127.0.0.1", "closed: the peer closed the connection",
                                                  "connected 127.0.0.1"}));

  // Close ends both, silently, and gives the port back.
  rig.Run([&] { rig.link.Close(); });
  EXPECT_TRUE(again.WaitClosed(5000ms));
  EXPECT_EQ(rig.Run([&] { return rig.link.StatusText(); }), "not listening");
  EXPECT_EQ(rig.r.Events().size(), 3u);
  TcpListenLink other(rig.t.loop);
  EXPECT_NO_THROW(rig.Run([&] {
    other.SetAllowedPeer("127.0.0.1");
    other.SetPort(port);
    other.Listen();
  }));
}

// ------------------------------------------------------------ strangers

TEST(TcpListenLink, StrangersAreRefusedReportedOncePerMinuteAndLeaveThePbxAlone) {
  std::atomic<int> minutes{0};
  const auto start = std::chrono::steady_clock::now();
  Rig rig([&] { return start + std::chrono::minutes(minutes.load()) + 1s; });
  const int port = rig.Listen("127.0.0.1");
  TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
  pbx.Send("first record\r\n");
  ASSERT_TRUE(rig.r.WaitData("first record\r\n"));

  auto strangerCalls = [&](const std::string& from) {
    TcpCaller stranger(from, "127.0.0.1", port);
    EXPECT_TRUE(stranger.WaitClosed(5000ms)) << from << " was not closed";
    // Whatever a stranger manages to send goes nowhere.
    try {
      stranger.Send("not a record");
    } catch (const std::exception&) {
    }
  };
  strangerCalls("127.0.0.2");
  strangerCalls("127.0.0.2");
  strangerCalls("127.0.0.3");
  strangerCalls("127.0.0.2");
  minutes = 1;  // a minute later each is reported again, once
  strangerCalls("127.0.0.2");
  strangerCalls("127.0.0.3");
  strangerCalls("127.0.0.3");

  pbx.Send("second record\r\n");
  EXPECT_TRUE(rig.r.WaitData("first record\r\nsecond record\r\n"));
  EXPECT_EQ(rig.r.Events(), (std::vector<std::string>{"connected 127.0.0.1", "refused 127.0.0.2", "refused 127.0.0.3",
                                                  "refused 127.0.0.2", "refused 127.0.0.3"}));
  EXPECT_EQ(rig.Run([&] { return rig.link.StatusText(); }), "connected 127.0.0.1");
}

// ------------------------------------------------------------ replacement

// A PBX that restarted calls again while its old connection still looks
// open. Bytes of the old connection that reached this machine come first:
// the loop is held while two new connections and the old connection's last
// bytes arrive.
TEST(TcpListenLink, ANewCallFromThePbxReplacesTheOldOneWithoutLosingBytes) {
  Rig rig;
  rig.link.SetReplaceInterval(0ms);
  const int port = rig.Listen("127.0.0.1");
  TcpCaller first("127.0.0.1", "127.0.0.1", port);
  first.Send("A1 ");
  ASSERT_TRUE(rig.r.WaitData("A1 "));

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  asio::post(rig.t.loop, [released] { released.wait(); });
  // The new call comes before the old connection's last bytes, so the loop
  // learns of it first. Each part fits into the receiving socket's buffer:
  // it has reached this machine.
  const std::string a2 = RandomBytes(40000, 1), b = RandomBytes(30000, 2);
  TcpCaller second("127.0.0.1", "127.0.0.1", port);
  second.Send(b);
  first.Send(a2);
  TcpCaller third("127.0.0.1", "127.0.0.1", port);
  third.Send("C1 ");
  release.set_value();

  EXPECT_TRUE(rig.r.WaitData("A1 " + a2 + b + "C1 ")) << rig.r.Data().size() << " bytes";
  EXPECT_TRUE(first.WaitClosed(5000ms));
  EXPECT_TRUE(second.WaitClosed(5000ms));
  third.Send("C2");
  EXPECT_TRUE(rig.r.WaitData("A1 " + a2 + b + "C1 C2"));
  EXPECT_EQ(rig.r.Events(), (std::vector<std::string>{
                            "connected 127.0.0.1", "closed: replaced by a new connection from 127.0.0.1",
                            "connected 127.0.0.1", "closed: replaced by a new connection from 127.0.0.1",
                            "connected 127.0.0.1"}));
}

// A peer at the PBX's address that calls again and again cannot make the
// channel flap: one replacement per interval, and only a few calls wait.
TEST(TcpListenLink, ReplacementsArePacedAndOnlyAFewCallsWait) {
  Rig rig;
  rig.link.SetReplaceInterval(1000ms);
  const int port = rig.Listen("127.0.0.1");
  TcpCaller live("127.0.0.1", "127.0.0.1", port);
  live.Send("A");
  ASSERT_TRUE(rig.r.WaitData("A"));
  TcpCaller next("127.0.0.1", "127.0.0.1", port);
  next.Send("B");
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(rig.r.Events(), std::vector<std::string>{"connected 127.0.0.1"}) << "replaced before its turn";
  EXPECT_EQ(rig.r.Data(), "A");
  EXPECT_TRUE(rig.r.WaitData("AB", 3000ms)) << rig.r.Data();
  EXPECT_TRUE(live.WaitClosed(1000ms));

  // Four more wait their turn; a fifth is closed at once.
  std::vector<std::unique_ptr<TcpCaller>> waiting;
  for (int i = 0; i < 4; ++i) waiting.push_back(std::make_unique<TcpCaller>("127.0.0.1", "127.0.0.1", port));
  TcpCaller tooMany("127.0.0.1", "127.0.0.1", port);
  EXPECT_TRUE(tooMany.WaitClosed(2000ms));
  EXPECT_FALSE(waiting.back()->WaitClosed(0ms));
  EXPECT_TRUE(rig.r.WaitEvents(4)) << testing::PrintToString(rig.r.Events());  // after the first replacement
  EXPECT_EQ(rig.r.Events().back(), "refused 127.0.0.1");
}

// ------------------------------------------------------------ the port

// ListenAddress: one local address instead of all of them.
TEST(TcpListenLink, ListensOnTheChosenLocalAddressOnly) {
  Rig rig;
  rig.link.SetLocalAddress(" 127.0.0.1 ");
  const int port = rig.Listen("127.0.0.1");
  EXPECT_THROW(TcpCaller("127.0.0.1", "127.0.0.2", port), std::exception) << "another local address answered";
  TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
  pbx.Send("x");
  EXPECT_TRUE(rig.r.WaitData("x"));

  try {
    rig.link.SetLocalAddress("eth0");
    ADD_FAILURE() << "a name was taken for an address";
  } catch (const ListenError& e) {
    EXPECT_EQ(std::string(e.what()),
              "'eth0' is not an IP address of this machine to listen on; leave it empty for every address");
  }
  Rig elsewhere;
  elsewhere.link.SetLocalAddress("192.0.2.1");  // not this machine's
  try {
    elsewhere.Listen("127.0.0.1");
    ADD_FAILURE() << "listened on an address the machine does not have";
  } catch (const ListenError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Cannot listen on 192.0.2.1 port 0: ")) << e.what();
  }
}

int UnprivilegedPortStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  int start = 1024;
  in >> start;
  return start;
}

TEST(TcpListenLink, APortInUseOrForbiddenIsAnErrorAndTheNextTryWorksOnceItFrees) {
  Rig rig;
  rig.link.SetAllowedPeer("127.0.0.1");

  // Another program listens on the port, on all IPv4 addresses.
  int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof any;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&any), &len);
  const int port = ntohs(any.sin_port);
  rig.link.SetPort(port);
  try {
    rig.Run([&] { rig.link.Listen(); });
    FAIL() << "listened on a port in use";
  } catch (const ListenError& e) {
    EXPECT_EQ(std::string(e.what()), "Cannot listen on port " + std::to_string(port) + ": Address already in use");
  }
  EXPECT_EQ(rig.Run([&] { return rig.link.StatusText(); }), "not listening");

  ::close(holder);
  rig.Run([&] { rig.link.Listen(); });
  EXPECT_EQ(rig.Run([&] { return rig.link.LocalPort(); }), port);
  TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
  pbx.Send("x");
  EXPECT_TRUE(rig.r.WaitData("x"));

  // A privileged port for a program without the privilege.
  if (UnprivilegedPortStart() > 1) {
    TcpListenLink low(rig.t.loop);
    low.SetAllowedPeer("127.0.0.1");
    low.SetPort(1);
    std::string message;
    // Capabilities belong to a thread; nothing else touches `low` meanwhile.
    std::thread unprivileged([&] {
      test::DropCapabilities({CAP_NET_BIND_SERVICE});
      try {
        low.Listen();
      } catch (const ListenError& e) {
        message = e.what();
      }
    });
    unprivileged.join();
    EXPECT_EQ(message, "Cannot listen on port 1: Permission denied");
    rig.Run([&] { low.Close(); });
  }
}

// ------------------------------------------------------------ liveness

// In a network namespace of its own, so the loopback can be cut: the PBX
// stays silent longer than the user timeout while its connection is alive,
// then vanishes without a FIN or RST.
TEST(TcpListenLink, AVanishedPbxIsNoticedWhileASilentOneIsKept) {
  const std::string result = test::RunInOwnNetworkNamespace([] {
    Rig rig;
    rig.Run([&] { rig.link.SetLiveness({1s, 1s, 2, 3000ms}); });
    const int port = rig.Listen("127.0.0.1");
    TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
    pbx.Send("x");
    if (!rig.r.WaitData("x")) return std::string("no data");
    std::this_thread::sleep_for(4500ms);
    std::string out = rig.Run([&] { return rig.link.StatusText(); });
    test::SetLoopbackUp(false);
    const auto cut = std::chrono::steady_clock::now();
    if (!rig.r.WaitEvents(2, 15000ms)) return out + "; still connected after the cut";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - cut);
    return out + "; " + rig.r.Events()[1] + (seconds <= 6s ? " within 6 s" : " after " + std::to_string(seconds.count()) + " s");
  });
  EXPECT_EQ(result, "connected 127.0.0.1; closed: Connection timed out within 6 s");
}

// ------------------------------------------------------------ pbxsim

// The simulated PBX in calling mode, restarting once without closing its
// connection and hanging up once: every byte it handed to its kernel
// arrives, once and in order, NUL and 255 included.
TEST(TcpListenLink, ACallingPbxsimDeliversEveryByteThroughRestartsAndHangUps) {
  Rig rig;
  rig.link.SetReplaceInterval(0ms);
  const int port = rig.Listen("127.0.0.1");
  test::TempDir dir;
  test::ChildProcess pbx({test::BuiltProgram("pbxsim"), "--connect", "127.0.0.1:" + std::to_string(port), "--from",
                          "127.0.0.1", "--retry-ms", "200", "--rate", "100", "--count", "150", "--awkward",
                          "--header-every", "20", "--tag", "L1", "--sent-file", dir / "sent.bin", "--log",
                          dir / "pbxsim.log"},
                         {}, dir.path().string());
  auto received = [&] { return pbxsim::FindSequences(rig.r.Data(), "L1").size(); };
  ASSERT_TRUE(WaitFor([&] { return received() >= 40; }, 10000ms)) << test::ReadFile(dir / "pbxsim.log");
  pbx.Signal(SIGUSR2);
  ASSERT_TRUE(WaitFor([&] { return received() >= 80; }, 10000ms)) << test::ReadFile(dir / "pbxsim.log");
  pbx.Signal(SIGUSR1);
  ASSERT_EQ(pbx.Wait(20000ms), 0) << test::ReadFile(dir / "pbxsim.log");

  const std::string sent = test::ReadFile(dir / "sent.bin");
  EXPECT_TRUE(rig.r.WaitData(sent)) << rig.r.Data().size() << " of " << sent.size() << " bytes";
  std::vector<std::uint64_t> all(150);
  for (size_t i = 0; i < all.size(); ++i) all[i] = i + 1;
  EXPECT_EQ(pbxsim::FindSequences(rig.r.Data(), "L1"), all);
  EXPECT_NE(sent.find('\0'), std::string::npos);
  const auto events = rig.r.Events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "connected 127.0.0.1"), 3) << testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "closed: replaced by a new connection from 127.0.0.1"), 1);
}

}  // namespace
}  // namespace tarvex
