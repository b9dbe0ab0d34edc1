// The link code shared by the service and the settings application's
// connection test: telnet protocol layer, telnet link, serial port.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <future>
#include <regex>
#include <thread>

#include "links/serial_port.h"
#include "links/serial_termios.h"
#include "links/telnet_link.h"
#include "links/telnet_protocol.h"
#include "tests/capture/termios2_probe.h"
#include "tests/support/busybox_telnetd.h"
#include "tests/support/loop_thread.h"
#include "tests/support/negotiation_flood.h"
#include "tests/support/pty_pair.h"
#include "tests/support/telnet_peer.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

constexpr int IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;

// ------------------------------------------------------------ protocol

TEST(TelnetProtocol, AnswersNegotiationByTheTable) {
  struct Case {
    std::string received;
    std::string answer;
  };
  const Case cases[] = {
      {Bytes({IAC, WILL, 1}), Bytes({IAC, DO, 1})},
      {Bytes({IAC, WILL, 25}), Bytes({IAC, DO, 25})},
      {Bytes({IAC, WILL, 3}), Bytes({IAC, DONT, 3})},
      {Bytes({IAC, WILL, 24}), Bytes({IAC, DONT, 24})},
      {Bytes({IAC, WONT, 1}), Bytes({IAC, DONT, 1})},
      {Bytes({IAC, WONT, 31}), Bytes({IAC, DONT, 31})},
      {Bytes({IAC, DO, 1}), Bytes({IAC, WILL, 1})},
      {Bytes({IAC, DO, 24}), Bytes({IAC, WILL, 24})},
      {Bytes({IAC, DO, 31}), Bytes({IAC, WONT, 31})},
      {Bytes({IAC, DO, 25}), Bytes({IAC, WONT, 25})},
      {Bytes({IAC, DONT, 1}), Bytes({IAC, WONT, 1})},
      {Bytes({IAC, DONT, 24}), Bytes({IAC, WONT, 24})},
      {Bytes({IAC, SB, 24, 1, IAC, SE}), Bytes({IAC, SB, 24, 0}) + "dumb" + Bytes({IAC, SE})},
      {Bytes({IAC, SB, 24, 0, 'x', IAC, SE}), ""},
      {Bytes({IAC, 241}), ""},  // NOP
      {Bytes({IAC, 249}), ""},  // GA
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::vector<unsigned char>(c.received.begin(), c.received.end())));
    TelnetProtocol p;
    std::string answers;
    EXPECT_EQ(p.Receive(c.received, answers), "");
    EXPECT_EQ(answers, c.answer);
    EXPECT_TRUE(p.CommandSeen());
  }
}

// A peer that keeps asking gets kMaxAnswers answers per connection and
// then silence; its data passes all the same.
TEST(TelnetProtocol, AnswersNoMoreThanTheCapPerConnectionWhileDataPasses) {
  const std::string doAsk = Bytes({IAC, DO, 31}), sendAsk = Bytes({IAC, SB, 24, 1, IAC, SE});
  TelnetProtocol p;
  std::string answers, data;
  for (size_t i = 0; i < TelnetProtocol::kMaxAnswers - 1; ++i) data += p.Receive(doAsk + "d", answers);
  data += p.Receive(sendAsk + "e", answers);  // the last answer
  EXPECT_EQ(answers.size(), (TelnetProtocol::kMaxAnswers - 1) * 3 + 10);
  answers.clear();
  for (int i = 0; i < 100; ++i) data += p.Receive(doAsk + sendAsk + "f", answers);
  EXPECT_EQ(answers, "");
  EXPECT_EQ(data, std::string(TelnetProtocol::kMaxAnswers - 1, 'd') + "e" + std::string(100, 'f'));
  p.Reset();  // a new connection is answered again
  p.Receive(doAsk, answers);
  EXPECT_EQ(answers, Bytes({IAC, WONT, 31}));
}

TEST(TelnetProtocol, DataPassesAndCommandsSplitAcrossArrivalsAreRemoved) {
  TelnetProtocol p;
  std::string answers;
  std::string data = p.Receive("CALL 1\r\n" + Bytes({IAC}), answers);
  EXPECT_FALSE(answers.size());
  data += p.Receive(Bytes({WILL}), answers);
  data += p.Receive(Bytes({1}) + "x" + Bytes({IAC, IAC}) + "y" + Bytes({IAC, SB, 24}), answers);
  data += p.Receive(Bytes({1, IAC}), answers);
  data += p.Receive(Bytes({SE}) + "z", answers);
  EXPECT_EQ(data, "CALL 1\r\nx" + Bytes({255}) + "yz");
  EXPECT_EQ(answers, Bytes({IAC, DO, 1, IAC, SB, 24, 0}) + "dumb" + Bytes({IAC, SE}));
}

// A peer that opens a subnegotiation and never ends it: past the bound the
// bytes are data again, however long the stream, and negotiation works.
TEST(TelnetProtocol, UnendedSubnegotiationIsDroppedAtItsBound) {
  TelnetProtocol p;
  std::string answers;
  std::string data = p.Receive(Bytes({IAC, SB, 24}), answers);
  const std::string chunk(65536, 'x');
  const int chunks = 128;  // 8 MB
  std::size_t passed = 0;
  for (int i = 0; i < chunks; ++i) passed += p.Receive(chunk, answers).size();
  // The option byte and the first bytes up to the bound were swallowed.
  EXPECT_EQ(passed, chunks * chunk.size() - (TelnetProtocol::kMaxSubnegotiation - 1));
  data = p.Receive("CALL" + Bytes({IAC, SB, 24, 1, IAC, SE}) + "END", answers);
  EXPECT_EQ(data, "CALLEND");
  EXPECT_EQ(answers, Bytes({IAC, SB, 24, 0}) + "dumb" + Bytes({IAC, SE}));
  // A subnegotiation of exactly the bound still ends normally.
  TelnetProtocol q;
  std::string longest = Bytes({IAC, SB, 24}) + std::string(TelnetProtocol::kMaxSubnegotiation - 1, 'y') +
                        Bytes({IAC, SE}) + "after";
  answers.clear();
  EXPECT_EQ(q.Receive(longest, answers), "after");
  EXPECT_EQ(answers, "");
}

TEST(TelnetProtocol, PlainDataIsNoCommand) {
  TelnetProtocol p;
  std::string answers;
  std::string all;
  for (int b = 0; b < 255; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(p.Receive(all, answers), all);
  EXPECT_FALSE(p.CommandSeen());
  EXPECT_TRUE(answers.empty());
}

// ------------------------------------------------------------ telnet link

struct ReceivedData {
  std::mutex mutex;
  std::string data;
  int events = 0;
  std::string Get() {
    std::lock_guard g(mutex);
    return data;
  }
};

// Starts a connect or login on the loop and hands back its outcome: empty,
// or the reason it failed.
class Outcome {
 public:
  TelnetLink::DoneHandler Handler() {
    return [this](const std::string& error) { promise_.set_value(error); };
  }
  std::string Get(std::chrono::seconds timeout = 15s) {
    if (future_.wait_for(timeout) != std::future_status::ready) return "no outcome";
    return future_.get();
  }

 private:
  std::promise<std::string> promise_;
  std::future<std::string> future_ = promise_.get_future();
};

std::string ConnectTo(test::LoopThread& t, TelnetLink& link, const std::string& host, int port) {
  Outcome outcome;
  t.Run([&] {
    link.SetHost(host);
    link.SetPort(port);
    link.Connect(outcome.Handler());
  });
  return outcome.Get();
}

void Collect(TelnetLink& link, ReceivedData& got) {
  link.OnData([&got](std::string_view d) {
    std::lock_guard g(got.mutex);
    got.data += d;
    ++got.events;
  });
}

TEST(TelnetLink, CarriageReturnRuleAndOneWritePerCharacter) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string expected;  // what the peer receives after its greeting's answers
  };
  const Case cases[] = {
      {"peer that never negotiates", "login: ", "ab\r\n\r\n"},
      {"peer that negotiates", Bytes({IAC, DO, 1}) + "login: ", Bytes({IAC, WILL, 1}) + "ab\r\r"},
      {"peer that only escapes 255", Bytes({IAC, IAC}), "ab\r\r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackTelnetPeer peer(c.greeting);
    test::LoopThread t;
    TelnetLink link(t.loop);
    ReceivedData got;
    Collect(link, got);
    ASSERT_EQ(ConnectTo(t, link, "127.0.0.1", peer.Port()), "");
    // Every greeting holds data: once it is there, its commands were read.
    ASSERT_TRUE(WaitFor([&] { return !got.Get().empty(); }, 5000ms));
    t.Run([&] {
      link.SendText("ab");
      link.SendChar('\r');
      link.SendChar('\r');
    });
    EXPECT_TRUE(peer.WaitReceived(c.expected, 5s)) << testing::PrintToString(peer.Received());
    EXPECT_EQ(peer.Received(), c.expected);
    t.Run([&] { link.Close(); });
  }
}

TEST(TelnetLink, SendOnAClosedLinkFailsWithNotConnected) {
  test::LoopThread t;
  TelnetLink link(t.loop);
  try {
    t.Run([&] { link.SendChar('a'); });
    FAIL() << "no error";
  } catch (const TelnetError& e) {
    EXPECT_EQ(std::string(e.what()), "Not Connected");
  }
}

TEST(TelnetLink, RefusedConnectionNamesTheReason) {
  test::LoopThread t;
  TelnetLink link(t.loop);
  EXPECT_EQ(ConnectTo(t, link, "127.0.0.1", test::FreeLoopbackPort()), "Connection refused");
  EXPECT_FALSE(t.Run([&] { return link.Connected(); }));
}

TEST(TelnetLink, MissingHostOrBadPortIsAnError) {
  test::LoopThread t;
  TelnetLink link(t.loop);
  struct Case {
    std::string host;
    int port;
    std::string message;
  };
  for (const Case& c : {Case{"", 23, "A host is required"}, Case{"127.0.0.1", 70000, "Invalid port 70000"}})
    EXPECT_EQ(ConnectTo(t, link, c.host, c.port), c.message);
}

TEST(TelnetLink, EveryByteButNulPassesAndIacIacIsOne255) {
  std::string stream;
  std::string expected;
  for (int b = 0; b < 256; ++b) {
    stream.push_back(static_cast<char>(b));
    if (b == 255) stream.push_back(static_cast<char>(b));
    if (b != 0) expected.push_back(static_cast<char>(b));
  }
  test::LoopbackTelnetPeer peer;
  test::LoopThread t;
  TelnetLink link(t.loop);
  ReceivedData got;
  Collect(link, got);
  ASSERT_EQ(ConnectTo(t, link, "127.0.0.1", peer.Port()), "");
  ASSERT_TRUE(peer.WaitConnections(1, 5s));
  peer.Send(stream);
  EXPECT_TRUE(WaitFor([&] { return got.Get().size() >= expected.size(); }, 5000ms));
  EXPECT_EQ(got.Get(), expected);
  t.Run([&] { link.Close(); });
}

TEST(TelnetLink, PeerClosingIsReported) {
  test::LoopbackTelnetPeer peer;
  test::LoopThread t;
  TelnetLink link(t.loop);
  std::atomic<bool> closed{false};
  link.OnClosed([&](const std::string&) { closed = true; });
  ASSERT_EQ(ConnectTo(t, link, "127.0.0.1", peer.Port()), "");
  ASSERT_TRUE(peer.WaitConnections(1, 5s));
  peer.DropClient();
  EXPECT_TRUE(WaitFor([&] { return closed.load(); }, 5000ms));
  EXPECT_FALSE(t.Run([&] { return link.Connected(); }));
}

TEST(TelnetLink, LoginSendsTheUserAndThePasswordOneWaitApart) {
  test::LoopbackTelnetPeer peer;
  test::LoopThread t;
  TelnetLink link(t.loop);
  Outcome login;
  const auto start = std::chrono::steady_clock::now();
  t.Run([&] {
    link.SetHost("127.0.0.1");
    link.SetPort(peer.Port());
    link.ConnectAndLogIn({[] { return "u1"; }, [] { return "pw"; }, 1000ms}, login.Handler());
  });
  ASSERT_TRUE(peer.WaitReceived("u1\r\n", 5s));
  const auto userAt = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(peer.WaitReceived("u1\r\npw\r\n", 5s));
  const auto passwordAt = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(login.Get(), "");
  EXPECT_GE(userAt, 1000ms);
  EXPECT_GE(passwordAt - userAt, 800ms);
  EXPECT_LT(passwordAt - userAt, 1600ms);
  EXPECT_TRUE(t.Run([&] { return link.Connected(); }));

  // A peer that hangs up during the login ends it with the reason; the
  // loss is not reported a second time.
  std::atomic<int> closedReports{0};
  link.OnClosed([&](const std::string&) { ++closedReports; });
  Outcome second;
  t.Run([&] { link.ConnectAndLogIn({[] { return "u1"; }, [] { return "pw"; }, 1000ms}, second.Handler()); });
  ASSERT_TRUE(peer.WaitConnections(2, 5s));
  peer.DropClient();
  EXPECT_EQ(second.Get(), "the peer closed the connection");
  EXPECT_EQ(closedReports, 0);
  EXPECT_FALSE(t.Run([&] { return link.Connected(); }));
}

// A peer that sends option requests and reads nothing: the answers pile up
// and the link counts as lost, at the byte bound or, below it, when nothing
// has gone out for too long. The loop is never held meanwhile.
TEST(TelnetLink, PeerThatDoesNotReadIsLost) {
  struct Case {
    const char* name;
    std::size_t flood;  // bytes of requests; 0: without end
    TelnetLimits limits;
    std::string message;
  };
  // Every request answered, as a peer could make happen before the cap.
  TelnetLimits answering;
  answering.maxAnswers = SIZE_MAX;
  TelnetLimits patient = answering;
  patient.maxUnsent = 64u << 20;
  patient.maxUnsentAge = 500ms;
  const Case cases[] = {
      {"endless flood", 0, answering, "the peer does not read: more than 16384 bytes to send are waiting"},
      // More than the system's send buffer can take, less than the bound.
      {"stalled answers", 12u << 20, patient, "the peer does not read: nothing sent for 500 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::NegotiationFlood flood(c.flood);
    test::LoopThread t;
    TelnetLink link(t.loop);
    std::promise<std::string> lost;
    link.OnClosed([&](const std::string& message) { lost.set_value(message); });
    t.Run([&] { link.SetLimits(c.limits); });
    ASSERT_EQ(ConnectTo(t, link, "127.0.0.1", flood.Port()), "");
    auto reason = lost.get_future();
    ASSERT_EQ(reason.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(reason.get(), c.message);
    EXPECT_FALSE(t.Run([&] { return link.Connected(); }));
  }
}

// The answer to a request cannot be sent (the peer reset the connection
// right after sending): the data read with the request still arrives.
TEST(TelnetLink, DataReadWithAnAnswerThatFailsIsDelivered) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  test::LoopThread t;
  TelnetLink link(t.loop);
  ReceivedData got;
  Collect(link, got);
  std::atomic<bool> closed{false};
  link.OnClosed([&](const std::string&) { closed = true; });
  Outcome connected;
  t.Run([&] {
    link.SetHost("127.0.0.1");
    link.SetPort(acceptor.local_endpoint().port());
    link.Connect(connected.Handler());
  });
  asio::ip::tcp::socket peer = acceptor.accept();
  ASSERT_EQ(connected.Get(), "");

  // Hold the loop so that data and reset wait together in the socket.
  std::promise<void> release;
  asio::post(t.loop, [gate = release.get_future().share()] { gate.wait(); });
  asio::write(peer, asio::buffer("CALL 0001\r\n" + Bytes({IAC, DO, 1})));
  peer.set_option(asio::socket_base::linger(true, 0));
  peer.close();  // a reset, not a close
  std::this_thread::sleep_for(200ms);
  release.set_value();

  EXPECT_TRUE(WaitFor([&] { return closed.load(); }, 5000ms));
  EXPECT_EQ(got.Get(), "CALL 0001\r\n");
}

// A silent connection is watched with the service's keepalive settings.
TEST(TelnetLink, SilentConnectionIsWatchedByKeepalive) {
  test::LoopbackTelnetPeer peer;
  test::LoopThread t;
  TelnetLink link(t.loop);
  ASSERT_EQ(ConnectTo(t, link, "127.0.0.1", peer.Port()), "");
  auto ss = test::RunProgram(
      {"/usr/bin/ss", "-tnoH", "state", "established", "( dport = :" + std::to_string(peer.Port()) + " )"});
  // The first probe is due within the idle time of a minute.
  EXPECT_TRUE(std::regex_search(ss.out, std::regex(R"(timer:\(keepalive,(1min|5\dsec),)"))) << ss.out << ss.err;
  t.Run([&] { link.Close(); });
}

// busybox telnetd negotiates first and runs a program on a terminal; the
// program reads the login and prints records, one of them with byte 255.
TEST(TelnetLink, LogsIntoBusyboxTelnetdAndReceivesItsOutput) {
  ASSERT_FALSE(test::BusyboxTelnetd::Binary().empty()) << "busybox telnetd missing: run scripts/install-deps.sh";
  test::TempDir dir;
  std::string program = dir / "pbx.sh";
  test::WriteFile(program,
                  "#!/bin/sh\n"
                  "stty -echo -onlcr\n"
                  "read user\n"
                  "read password\n"
                  "printf 'user=%s password=%s\\n' \"$user\" \"$password\"\n"
                  "printf '0001 10:05 4711 \\377 done\\n'\n"
                  "sleep 30\n");
  ::chmod(program.c_str(), 0755);
  test::BusyboxTelnetd server(program);

  test::LoopThread t;
  TelnetLink link(t.loop);
  ReceivedData got;
  Collect(link, got);
  Outcome login;
  t.Run([&] {
    link.SetHost("127.0.0.1");
    link.SetPort(server.Port());
    link.ConnectAndLogIn({[] { return "pbxuser"; }, [] { return "s3cret"; }, 1000ms}, login.Handler());
  });
  EXPECT_EQ(login.Get(), "");
  std::string expected = "user=pbxuser password=s3cret\n0001 10:05 4711 \xff done\n";
  EXPECT_TRUE(WaitFor([&] { return got.Get().find(expected) != std::string::npos; }, 10000ms))
      << testing::PrintToString(got.Get());
  t.Run([&] { link.Close(); });
}

// ------------------------------------------------------------ serial port

TEST(SerialPort, PortNamesNameDevices) {
  EXPECT_EQ(SerialDevicePath("COM1"), "/dev/ttyS0");
  EXPECT_EQ(SerialDevicePath("COM3"), "/dev/ttyS2");
  EXPECT_EQ(SerialDevicePath("Com3"), "/dev/ttyS2");
  EXPECT_EQ(SerialDevicePath("cOm12"), "/dev/ttyS11");
  EXPECT_EQ(SerialDevicePath("COM12"), "/dev/ttyS11");
  EXPECT_EQ(SerialDevicePath("/dev/ttyUSB0"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDevicePath("/dev/serial/by-id/usb-FTDI-if00"), "/dev/serial/by-id/usb-FTDI-if00");
  for (const char* bad : {"", "COM", "COM0", "COMX", "LPT1", "ttyS0"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(SerialDevicePath(bad), SerialPortError);
  }
}

struct LineSettings {
  tcflag_t cflag;
  tcflag_t iflag;
  int rate;
};

// Reads the line settings through a descriptor opened before the port was
// opened exclusively (TIOCEXCL keeps later opens out, except for root).
LineSettings ReadLine(int fd) {
  termios tio{};
  ::tcgetattr(fd, &tio);
  return {tio.c_cflag, tio.c_iflag, test::ReadLineRate(fd)};
}

TEST(SerialPort, SettingsMapOntoTheLine) {
  struct Case {
    const char* ini;
    tcflag_t size;
    tcflag_t parity;  // PARENB | PARODD | CMSPAR bits
    bool twoStopBits;
    bool rtsCts;
    bool xonXoff;
    speed_t speed;
  };
  const Case cases[] = {
      {"", CS8, 0, false, false, false, B9600},
      {"BaudRate=19200\nDataBits=7\nParity=Even\nStopBits=1\nFlowControl=None", CS7, PARENB, false, false, false,
       B19200},
      {"DataBits=5\nParity=Odd\nStopBits=2", CS5, PARENB | PARODD, true, false, false, B9600},
      {"DataBits=6\nParity=Mark\nStopBits=1.5", CS6, PARENB | PARODD | CMSPAR, true, false, false, B9600},
      {"Parity=Space\nFlowControl=Hardware", CS8, PARENB | CMSPAR, false, true, false, B9600},
      {"BaudRate=115200\nFlowControl=Software", CS8, 0, false, false, true, B115200},
      {"BaudRate=Custom\nCustomBaudRate=31250", CS8, 0, false, false, false, B0},
      {"BaudRate=56000", CS8, 0, false, false, false, B0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ini);
    test::TempDir dir;
    test::WriteFile(dir / "comport1.ini", std::string("[ComPort1]\n") + c.ini + "\n");
    SerialSettings s;
    LoadComPortIni(dir / "comport1.ini", s);
    termios tio{};
    tio.c_cflag = CSTOPB | PARENB | CRTSCTS;  // whatever the line had before
    tio.c_iflag = IXON | ICRNL;
    speed_t speed = FillTermios(tio, s);
    EXPECT_EQ(speed, c.speed);
    EXPECT_EQ(tio.c_cflag & CSIZE, c.size);
    EXPECT_EQ(tio.c_cflag & (PARENB | PARODD | CMSPAR), c.parity);
    EXPECT_EQ((tio.c_cflag & CSTOPB) != 0, c.twoStopBits);
    EXPECT_EQ((tio.c_cflag & CRTSCTS) != 0, c.rtsCts);
    EXPECT_EQ((tio.c_iflag & IXON) != 0, c.xonXoff);
    EXPECT_EQ((tio.c_iflag & IXOFF) != 0, c.xonXoff);
    EXPECT_TRUE(tio.c_cflag & CLOCAL);
    EXPECT_TRUE(tio.c_cflag & CREAD);
    EXPECT_FALSE(tio.c_iflag & ICRNL);  // bytes pass unchanged
    if (c.speed != B0) {
      EXPECT_EQ(cfgetospeed(&tio), c.speed);
    }
  }
}

// A pseudo-terminal keeps the rate and the flow control it is given (not
// the data bits or parity, which the mapping test above covers).
TEST(SerialPort, OpenAppliesTheRateAndFlowToTheDevice) {
  test::PtyPair pty;
  test::LoopThread t;
  SerialPort port(t.loop);
  test::TempDir dir;
  test::WriteFile(dir / "comport5.ini", "[ComPort1]\r\nPort=" + pty.PortPath() +
                                            "\r\nBaudRate=19200\r\nDataBits=7\r\nParity=Even\r\nStopBits=1\r\n"
                                            "FlowControl=None\r\n");
  port.LoadSettings(dir / "comport5.ini");
  int observer = ::open(pty.PortPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(observer, 0);
  t.Run([&] { port.Open(); });
  LineSettings line = ReadLine(observer);
  EXPECT_EQ(line.rate, 19200);
  EXPECT_FALSE(line.cflag & CRTSCTS);
  EXPECT_FALSE(line.iflag & (IXON | IXOFF));
  t.Run([&] { port.Close(); });

  // A custom rate that has no constant of its own.
  port.Settings().baudRate = kCustomBaudRate;
  port.Settings().customBaudRate = 31250;
  port.Settings().flow = FlowSettingsOf(FlowControl::Software, port.Settings().flow);
  t.Run([&] { port.Open(); });
  line = ReadLine(observer);
  EXPECT_EQ(line.rate, 31250);
  EXPECT_TRUE(line.iflag & IXON);
  EXPECT_TRUE(line.iflag & IXOFF);
  t.Run([&] { port.Close(); });
  ::close(observer);
}

TEST(SerialPort, PortHeldElsewhereCannotBeOpened) {
  test::PtyPair pty;
  test::LoopThread t;
  SerialPort first(t.loop), second(t.loop);
  first.Settings().port = second.Settings().port = pty.PortPath();
  t.Run([&] { first.Open(); });
  try {
    t.Run([&] { second.Open(); });
    FAIL() << "opened a port that is held";
  } catch (const SerialPortError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open com port " + pty.PortPath() + ": Device or resource busy");
  }
  EXPECT_FALSE(second.Connected());
  t.Run([&] { first.Close(); });

  // Another program holding the port the same way.
  test::PortHolder holder(pty.PortPath());
  EXPECT_THROW(t.Run([&] { second.Open(); }), SerialPortError);
  EXPECT_FALSE(second.Connected());
}

TEST(SerialPort, MissingDeviceNamesTheSystemsReason) {
  test::LoopThread t;
  SerialPort port(t.loop);
  port.Settings().port = "/dev/tarvex-no-such-port";
  try {
    t.Run([&] { port.Open(); });
    FAIL();
  } catch (const SerialPortError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to open com port /dev/tarvex-no-such-port: No such file or directory");
  }
}

TEST(SerialPort, ReceivesEveryByteButNulAndWrites) {
  test::PtyPair pty;
  test::LoopThread t;
  SerialPort port(t.loop);
  port.Settings().port = pty.PortPath();
  ReceivedData got;
  port.OnReceive([&](std::string_view d) {
    std::lock_guard g(got.mutex);
    EXPECT_FALSE(d.empty());
    got.data += d;
    ++got.events;
  });
  t.Run([&] { port.Open(); });
  std::string all, expected;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    if (b) expected.push_back(static_cast<char>(b));
  }
  pty.Write(all);
  EXPECT_TRUE(WaitFor([&] { return got.Get().size() >= expected.size(); }, 5000ms));
  EXPECT_EQ(got.Get(), expected);

  // Only NUL bytes: nothing waits once they are dropped, so no event.
  int before = got.events;
  pty.Write(std::string(5, '\0'));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(got.events, before);

  t.Run([&] { port.Write("ATZ\r"); });
  EXPECT_EQ(pty.Read(2000ms), "ATZ\r");
  t.Run([&] { port.Close(); });
}

// A restarted service must not throw away what the PBX printed meanwhile.
TEST(SerialPort, BytesWaitingBeforeTheOpenAreKept) {
  test::PtyPair pty;
  pty.Write("printed while nobody listened\r\n");
  std::this_thread::sleep_for(200ms);
  test::LoopThread t;
  SerialPort port(t.loop);
  port.Settings().port = pty.PortPath();
  ReceivedData got;
  port.OnReceive([&](std::string_view d) {
    std::lock_guard g(got.mutex);
    got.data += d;
  });
  t.Run([&] { port.Open(); });
  EXPECT_TRUE(WaitFor([&] { return got.Get() == "printed while nobody listened\r\n"; }, 5000ms)) << got.Get();
  t.Run([&] { port.Close(); });
}

TEST(SerialPort, DisappearingDeviceIsReported) {
  test::PtyPair pty;
  test::LoopThread t;
  SerialPort port(t.loop);
  port.Settings().port = pty.PortPath();
  std::atomic<bool> lost{false};
  port.OnLost([&](const std::string&) { lost = true; });
  t.Run([&] { port.Open(); });
  pty.Stop();
  EXPECT_TRUE(WaitFor([&] { return lost.load(); }, 5000ms));
  EXPECT_FALSE(t.Run([&] { return port.Connected(); }));
}

}  // namespace
}  // namespace tarvex
