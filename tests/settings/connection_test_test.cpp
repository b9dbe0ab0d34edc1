// The "Open" button: a channel's stored link opened live, against a real
// pseudo-terminal pair (socat), a real telnet peer on a loopback port and
// real TCP clients that call a listening channel from loopback addresses,
// and the built collector service holding a port.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>


#include <QElapsedTimer>
#include <QTimer>

#include "settings/connection_test.h"
#include "settings_core/one_copy.h"
#include "settings_core/system_checks.h"
#include "settings/port_owner.h"
#include "config/comport_ini.h"
#include "config/settings_catalogue.h"
#include "tests/settings/form_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/pty_pair.h"
#include "tests/support/tcp_caller.h"
#include "tests/support/telnet_peer.h"

namespace tarvex::test {
namespace {

using namespace std::chrono_literals;

// Indexes into the form's comLeds, in this order from 0 to 4.
enum Led { kCon, kCts, kDsr, kRx, kTx };

// A TCP socket listening on every address, on `port` or (0) on a port the
// system picks; -1 when another socket listens there. Connections that
// linger after their close (TIME_WAIT) do not count.
int ListenOn(int port) {
  // SOCK_CLOEXEC keeps the socket out of child processes that the tests start, such as the
  // collector service.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  // Backlog 4 is enough for the few callers a test makes, and any failed step closes the socket
  // and returns -1.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Reads back the port the system chose for ListenOn(0), converted to host byte order.
int PortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

class ConnectionTestTest : public FormTest {
 protected:
  // The form loads the vendor list at start, so the fixture's catalogue answers pbxvendors with
  // one vendor.
  ConnectionTestTest() { catalogue_.Set("pbxvendors", R"([{"Name":"Avaya","id":"av"}])"); }

  // Channel n as a serial channel on `port`, saved as the Setup dialog would.
  void StoreSerialChannel(int n, const std::string& port) {
    // ConType 0 stores a serial channel; the telnet and listen helpers below store 1 and 2.
    WriteSetting(ChannelSetting("ConType", n), "0");
    SerialSettings s;
    s.port = port;
    // The serial settings go into the channel's ini file in the app directory rather than the
    // settings store; the directory is given with its trailing slash.
    SaveComPortIni(ComPortIniPath(appDir_.path().string() + "/", n), s);
  }
  void StoreTelnetChannel(int n, int port, const std::string& user, const std::string& password) {
    WriteSetting(ChannelSetting("ConType", n), "1");
    WriteSetting(ChannelSetting("ConIP", n), "127.0.0.1");
    WriteSetting(ChannelSetting("ConPort", n), std::to_string(port));
    WriteSetting(ChannelSetting("ConUser", n), user);
    WriteSetting(ChannelSetting("ConPassword", n), password);
  }
  void StoreListenChannel(int n, int port, const std::string& pbx) {
    WriteSetting(ChannelSetting("ConType", n), "2");
    WriteSetting(ChannelSetting("ConIP", n), pbx);
    WriteSetting(ChannelSetting("ConPort", n), std::to_string(port));
  }
  void ClickOpen(int n) {
    // Tabs count from 0 and channels from 1, so channel 1 is tab 0.
    form()->pagetab->setCurrentIndex(n - 1);
    QTest::mouseClick(form()->openButton, Qt::LeftButton);
  }
  QString Terminal() const { return form()->terminalView->toPlainText(); }
  bool Lit(Led led) const { return form()->comLeds[led]->isLit(); }
};

TEST_F(ConnectionTestTest, SerialArrivalsShowTheWholeRelayBufferAndLightTheLeds) {
  PtyPair pty;
  StoreSerialChannel(1, pty.PortPath());
  ASSERT_TRUE(StartAndLoad());
  // CON stays dark until Open is clicked.
  EXPECT_FALSE(Lit(kCon));

  ClickOpen(1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Lit(kCon); }, 5000)) << "CON lights when the port opens";
  EXPECT_TRUE(VisibleMessages().isEmpty());

  // Rx is lit as each arrival is shown, and goes out again afterwards.
  int arrivals = 0, rxLitOnArrival = 0;
  // Counts every relay change and how many of them found Rx lit at that moment; the two counts
  // must end up equal.
  QObject::connect(windows().portOwner(), &settings::PortOwner::relayChanged, [&] {
    ++arrivals;
    rxLitOnArrival += Lit(kRx);
  });

  pty.Write("AB");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "AB"; }, 5000)) << Terminal().toStdString();
  // The label holds a receive time after its prefix: either a year starting "20" or at least
  // something longer than the bare prefix.
  EXPECT_TRUE(form()->Label11->text().startsWith("Last Data Recevied : 20") ||
              form()->Label11->text().size() > QString("Last Data Recevied : ").size())
      << form()->Label11->text().toStdString();
  // The marker proves the next arrival rewrites the label instead of leaving the old text.
  form()->Label11->setText("marker");
  pty.Write("CD");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "ABCD"; }, 5000)) << Terminal().toStdString();
  EXPECT_TRUE(form()->Label11->text().startsWith("Last Data Recevied : ")) << "updated on each arrival";
  // The relay keeps everything received, "AB" then "CD".
  EXPECT_EQ(windows().portOwner()->relay(), "ABCD");
  EXPECT_EQ(rxLitOnArrival, arrivals);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Lit(kRx); }, 2000));
  EXPECT_FALSE(Lit(kCts)) << "a pseudo-terminal has no modem lines";
  EXPECT_FALSE(Lit(kDsr));

  // Opening the open port again keeps it open and its data flowing.
  ClickOpen(1);
  // CR LF from the port is shown as a single newline.
  pty.Write("\r\nEF");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "ABCD\nEF"; }, 5000)) << Terminal().toStdString();
  EXPECT_TRUE(Lit(kCon));
  EXPECT_TRUE(VisibleMessages().isEmpty());

  // The adapter pulled out: CON goes out. Plugged in again, Open brings it
  // back and the relay buffer goes on where it was.
  pty.Stop();
  // Stopping the pseudo-terminal must put CON out without any click.
  EXPECT_TRUE(QTest::qWaitFor([&] { return !Lit(kCon); }, 5000));
  pty.Start();
  ClickOpen(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Lit(kCon); }, 5000));
  pty.Write("GH");
  // The buffer continues after the reconnect instead of starting over.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Terminal() == "ABCD\nEFGH"; }, 5000)) << Terminal().toStdString();
}

TEST_F(ConnectionTestTest, PortHeldByAnotherProcessShowsTheComPortError) {
  PtyPair pty;
  StoreSerialChannel(1, pty.PortPath());
  // Another program (the collector, say) holds the port.
  ChildProcess holder({"/usr/bin/flock", pty.PortPath(), "sleep", "60"});
  // The child starts asynchronously, so this polls for up to 10 s: when a non-blocking exclusive
  // flock of our own fails, the child holds the lock.
  ASSERT_TRUE(WaitFor([&] {
    int fd = ::open(pty.PortPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) ::close(fd);
    return held;
  }, 10s));
  ASSERT_TRUE(StartAndLoad());
  ClickOpen(1);
  std::string message = TakeMessage();
  // The first 22 characters are exactly "Error Opening Com Port".
  EXPECT_EQ(message.substr(0, 22), "Error Opening Com Port") << message;
  EXPECT_NE(message.find(pty.PortPath()), std::string::npos) << "names the port: " << message;
  EXPECT_FALSE(Lit(kCon));
}

TEST_F(ConnectionTestTest, TelnetLoginUsesTheStoredSettingsWithItsWaitsWhileTheWindowKeepsReacting) {
  LoopbackTelnetPeer peer;  // sends no telnet commands: CR goes out as CR LF
  StoreTelnetChannel(2, peer.Port(), "smdr", "pw");
  ASSERT_TRUE(StartAndLoad());
  // Typed but not saved: the stored address is used.
  tab(2)->edtIP->setText("127.0.0.9");
  tab(2)->edtPort->setText("1");

  // The window's event loop keeps running through the 8 s of the login.
  QElapsedTimer sinceTick;
  qint64 longestGap = 0;
  QTimer ticker;
  // Ticks every 50 ms and records the largest gap between ticks; a gap of a second or more would
  // mean the login blocked the event loop.
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longestGap = std::max(longestGap, sinceTick.restart());
  });
  bool finished = false, ok = false;
  QObject::connect(form()->connectionTest(), &settings::ConnectionTest::telnetOpenFinished, [&](bool result) {
    finished = true;
    ok = result;
  });

  ClickOpen(2);
  sinceTick.start();
  ticker.start(50);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.Connections() == 1; }, 5000));
  QElapsedTimer sinceConnect;
  sinceConnect.start();

  // Deliveries during the waits are shown at once, each on a line of its own.
  ASSERT_TRUE(peer.Send("AB"));
  // The terminal starts with "Waiting..." and each delivery is shown on its own line at once, even
  // during the login waits.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "Waiting...\nAB"; }, 5000)) << Terminal().toStdString();
  form()->Label11->setText("marker");
  ASSERT_TRUE(peer.Send("CD"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "Waiting...\nAB\nCD"; }, 5000)) << Terminal().toStdString();
  EXPECT_TRUE(form()->Label11->text().startsWith("Last Data Recevied : "));

  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.Received().find("smdr\r\n") != std::string::npos; }, 8000));
  const qint64 userAt = sinceConnect.elapsed();
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished; }, 8000));
  const qint64 passwordAt = sinceConnect.elapsed();
  ticker.stop();
  EXPECT_TRUE(ok);
  EXPECT_EQ(peer.Received(), "smdr\r\npw\r\n");
  // The user name is expected 3.8 to 6 s after the connect and the password no sooner than 7.8 s:
  // two waits of about 4 s each, with 200 ms of slack below.
  EXPECT_GE(userAt, 3800);
  EXPECT_LT(userAt, 6000);
  EXPECT_GE(passwordAt, 7800);
  EXPECT_LT(longestGap, 1000) << "the window stopped reacting for " << longestGap << " ms";
  // A telnet link does not light CON.
  EXPECT_FALSE(Lit(kCon)) << "the LEDs follow the serial port alone";

  // A second Open fails and leaves the link as it is.
  ClickOpen(2);
  // The first 31 characters are exactly "Error Opening TCP/IP Connection".
  EXPECT_EQ(TakeMessage().substr(0, 31), "Error Opening TCP/IP Connection");
  EXPECT_TRUE(form()->connectionTest()->telnetConnected());
  // The refused second Open made no new connection, and the first link still delivers.
  EXPECT_EQ(peer.Connections(), 1);
  ASSERT_TRUE(peer.Send("EF"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return Terminal() == "Waiting...\nAB\nCD\nEF"; }, 5000)) << Terminal().toStdString();
}

TEST_F(ConnectionTestTest, SerialDataReplacesTelnetLinesWithTheRelayBuffer) {
  PtyPair pty;
  LoopbackTelnetPeer peer;
  StoreSerialChannel(1, pty.PortPath());
  StoreTelnetChannel(2, peer.Port(), "", "");
  ASSERT_TRUE(StartAndLoad());
  ClickOpen(1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Lit(kCon); }, 5000));
  pty.Write("S1");
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "S1"; }, 5000));
  ClickOpen(2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return peer.Connections() == 1; }, 5000));
  ASSERT_TRUE(peer.Send("T1"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == "S1\nT1"; }, 5000)) << Terminal().toStdString();
  pty.Write("S2");
  // Serial data replaces the whole view with the relay buffer, so the telnet line "T1" disappears.
  EXPECT_TRUE(QTest::qWaitFor([&] { return Terminal() == "S1S2"; }, 5000)) << Terminal().toStdString();
}

TEST_F(ConnectionTestTest, ListenShowsWhatThePbxSendsAndRefusesOthersUntilTheProgramEnds) {
  // test::FreePort chooses the port, so the test does not depend on a fixed number.
  const int port = test::FreePort();
  const std::string p = std::to_string(port);
  StoreListenChannel(4, port, "127.0.0.1");
  ASSERT_TRUE(StartAndLoad());
  ClickOpen(4);
  EXPECT_TRUE(VisibleMessages().isEmpty());
  EXPECT_EQ(form()->connectionTest()->listeningPort(), port);
  // The banner names the port and the one address allowed to connect.
  const QString listening = "Waiting...\n-- TCP/IP Listening on Port " + QString::fromStdString(p) +
                            " (only 127.0.0.1 may connect) --";
  EXPECT_EQ(Terminal(), listening);
  // The bare prefix with no time after it means nothing has arrived yet.
  EXPECT_EQ(form()->Label11->text(), "Last Data Recevied :") << "no data has arrived yet";

  TcpCaller pbx("127.0.0.1", "127.0.0.1", port);
  pbx.Send("AB\r\n");
  // "AB\r\n" shows as "AB" followed by a newline, after a line naming the caller's address.
  const QString connected = listening + "\n-- Connected TCP/IP LISTEN mode from 127.0.0.1 --\nAB\n";
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal() == connected; }, 5000)) << Terminal().toStdString();
  EXPECT_TRUE(form()->Label11->text().startsWith("Last Data Recevied : ")) << form()->Label11->text().toStdString();
  EXPECT_NE(form()->Label11->text(), "Last Data Recevied :");

  // Another address is turned away and named; the PBX goes on.
  TcpCaller stranger("127.0.0.2", "127.0.0.1", port);
  EXPECT_TRUE(stranger.WaitClosed(5s));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Terminal().contains("-- TCP/IP Connection Refused from 127.0.0.2 --"); },
                              5000))
      << Terminal().toStdString();
  pbx.Send("CD");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Terminal().endsWith("\nCD"); }, 5000)) << Terminal().toStdString();
  EXPECT_FALSE(Lit(kCon)) << "the LEDs follow the serial port alone";

  // Open again: the port stays open and the PBX stays connected.
  ClickOpen(4);
  // A second Open keeps the listening socket and the connected PBX, and only adds an "Already
  // listening" line.
  EXPECT_TRUE(Terminal().endsWith("-- Already listening on Port " + QString::fromStdString(p) +
                                  " (only 127.0.0.1 may connect) --"))
      << Terminal().toStdString();
  pbx.Send("EF");
  EXPECT_TRUE(QTest::qWaitFor([&] { return Terminal().endsWith("\nEF"); }, 5000)) << Terminal().toStdString();
  EXPECT_TRUE(VisibleMessages().isEmpty());

  pbx.Close();
  EXPECT_TRUE(QTest::qWaitFor([&] { return Terminal().contains("-- TCP/IP Connection Closed = "); }, 5000))
      << Terminal().toStdString();

  // The program's end closes the port.
  CloseWindows();
  // The bind succeeds only if closing the windows released the listening port.
  int again = ListenOn(port);
  EXPECT_GE(again, 0) << "port " << port << " is still held";
  if (again >= 0) ::close(again);
}

TEST_F(ConnectionTestTest, ListenPortHeldElsewhereSaysWhoHoldsIt) {
  // Channel 5's port is held by this very program.
  const int held = ListenOn(0);
  ASSERT_GE(held, 0);
  StoreListenChannel(5, PortOf(held), "127.0.0.1");
  // Channel 6 is collected already: the built service listens on its port.
  // Its account is not validated, so it arms no upload; nothing leaves.
  const int servicePort = test::FreePort();
  StoreListenChannel(6, servicePort, "127.0.0.1");
  // Channel 6 is enabled for the service; all eight S3 endpoints point at a loopback address.
  WriteSetting("PBXEnable6", "1");
  WriteSetting("FirstSetting", "1");
  WriteSetting("Login", "0");
  WriteSetting("UpdateSite", "");
  for (int i = 0; i < 8; ++i) WriteSetting("S3Endpoint" + std::to_string(i), "http://127.0.0.1:9");
  // The service reads the test's settings file and app directory from its environment and runs in
  // the app directory; err.txt from there is printed if it never listens.
  ChildProcess collector({BuiltProgram("tarvexcollectorservice")},
                         {{"TARVEX_SETTINGS", store_.file()}, {"TARVEX_APP_DIR", appDir_.path().string()}},
                         appDir_.path().string());
  ASSERT_TRUE(WaitFor(
      [&] {
        std::optional<settings::PortListener> l = settings::TcpPortListener(servicePort);
        return l && l->program == "tarvexcollectorservice";
      },
      10s))
      << "the service did not listen: " << ReadFile(appDir_ / "err.txt");
  // The listener lookup must report the child's own process id.
  EXPECT_EQ(settings::TcpPortListener(servicePort)->pid, collector.pid());
  ASSERT_TRUE(StartAndLoad());

  ClickOpen(5);
  std::string message = TakeMessage();
  // rfind(text, 0) == 0 is a starts-with check: the message opens with the header and the system's
  // reason.
  EXPECT_EQ(message.rfind("Error Opening TCP/IP Listen Port\n\nCannot listen on port " +
                              std::to_string(PortOf(held)) + ": Address already in use",
                          0),
            0u)
      << message;
  // A port held by another program is reported with that program's name and process id, here this
  // test binary itself.
  EXPECT_NE(message.find("held by the program settings_tests (process " + std::to_string(::getpid()) + ")"),
            std::string::npos)
      << message;

  ClickOpen(6);
  message = TakeMessage();
  // The collector service is named as the holder by its process id and port, while the system's
  // error text is still kept in the message.
  EXPECT_EQ(message.rfind("Error Opening TCP/IP Listen Port\n\nThe collector service (process " +
                              std::to_string(collector.pid()) + ") holds port " + std::to_string(servicePort) +
                              ": it is listening for this PBX already.",
                          0),
            0u)
      << message;
  EXPECT_NE(message.find("Address already in use"), std::string::npos) << message;
  // A failed listen leaves no port recorded and the terminal untouched.
  EXPECT_EQ(form()->connectionTest()->listeningPort(), 0);
  EXPECT_EQ(Terminal(), "Waiting...");
  ::close(held);
}

// One way the Open of channel 3 can fail; conIP defaults to the loopback address.
struct OpenFailure {
  const char* name;
  const char* conType;  // nullptr: never saved
  const char* conPort;
  const char* messageStart;  // nullptr: nothing is shown
  const char* conIP = "127.0.0.1";
};

// Combines the connection fixture with a parameter, so every case starts with a fresh form and
// store.
class OpenFailureTest : public ConnectionTestTest, public ::testing::WithParamInterface<OpenFailure> {};

TEST_P(OpenFailureTest, OpensNothing) {
  const OpenFailure& c = GetParam();
  ASSERT_TRUE(StartAndLoad());
  // Stored after the load: Open reads the store, not the form.
  if (c.conType) WriteSetting("ConType3", c.conType);
  WriteSetting("ConIP3", c.conIP);
  if (c.conPort) WriteSetting("ConPort3", c.conPort);
  ClickOpen(3);
  // It waits up to 10 s when a message is expected and only 500 ms to confirm that none appears.
  std::string message = TakeMessage(c.messageStart ? 10000 : 500);
  if (c.messageStart) EXPECT_EQ(message.rfind(c.messageStart, 0), 0u) << message;
  else EXPECT_EQ(message, "");
  EXPECT_FALSE(Lit(kCon));
  EXPECT_FALSE(form()->connectionTest()->telnetConnected());
  EXPECT_EQ(form()->connectionTest()->listeningPort(), 0);
  // Each case must leave no port open, no telnet link, no listening port and the terminal at its
  // first line.
  EXPECT_EQ(Terminal(), "Waiting...");
}

// ConType 3 is no known type and opens nothing without a message. Port 65536 is one above the
// largest TCP port, and a host name is refused for listening because an IP address is required.
// Port 1 of the loopback address is expected to refuse the telnet connection.
INSTANTIATE_TEST_SUITE_P(
    Channels, OpenFailureTest,
    ::testing::Values(OpenFailure{"NeverSaved", nullptr, "23", "No connection type is saved for channel 3"},
                      OpenFailure{"NotANumber", "telnet", "23", "'telnet' is not a valid integer value"},
                      OpenFailure{"OtherType", "3", "23", nullptr},
                      OpenFailure{"ListenPortNotANumber", "2", "twenty", "Error Opening TCP/IP Listen Port"},
                      OpenFailure{"ListenPortOutOfRange", "2", "65536", "Error Opening TCP/IP Listen Port"},
                      OpenFailure{"ListenAddressNoIp", "2", "5000",
                                  "Error Opening TCP/IP Listen Port\n\n'pbx.example.test' is not an IP address",
                                  "pbx.example.test"},
                      OpenFailure{"Refused", "1", "1", "Error Opening TCP/IP Connection"},
                      OpenFailure{"PortNotANumber", "1", "twenty", "Error Opening TCP/IP Connection"}),
    [](const ::testing::TestParamInfo<OpenFailure>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarvex::test
