// The capture module as the service uses it: the opening of the channels
// at start-up with its log lines, the receive path into the raw files, the
// data-log tick, and links that recover. Real peers throughout: socat
// pseudo-terminal pairs and loopback telnet peers.
#include "capture/capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/file_helpers.h"
#include "config/settings_store.h"
#include "tests/capture/capture_rig.h"
#include "tests/support/pty_pair.h"
#include "tests/support/telnet_peer.h"
#include "tests/support/busybox_telnetd.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
using test::CaptureRig;
using test::LocalAt;
using test::ReadFile;
using test::WaitFor;
using testing::ElementsAre;

// Builds a string from byte values, so test data can hold NUL and bytes above 127 without escapes.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The messages of the recorded events at one level. The tests below look for errors at level 1,
// for warnings about data that is not kept or waits at level 2, and expect 0 for ordinary progress
// lines.
std::vector<std::string> LinesWithLevel(const test::RecordingEventSink& sink, int level) {
  std::vector<std::string> out;
  for (const auto& e : sink.Events())
    if (e.level == level) out.push_back(e.message);
  return out;
}

bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// ------------------------------------------------------------ start-up

TEST(CaptureStartUp, SerialChannelLogsEachStepWithItsNumber) {
  test::PtyPair pty;
  CaptureRig rig;
  // Only channel 3 is configured, so every line must end in " (3)". No tick runs here, so all the
  // lines come from the opening.
  rig.SerialChannel(3, pty.PortPath());
  rig.OpenChannels();
  const std::string port = pty.PortPath();
  // A serial channel's opening gives four lines in this order: where its file is, the port it
  // names, the open, and the rate.
  EXPECT_THAT(rig.Lines(), ElementsAre("Try Load Settings from " + rig.config.appPath + "comport3.ini (3)",
                                       "Setting Loaded " + port + " (3)", port + " Opened (3)",
                                       "Comport " + port + " Open BaudRate 9600 (3)"));
  EXPECT_TRUE(LinesWithLevel(rig.recorded.sink, 1).empty());
}

TEST(CaptureStartUp, TelnetChannelConnectsWaitsAndLogsIn) {
  test::LoopbackTelnetPeer peer("login: ");
  CaptureRig rig;
  // SetTiming({}) restores the full waits, which the duration check below relies on.
  rig.capture->SetTiming({});  // the real 4000 ms waits
  rig.TelnetChannel(2, peer.Port(), "pbxuser", "s3cret!");
  // With raw file names set, what the peer sends after the login is kept instead of dropped.
  rig.capture->SetFirstRawFileNames();
  auto start = std::chrono::steady_clock::now();
  rig.OpenChannels();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(rig.Lines(), ElementsAre("Try Connect to 127.0.0.1 Port " + std::to_string(peer.Port()) + " (2)",
                                       "Connected TCP/IP mode (2)"));
  // A peer that never spoke telnet gets CR LF after each. The opening ends
  // once the password is with the system; the peer reads it a moment later.
  EXPECT_TRUE(peer.WaitReceived("pbxuser\r\ns3cret!\r\n", 2s));
  EXPECT_EQ(peer.Received(), "pbxuser\r\ns3cret!\r\n");
  // At least two of the 4000 ms waits: one before the user name and one before the password.
  EXPECT_GE(took, 8000ms);
  // The password must never reach the activity log.
  for (const auto& line : rig.Lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST(CaptureStartUp, LoginUsesTheCarriageReturnRuleOfThePeer) {
  struct Case {
    const char* name;
    std::string greeting;
    std::string user;
    std::string expected;
  };
  // The expected bytes differ only in the line ends. A peer that sent no negotiation gets CR LF,
  // while one that negotiated first gets its options answered and then CR alone. An empty greeting
  // and user still produce an empty line before the password.
  const Case cases[] = {
      {"never negotiates", "login: ", "u1", "u1\r\npw\r\n"},
      {"negotiates", Bytes({255, 251, 1, 255, 253, 24}),"u1",
       Bytes({255, 253, 1, 255, 251, 24}) + "u1\rpw\r"},
      {"empty user", "", "", "\r\npw\r\n"},
  };
  // Each case gets a fresh peer and rig, so the received bytes hold only that case's login.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LoopbackTelnetPeer peer(c.greeting);
    CaptureRig rig;
    rig.TelnetChannel(1, peer.Port(), c.user, "pw");
    // Whether the greeting counts depends on its arriving within the first
    // wait: give it ample time on a busy machine.
    rig.capture->SetTiming({1000ms, 60s, 60s});
    rig.OpenChannels();
    EXPECT_TRUE(peer.WaitReceived(c.expected, 2s));
    EXPECT_EQ(peer.Received(), c.expected);
  }
}

TEST(CaptureStartUp, HeldPortIsLoggedAndTheNextChannelOpens) {
  test::PtyPair pty;
  test::LoopbackTelnetPeer peer;
  CaptureRig rig;
  // Channels 1 and 2 name the same port: the second finds it held.
  rig.SerialChannel(1, pty.PortPath());
  rig.SerialChannel(2, pty.PortPath());
  rig.TelnetChannel(3, peer.Port());
  rig.OpenChannels();
  const std::string port = pty.PortPath();
  auto lines = rig.Lines();
  // Channel 1's four lines take indexes 0 to 3, and channel 2's four take 4 to 7. Channel 3's two
  // telnet lines then end at index 9, hence at least 10 lines.
  ASSERT_GE(lines.size(), 10u);
  EXPECT_EQ(lines[4], "Try Load Settings from " + rig.config.appPath + "comport2.ini (2)");
  EXPECT_EQ(lines[5], "Setting Loaded " + port + " (2)");
  EXPECT_EQ(lines[6], "Com Port Open Error = Unable to open com port " + port + ": Device or resource busy (2)");
  EXPECT_EQ(lines[7], "Comport " + port + " Open BaudRate 9600 (2)");
  EXPECT_EQ(lines[8], "Try Connect to 127.0.0.1 Port " + std::to_string(peer.Port()) + " (3)");
  EXPECT_EQ(lines[9], "Connected TCP/IP mode (3)");
  // Later lines may already tell of attempts to reopen it.
  EXPECT_EQ(LinesWithLevel(rig.recorded.sink, 1).at(0), lines[6]);
}

TEST(CaptureStartUp, PortHeldByAnotherProgram) {
  test::PtyPair pty;
  // The holder keeps the pty open for this test's lifetime, so the capture's open reports the port
  // busy.
  test::PortHolder holder(pty.PortPath());
  CaptureRig rig;
  rig.SerialChannel(4, pty.PortPath());
  rig.OpenChannels();
  // Attempts to reopen it may follow at once; the start-up's lines come first.
  auto lines = rig.Lines();
  ASSERT_GE(lines.size(), 4u);
  // Index 2 follows the file and settings lines, and the rate line still comes after the error.
  EXPECT_EQ(lines[2], "Com Port Open Error = Unable to open com port " + pty.PortPath() +
                          ": Device or resource busy (4)");
  EXPECT_EQ(lines[3], "Comport " + pty.PortPath() + " Open BaudRate 9600 (4)");
  EXPECT_EQ(LinesWithLevel(rig.recorded.sink, 1).at(0), lines[2]);
}

TEST(CaptureStartUp, RefusedConnectionGoesOnAtOnce) {
  test::PtyPair pty;
  CaptureRig rig;
  rig.capture->SetTiming({});  // real waits: none may happen here
  int closed = test::FreeLoopbackPort();
  rig.TelnetChannel(1, closed);
  rig.SerialChannel(2, pty.PortPath());
  auto start = std::chrono::steady_clock::now();
  rig.OpenChannels();
  // The full 4000 ms waits are in force, so staying under 3000 ms shows that a refused connection
  // takes no wait and that channel 2's opening follows at once.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3000ms);
  auto lines = rig.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Try Connect to 127.0.0.1 Port " + std::to_string(closed) + " (1)");
  EXPECT_EQ(lines[1], "TCP/IP Connection Open Error = Connection refused (1)");
  EXPECT_EQ(lines[2], "Try Load Settings from " + rig.config.appPath + "comport2.ini (2)");
}

TEST(CaptureStartUp, ChannelFilesAndTheirSettings) {
  CaptureRig rig;
  // Channel 5's file as the settings application writes it; COM7 is not
  // there on this machine, so the open fails, but the settings show.
  WriteSetting("PBXEnable5", "1");
  WriteSetting("ConType5", "0");
  test::WriteFile(ComPortIniPath(rig.config.appPath, 5),
                  "[ComPort1]\r\nPort=COM7\r\nBaudRate=19200\r\nStopBits=1\r\nDataBits=7\r\nParity=Even\r\n"
                  "FlowControl=None\r\n");
  // Channel 6: a custom rate gives empty rate text.
  WriteSetting("PBXEnable6", "1");
  WriteSetting("ConType6", "0");
  test::WriteFile(ComPortIniPath(rig.config.appPath, 6),
                  "[ComPort1]\r\nPort=/dev/tarvex-none\r\nBaudRate=Custom\r\nCustomBaudRate=31250\r\n");
  rig.OpenChannels();
  auto lines = rig.Lines();
  EXPECT_TRUE(Contains(lines, "Setting Loaded COM7 (5)"));
  // The message names both the configured COM7 and the device path tried for it.
  EXPECT_TRUE(Contains(lines, "Com Port Open Error = Unable to open com port COM7 (/dev/ttyS6): No such file or "
                              "directory (5)"));
  EXPECT_TRUE(Contains(lines, "Comport COM7 Open BaudRate 19200 (5)"));
  // Two spaces come before " (6)": a custom rate of 31250 is not written as rate text.
  EXPECT_TRUE(Contains(lines, "Comport /dev/tarvex-none Open BaudRate  (6)"));
}

TEST(CaptureStartUp, MissingFileIsLoggedAndTheDefaultsApply) {
  CaptureRig rig;
  WriteSetting("PBXEnable1", "1");
  WriteSetting("ConType1", "0");
  rig.OpenChannels();
  auto lines = rig.Lines();
  ASSERT_GE(lines.size(), 4u);
  // The missing file is reported first; the defaults, COM1 at 9600, then take its place.
  EXPECT_EQ(lines[0], "comport1.ini file not found.Please use Client setting FirstTime (1)");
  EXPECT_EQ(lines[1], "Try Load Settings from " + rig.config.appPath + "comport1.ini (1)");
  EXPECT_EQ(lines[2], "Setting Loaded COM1 (1)");
  // COM1 may or may not open on this machine; the rate line ends the opening.
  EXPECT_TRUE(Contains(lines, "Comport COM1 Open BaudRate 9600 (1)"));
  // The first event, the not-found line, is at error level.
  EXPECT_EQ(rig.recorded.sink.Events()[0].level, 1);
}

TEST(CaptureStartUp, ChannelsThatOpenNothingLogNothing) {
  CaptureRig rig;
  WriteSetting("PBXEnable1", "0");
  WriteSetting("ConType1", "0");
  WriteSetting("PBXEnable2", "1");
  WriteSetting("ConType2", "3");  // no link type this collector knows
  WriteSetting("ConType3", "1");  // not enabled
  WriteSetting("PBXEnable4", "01");  // the number 1: enabled
  WriteSetting("ConType4", "3");
  // Disabled channels, unknown link types and channels with no PBXEnable all open nothing and log
  // nothing. Their settings are still read, as the checks on channels 2 and 4 show.
  rig.OpenChannels();
  EXPECT_TRUE(rig.Lines().empty());
  EXPECT_TRUE(rig.Channel(2).Enabled);
  EXPECT_EQ(rig.Channel(2).ConType, 3);
  EXPECT_TRUE(rig.Channel(4).Enabled);
}

TEST(CaptureStartUp, MalformedSettingStopsAfterTheChannelsBefore) {
  struct Case {
    const char* name;
    std::function<void()> spoil;  // spoils channel 2
    std::string message;
  };
  // Each case leaves a value StrToInt rejects. An absent setting reads as empty text, hence the ''
  // in the message.
  const Case cases[] = {
      {"ConType absent", [] { WriteSetting("PBXEnable2", "1"); }, "'' is not a valid integer value"},
      {"PBXEnable text", [] { WriteSetting("PBXEnable2", "yes"); }, "'yes' is not a valid integer value"},
      {"ConPort absent",
       [] {
         WriteSetting("PBXEnable2", "1");
         WriteSetting("ConType2", "1");
         WriteSetting("ConIP2", "127.0.0.1");
       },
       "'' is not a valid integer value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PtyPair pty;
    test::PtyPair later;
    CaptureRig rig;
    rig.SerialChannel(1, pty.PortPath());
    rig.SerialChannel(3, later.PortPath());
    c.spoil();
    try {
      rig.OpenChannels();
      FAIL() << "no error";
    } catch (const SettingsError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
    // Channel 1 opened before the error, and nothing of channel 3 was logged: the opening stops at
    // the bad channel and hands the error to OpenChannels.
    EXPECT_TRUE(Contains(rig.Lines(), pty.PortPath() + " Opened (1)"));
    // A line naming channel 3 would show that the opening went past the bad channel.
    for (const auto& line : rig.Lines()) EXPECT_EQ(line.find("(3)"), std::string::npos) << line;
  }
}

// ------------------------------------------------------------ receive path

TEST(CaptureReceive, RawFileEqualsTheBufferAfterEveryEvent) {
  test::PtyPair pty;
  CaptureRig rig;
  rig.SerialChannel(1, pty.PortPath());
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string file = rig.RawFileName(1);
  std::string sent;
  for (const std::string& piece :
       std::vector<std::string>{"A", "B", "CALL 0001 10:05\r\n", std::string(5000, 'x'), "\r\n"}) {
    pty.Write(piece);
    sent += piece;
    ASSERT_TRUE(WaitFor([&] { return rig.Buffer(1) == sent; }, 5000ms));
    // Holding the channel's lock while reading the file keeps the buffer from growing between the
    // two reads.
    std::lock_guard guard(rig.Channel(1).lock);
    EXPECT_EQ(ReadFile(file), rig.Channel(1).Buffer);
  }
  // Closing at stop keeps the buffer, the name and the file.
  rig.OnLoop([&] { rig.capture->Close(); });
  EXPECT_EQ(rig.Buffer(1), sent);
  EXPECT_EQ(rig.RawFileName(1), file);
  EXPECT_EQ(ReadFile(file), sent);
}

TEST(CaptureReceive, EveryByteButNulReachesTheRawFileOverBothLinks) {
  std::string all, expected;
  for (int b = 0; b < 256; ++b) {
    all.push_back(static_cast<char>(b));
    // NUL, byte 0, is the only byte left out of the expected file.
    if (b) expected.push_back(static_cast<char>(b));
  }
  test::PtyPair pty;
  test::LoopbackTelnetPeer peer;
  CaptureRig rig;
  rig.SerialChannel(1, pty.PortPath());
  rig.TelnetChannel(2, peer.Port());
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  pty.Write(all);
  std::string escaped = all;
  escaped.insert(escaped.end(), static_cast<char>(255));  // IAC IAC: one 255
  peer.Send(escaped);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(rig.RawFileName(1)).size() >= expected.size(); }, 5000ms));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(rig.RawFileName(2)).size() >= expected.size(); }, 5000ms));
  EXPECT_EQ(ReadFile(rig.RawFileName(1)), expected);
  EXPECT_EQ(ReadFile(rig.RawFileName(2)), expected);
}

TEST(CaptureReceive, ArrivalWithOnlyNegotiationWritesTheFileAnyway) {
  test::LoopbackTelnetPeer peer;
  CaptureRig rig;
  rig.TelnetChannel(1, peer.Port());
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string file = rig.RawFileName(1);
  // No data has arrived yet, so no file exists. The negotiation alone then creates the file empty.
  ASSERT_FALSE(std::filesystem::exists(file));
  peer.Send(Bytes({255, 251, 1}));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(file); }, 5000ms));
  EXPECT_EQ(ReadFile(file), "");
}

TEST(CaptureReceive, DataWithoutARawFileIsNotKeptAndWarnedOnce) {
  test::PtyPair pty;
  CaptureRig rig;  // no SetFirstRawFileNames: the account is not validated
  rig.SerialChannel(1, pty.PortPath());
  rig.OpenChannels();
  rig.recorded.sink.Clear();
  pty.Write("first");
  // Waits for the first warning before sending more, so a second warning could only come from the
  // second arrival.
  ASSERT_TRUE(WaitFor([&] { return !rig.Lines().empty(); }, 5000ms));
  pty.Write("second");
  std::this_thread::sleep_for(300ms);
  auto warnings = LinesWithLevel(rig.recorded.sink, 2);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("not kept"), std::string::npos);
  EXPECT_EQ(warnings[0].substr(warnings[0].size() - 4), " (1)");
  EXPECT_EQ(rig.Buffer(1), "");
  // Nothing reached the buffer or the raw folder.
  EXPECT_TRUE(std::filesystem::is_empty(rig.config.rawDir));
}

TEST(CaptureReceive, FailedWriteKeepsTheDataAndWritesItOnceTheDiskTakesIt) {
  CaptureRig rig;
  rig.capture->SetFirstRawFileNames();
  const std::string file = rig.RawFileName(1);
  rig.OnLoop([&] { rig.capture->AppendReceived(1, "one,"); });
  // With the folder gone, creating the raw file fails on the next write.
  std::filesystem::remove_all(rig.config.rawDir);
  rig.OnLoop([&] { rig.capture->AppendReceived(1, "two,"); });
  rig.OnLoop([&] { rig.capture->AppendReceived(1, "three,"); });
  auto errors = LinesWithLevel(rig.recorded.sink, 1);
  ASSERT_EQ(errors.size(), 1u);  // once per failure, not per event
  // rfind(..., 0) == 0 checks only that the message starts with this text; the cause after it is
  // not compared.
  EXPECT_EQ(errors[0].rfind("Raw File Write Error = Cannot create " + file, 0), 0u) << errors[0];
  EXPECT_EQ(rig.Buffer(1), "one,two,three,");
  std::filesystem::create_directories(rig.config.rawDir);
  std::this_thread::sleep_for(test::QuickTiming().writeRetryFirst * 2);  // the back-off
  rig.OnLoop([&] { rig.capture->AppendReceived(1, "four"); });
  // The file went with its folder: all the buffer holds is written again.
  EXPECT_EQ(ReadFile(file), "one,two,three,four");
  EXPECT_TRUE(Contains(rig.Lines(), "Raw File Write Restored " + file + " (1)"));
}

// Past its limit a buffer starts again; the raw file still gets every
// byte once, in order, whatever the pieces' sizes.
TEST(CaptureReceive, BufferPastItsLimitStartsAgainAndTheFileHasEveryByte) {
  struct Case {
    std::size_t limit;
    std::size_t piece;
  };
  // Pieces smaller than, equal to and larger than the limit, and a limit of a single byte. Each
  // piece ends in a newline.
  for (const Case c : {Case{1000, 300}, Case{1000, 1000}, Case{1000, 5000}, Case{1, 7}}) {
    SCOPED_TRACE(std::to_string(c.limit) + " / " + std::to_string(c.piece));
    CaptureRig rig;
    rig.config.rawBufferLimit = c.limit;
    rig.capture->SetFirstRawFileNames();
    std::string sent;
    for (int i = 0; i < 40; ++i) {
      std::string piece(c.piece, static_cast<char>('a' + i % 26));
      piece.back() = '\n';
      rig.OnLoop([&] { rig.capture->AppendReceived(1, piece); });
      sent += piece;
      // A buffer may pass its limit by at most the piece just added before it starts again.
      EXPECT_LE(rig.Buffer(1).size(), c.limit + c.piece);
    }
    EXPECT_EQ(ReadFile(rig.RawFileName(1)), sent);
    std::lock_guard guard(rig.Channel(1).lock);
    // BufferStart plus the bytes still held must equal the total sent. That shows the buffer
    // dropped exactly what it left behind, in one piece at the front.
    EXPECT_EQ(rig.Channel(1).BufferStart + rig.Channel(1).Buffer.size(), sent.size());
  }
}

// The disk takes nothing: a TCP link stops reading once the backlog is
// full, and reads again when it has been written; every byte arrives once.
TEST(CaptureReceive, FullBacklogPausesTheTelnetLinkUntilTheDiskTakesIt) {
  test::LoopbackTelnetPeer peer;
  CaptureRig rig(true);  // a clock that stays in one minute
  // A backlog bound of 64 KiB against about a megabyte sent, so the bound is reached long before
  // the sender finishes.
  rig.config.rawBacklogLimit = 64 * 1024;
  rig.TelnetChannel(1, peer.Port(), "", "");
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string file = rig.RawFileName(1);
  // Without the raw folder nothing can be written, so the data piles up in the buffer.
  std::filesystem::remove_all(rig.config.rawDir);
  std::string sent;
  // Records of a little over 200 bytes each, added until the total reaches 1,000,000 bytes.
  for (int i = 0; sent.size() < 1000 * 1000; ++i)
    sent += "record " + std::to_string(i) + " " + std::string(200, 'x') + "\r\n";
  // The peer blocks once its buffers are full, as a PBX would.
  std::thread sender([&] { peer.Send(sent); });
  // The first warning marks the pause. The sleep lets any read already under way finish before the
  // size is taken.
  ASSERT_TRUE(WaitFor([&] { return !LinesWithLevel(rig.recorded.sink, 2).empty(); }, 5000ms));
  std::this_thread::sleep_for(300ms);
  // Held at the bound: one read of the link may come on top.
  const std::size_t held = rig.Buffer(1).size();
  EXPECT_GE(held, rig.config.rawBacklogLimit);
  EXPECT_LE(held, rig.config.rawBacklogLimit + 2 * 65536);
  EXPECT_EQ(LinesWithLevel(rig.recorded.sink, 2)[0].rfind("Raw Data Waiting = ", 0), 0u);
  EXPECT_NE(LinesWithLevel(rig.recorded.sink, 2)[0].find("reading paused (1)"), std::string::npos);

  std::filesystem::create_directories(rig.config.rawDir);
  // The tick writes what waits; the link then reads the rest.
  EXPECT_TRUE(WaitFor(
      [&] {
        // Ticking inside the predicate writes the waiting data again and again until the file
        // holds every byte sent.
        rig.capture->DataLogTimerTimer();
        return FileSizeOf(file) >= static_cast<std::int64_t>(sent.size());
      },
      20000ms));
  sender.join();
  EXPECT_EQ(ReadFile(file), sent);
  EXPECT_TRUE(Contains(rig.Lines(), "Reading Resumed (1)"));
}

// A serial line cannot be held back: past the bound what comes is dropped,
// counted and logged, and what was kept is written in order.
TEST(CaptureReceive, FullBacklogDropsSerialDataAndCountsIt) {
  test::PtyPair pty;
  CaptureRig rig(true);  // a clock that stays in one minute
  // A 4096-byte bound against 100 records of more than 110 bytes each, so most records are
  // dropped.
  rig.config.rawBacklogLimit = 4096;
  rig.SerialChannel(1, pty.PortPath());
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string file = rig.RawFileName(1);
  std::filesystem::remove_all(rig.config.rawDir);
  std::string sent;
  for (int i = 0; i < 100; ++i) {
    std::string record = "serial " + std::to_string(i) + " " + std::string(100, 's') + "\r\n";
    pty.Write(record);
    sent += record;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& l : LinesWithLevel(rig.recorded.sink, 1))
      if (l.find("serial data is dropped until it does (1)") != std::string::npos) return true;
    return false;
  }, 5000ms));
  std::this_thread::sleep_for(300ms);
  const std::string kept = rig.Buffer(1);
  EXPECT_LE(kept.size(), rig.config.rawBacklogLimit);
  // The kept bytes are the earliest ones: data is dropped only after the bound is reached, never
  // from the middle.
  EXPECT_EQ(sent.substr(0, kept.size()), kept);  // the first bytes, in order

  std::filesystem::create_directories(rig.config.rawDir);
  ASSERT_TRUE(WaitFor(
      [&] {
        rig.capture->DataLogTimerTimer();
        // The dropped count is sent minus kept. It is logged once the disk takes data again, so
        // the predicate keeps ticking until it appears.
        return Contains(rig.Lines(), "Serial Data Dropped = " + std::to_string(sent.size() - kept.size()) +
                                         " bytes while the disk took none (1)");
      },
      10000ms))
      << testing::PrintToString(LinesWithLevel(rig.recorded.sink, 1));
  pty.Write("after");
  // New data after the recovery lands directly behind the kept bytes.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(file) == kept + "after"; }, 5000ms));
}

// ------------------------------------------------------------ data-log tick

class DataLogTick : public testing::Test {
 protected:
  // With the fake clock, each test sets the time with At before it ticks.
  CaptureRig rig{true};

  // The time is local, so the file names below follow the wall clock's date and minute.
  void At(int y, int mo, int d, int h, int mi, int s) { rig.SetNow(LocalAt(y, mo, d, h, mi, s)); }
  void Tick() { rig.capture->DataLogTimerTimer(); }
  void Receive(int n, const std::string& text) {
    rig.OnLoop([&] { rig.capture->AppendReceived(n, text); });
  }
  std::string Raw(const std::string& name) { return rig.config.rawDir + name; }
};

TEST_F(DataLogTick, ClosesEachMinuteIntoItsOwnFile) {
  At(2024, 1, 5, 10, 5, 23);
  rig.capture->SetFirstRawFileNames();
  // A name holds the date and the minute of the day: 10:05 is 10 × 60 + 5 = 605.
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105605.log"));
  EXPECT_EQ(rig.RawFileName(8), Raw("PBX8-20240105605.log"));
  Receive(1, "before ");

  At(2024, 1, 5, 10, 5, 59);
  // Second 59 is still minute 605, so there is no rotation and no log line.
  Tick();
  EXPECT_TRUE(rig.Lines().empty());
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105605.log"));

  Receive(1, "still 605");
  At(2024, 1, 5, 10, 6, 0);
  Tick();
  // The minute's buffer goes to its own file and is cleared; data after the tick goes only to the
  // new file.
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105605.log")), "before still 605");
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105606.log"));
  EXPECT_EQ(rig.Buffer(1), "");

  Receive(1, "in 606");
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105606.log")), "in 606");
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105605.log")), "before still 605");
}

TEST_F(DataLogTick, LogsFortyLinesWhenEmptyAndFiftySixWhenNot) {
  At(2024, 1, 5, 10, 5, 23);
  rig.capture->SetFirstRawFileNames();
  At(2024, 1, 5, 10, 6, 0);
  Tick();
  auto lines = rig.Lines();
  // 8 channels × 5 lines each when no buffer holds data.
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_THAT(std::vector<std::string>(lines.begin(), lines.begin() + 5),
              ElementsAre("Raw Data Log Start (1)", "Clear Buffer (1)", "Clear Buffer Complete (1)",
                          "New Log File Create (1)", "Raw Data Log End CurF=>" + Raw("PBX1-20240105606.log") + " (1)"));
  for (const auto& e : rig.recorded.sink.Events()) EXPECT_EQ(e.level, 0);
  // No data, no file.
  EXPECT_TRUE(std::filesystem::is_empty(rig.config.rawDir));

  rig.recorded.sink.Clear();
  for (int n = 1; n <= 8; ++n) Receive(n, "data " + std::to_string(n));
  At(2024, 1, 5, 10, 7, 0);
  Tick();
  lines = rig.Lines();
  // 8 × 7 lines, because each channel with data adds the two Write Buffer lines. The last seven,
  // indexes 49 to 55, belong to channel 8.
  ASSERT_EQ(lines.size(), 56u);
  EXPECT_THAT(std::vector<std::string>(lines.begin() + 49, lines.end()),
              ElementsAre("Raw Data Log Start (8)", "Write Buffer to File (8)", "Write Buffer to File Complete (8)",
                          "Clear Buffer (8)", "Clear Buffer Complete (8)", "New Log File Create (8)",
                          "Raw Data Log End CurF=>" + Raw("PBX8-20240105607.log") + " (8)"));
  EXPECT_EQ(ReadFile(Raw("PBX8-20240105606.log")), "data 8");
}

TEST_F(DataLogTick, NewDayStartsAtMinuteZero) {
  At(2024, 1, 5, 23, 59, 30);
  rig.capture->SetFirstRawFileNames();
  // 23:59 is 23 × 60 + 59 = 1439.
  EXPECT_EQ(rig.RawFileName(3), Raw("PBX3-202401051439.log"));
  Receive(3, "last minute");
  At(2024, 1, 6, 0, 0, 0);
  Tick();
  // Minute 0 is written as a single 0 without padding, so the name is shorter than in the rest of
  // the day.
  EXPECT_EQ(rig.RawFileName(3), Raw("PBX3-202401060.log"));
  EXPECT_EQ(ReadFile(Raw("PBX3-202401051439.log")), "last minute");
  At(2024, 1, 6, 0, 1, 0);
  Tick();
  EXPECT_EQ(rig.RawFileName(3), Raw("PBX3-202401061.log"));
}

TEST_F(DataLogTick, LateTickClosesTheMinuteOnceAndOnlyOnce) {
  At(2024, 1, 5, 10, 5, 23);
  rig.capture->SetFirstRawFileNames();
  Receive(1, "605 ");
  // The tick of 10:06:00 came late, at 10:06:02: it still closes 605.
  At(2024, 1, 5, 10, 6, 2);
  Tick();
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105606.log"));
  Receive(1, "606 a ");
  // Another tick in the same minute does nothing, not even at second 0.
  rig.recorded.sink.Clear();
  At(2024, 1, 5, 10, 6, 3);
  Tick();
  Receive(1, "606 b");
  // The tick at 10:06:03 logs nothing, and both pieces of minute 606 end up in the same file.
  EXPECT_TRUE(rig.Lines().empty());
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105606.log")), "606 a 606 b");
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105605.log")), "605 ");
}

TEST_F(DataLogTick, RepeatedMinuteNeverReplacesAFile) {
  At(2024, 1, 5, 10, 5, 10);
  rig.capture->SetFirstRawFileNames();
  Receive(1, "first 605");
  // A compressed file of 606 from an earlier run is waiting for upload.
  test::WriteFile(rig.config.gzDir + "PBX1-20240105606.log", "compressed");
  At(2024, 1, 5, 10, 6, 0);
  Tick();
  // The compressed folder's file of the same name counts as taken, so channel 1 gets the -2
  // suffix. Channel 2, with no such file, keeps the plain name.
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105606-2.log"));
  EXPECT_EQ(rig.RawFileName(2), Raw("PBX2-20240105606.log"));
  // The clock is set back into 605.
  At(2024, 1, 5, 10, 5, 0);
  Tick();
  // Going back to 605 finds its raw file, so that minute's second file is -2 as well, and the
  // first file is left as it was.
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105605-2.log"));
  Receive(1, "second 605");
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105605.log")), "first 605");
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105605-2.log")), "second 605");
  EXPECT_EQ(ReadFile(rig.config.gzDir + "PBX1-20240105606.log"), "compressed");
}

TEST_F(DataLogTick, RestartInTheSameMinuteKeepsTheEarlierFile) {
  At(2024, 1, 5, 10, 5, 40);
  test::WriteFile(Raw("PBX4-20240105605.log"), "from the run before");
  rig.capture->SetFirstRawFileNames();
  // A raw file left by an earlier run is not reopened; the new run writes beside it under -2.
  EXPECT_EQ(rig.RawFileName(4), Raw("PBX4-20240105605-2.log"));
}

TEST_F(DataLogTick, EveryChannelClosesItsMinuteWhateverTheDisk) {
  At(2024, 1, 5, 10, 5, 10);
  rig.capture->SetFirstRawFileNames();
  Receive(1, "one");
  Receive(2, "two");
  std::filesystem::remove_all(rig.config.rawDir);
  At(2024, 1, 5, 10, 6, 0);
  Tick();  // throws nothing
  // Both channels are in the new minute; the old minute's bytes wait, and
  // its file counts as current for the compression meanwhile.
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105606.log"));
  EXPECT_EQ(rig.RawFileName(8), Raw("PBX8-20240105606.log"));
  EXPECT_TRUE(rig.capture->IsCurrentRawFile(Raw("PBX1-20240105605.log")));
  // Only channels 1 and 2 held data, so only they fail to write.
  EXPECT_EQ(LinesWithLevel(rig.recorded.sink, 1).size(), 2u);  // one per failing channel
  const auto lines = rig.Lines();
  // No channel reports a finished write while the folder is missing.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Write Buffer to File Complete (1)"), 0);
  // The clock is set back into 605 meanwhile: the waiting minute's name
  // stays its own, though its file is not on disk.
  At(2024, 1, 5, 10, 5, 30);
  Tick();
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105605-2.log"));
  At(2024, 1, 5, 10, 6, 0);
  Tick();
  EXPECT_EQ(rig.RawFileName(1), Raw("PBX1-20240105606.log"));
  Receive(1, "six");

  std::filesystem::create_directories(rig.config.rawDir);
  std::this_thread::sleep_for(test::QuickTiming().writeRetryFirst * 2);
  At(2024, 1, 5, 10, 6, 1);
  // One tick writes both the waiting minute 605 and the new bytes of 606; after it, 605 no longer
  // counts as current.
  Tick();
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105605.log")), "one");
  EXPECT_EQ(ReadFile(Raw("PBX2-20240105605.log")), "two");
  EXPECT_EQ(ReadFile(Raw("PBX1-20240105606.log")), "six");
  EXPECT_FALSE(rig.capture->IsCurrentRawFile(Raw("PBX1-20240105605.log")));
  EXPECT_TRUE(Contains(rig.Lines(), "Raw File Write Restored " + Raw("PBX1-20240105606.log") + " (1)"));
}

// ------------------------------------------------------------ recovery

TEST(CaptureRecovery, TelnetPeerThatClosesAndComesBack) {
  test::LoopbackTelnetPeer peer("login: ");
  CaptureRig rig;
  // A first wait of 600 ms; the 300 ms shows up below as the reconnect delay.
  rig.capture->SetTiming({600ms, 300ms, 1200ms});
  rig.TelnetChannel(1, peer.Port(), "u", "p");
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  ASSERT_TRUE(peer.WaitReceived("u\r\np\r\n", 2s));
  peer.Send("before|");
  // The greeting is data too: it is kept in the buffer ahead of what the peer sends.
  ASSERT_TRUE(WaitFor([&] { return rig.Buffer(1) == "login: before|"; }, 5000ms));

  // The peer hangs up and refuses for a while.
  peer.Stop();
  ASSERT_TRUE(WaitFor([&] { return Contains(rig.Lines(), "TCP/IP Connection Lost = the peer closed the connection, "
                                                         "reconnecting in 300 ms (1)"); },
                      5000ms));
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& l : rig.Lines())
          if (l.rfind("TCP/IP Reconnect Error = Connection refused, next try in ", 0) == 0) return true;
        return false;
      },
      5000ms));
  peer.Start();
  // Two connections in all: one at start-up and one after the peer came back.
  ASSERT_TRUE(peer.WaitConnections(2, 10s));
  // The login of the start-up: the password one wait after the user.
  ASSERT_TRUE(peer.WaitReceived("u\r\n", 10s)) << testing::PrintToString(peer.Received());
  const auto userAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(peer.WaitReceived("u\r\np\r\n", 10s)) << testing::PrintToString(peer.Received());
  const auto gap = std::chrono::steady_clock::now() - userAt;
  // The gap follows the 600 ms first wait, with room for scheduling on either side.
  EXPECT_GE(gap, 500ms);
  EXPECT_LT(gap, 1000ms);
  auto lines = rig.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Connected TCP/IP mode (1)"), 2);
  peer.Send("after");
  // The second session's greeting and data follow the first session's in the same raw file.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(rig.RawFileName(1)) == "login: before|login: after"; }, 5000ms))
      << ReadFile(rig.RawFileName(1));
  // find returns size - 3 only when the first "(1)" is at the very end, so every line names
  // channel 1 there and nowhere earlier.
  for (const auto& line : rig.Lines()) EXPECT_EQ(line.find("(1)"), line.size() - 3) << line;
}

TEST(CaptureRecovery, RefusedAtStartUpConnectsLater) {
  int port = test::FreeLoopbackPort();
  CaptureRig rig;
  rig.TelnetChannel(1, port, "u", "p");
  rig.OpenChannels();
  // The peer starts only after the opening was refused, on the very port that refused it. The
  // capture's later attempts must then connect and log in.
  test::LoopbackTelnetPeer peer("", port);
  EXPECT_TRUE(peer.WaitReceived("u\r\np\r\n", 10s));
}

TEST(CaptureRecovery, SerialPortThatDisappearsAndComesBack) {
  test::PtyPair pty;
  CaptureRig rig;
  rig.SerialChannel(1, pty.PortPath());
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  pty.Write("before|");
  ASSERT_TRUE(WaitFor([&] { return rig.Buffer(1) == "before|"; }, 5000ms));

  // Stopping the pty makes the port vanish, and the capture must notice the loss and keep
  // retrying.
  pty.Stop();
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const auto& l : rig.Lines())
          if (l.rfind("Com Port Lost = ", 0) == 0 && l.find("reopening in") != std::string::npos) return true;
        return false;
      },
      5000ms));
  std::this_thread::sleep_for(1s);  // a few reopen attempts fail meanwhile
  pty.Start();
  ASSERT_TRUE(WaitFor([&] { return Contains(rig.Lines(), "Com Port Reopened " + pty.PortPath() + " (1)"); }, 10000ms));
  pty.Write("after");
  // The data before and after the loss end up in one raw file, in order.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(rig.RawFileName(1)) == "before|after"; }, 5000ms));
}

TEST(CaptureRecovery, HeldPortIsOpenedOnceReleased) {
  test::PtyPair pty;
  CaptureRig rig;
  rig.capture->SetFirstRawFileNames();
  rig.SerialChannel(1, pty.PortPath());
  {
    // The holder lives only inside this block, so the port is released right after the opening has
    // failed.
    test::PortHolder holder(pty.PortPath());
    rig.OpenChannels();
    ASSERT_FALSE(LinesWithLevel(rig.recorded.sink, 1).empty());
  }
  // The released port is found by the reopen attempts, not by a new opening.
  ASSERT_TRUE(WaitFor([&] { return Contains(rig.Lines(), "Com Port Reopened " + pty.PortPath() + " (1)"); }, 10000ms));
  pty.Write("data");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(rig.RawFileName(1)) == "data"; }, 5000ms));
}

// ------------------------------------------------------------ a real server

TEST(CaptureBusybox, TelnetChannelAgainstBusyboxTelnetd) {
  ASSERT_FALSE(test::BusyboxTelnetd::Binary().empty()) << "busybox telnetd missing: run scripts/install-deps.sh";
  test::TempDir dir;
  std::string program = dir / "pbx.sh";
  // telnetd runs this program for the session. It turns off echo and newline translation, checks
  // the login, sends two records (the second holds byte 255) and keeps the session open. Telnet
  // doubles byte 255 on the wire, and the raw file must hold it once.
  test::WriteFile(program,
                  "#!/bin/sh\n"
                  "stty -echo -onlcr\n"
                  "read user\n"
                  "read password\n"
                  "[ \"$user\" = pbxuser ] && [ \"$password\" = 's3cret!' ] || exit 1\n"
                  "printf '0001 10:05 00:01:07 4711 0123456789\\r\\n'\n"
                  "printf '0002 10:06 00:00:12 4712 \\377\\r\\n'\n"
                  "sleep 30\n");
  ::chmod(program.c_str(), 0755);
  test::BusyboxTelnetd server(program);
  CaptureRig rig;
  rig.capture->SetTiming({std::chrono::milliseconds(1000), std::chrono::milliseconds(300),
                          std::chrono::milliseconds(1200)});
  rig.TelnetChannel(1, server.Port(), "pbxuser", "s3cret!");
  rig.capture->SetFirstRawFileNames();
  rig.OpenChannels();
  const std::string records = "0001 10:05 00:01:07 4711 0123456789\r\n0002 10:06 00:00:12 4712 \xff\r\n";
  EXPECT_TRUE(WaitFor([&] { return ReadFile(rig.RawFileName(1)).find(records) != std::string::npos; }, 10000ms))
      << testing::PrintToString(ReadFile(rig.RawFileName(1)));
  const std::string file = rig.RawFileName(1);
  // Under the channel's lock the buffer cannot change while the file is read.
  std::lock_guard guard(rig.Channel(1).lock);
  EXPECT_EQ(ReadFile(file), rig.Channel(1).Buffer);
}

}  // namespace
}  // namespace tarvex
