// The built service program run as a process against a private settings
// file and application directory.
#include <signal.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "config/settings_store.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Each test gets its own settings store and its own temporary application directory, and every
// service or tarvexctl run is pointed at both through Env, so no test touches the machine's real
// settings or another test's log.
class ServiceProcess : public testing::Test {
 protected:
  // These settings are written before any test starts the service: DebugLog on, DebugOutPutType 1
  // and an empty UpdateSite. Tests then add their own settings on top of these.
  void SetUp() override {
    WriteSetting("DebugLog", "1");
    WriteSetting("DebugOutPutType", "1");
    WriteSetting("UpdateSite", "");
  }

  // TARVEX_SETTINGS names the private store file and TARVEX_APP_DIR the temporary directory. The
  // tarvexctl status calls pass the same map, so they read the state the service left there.
  std::map<std::string, std::string> Env() const {
    return {{"TARVEX_SETTINGS", store_.file()}, {"TARVEX_APP_DIR", app_.path().string()}};
  }
  // The trailing slash lets relative names be appended directly, and it is also the exact form
  // FreshInstallation expects the service to store as AppPath.
  std::string App() const { return app_.path().string() + "/"; }
  // The whole activity log is read again on every call, so the polling predicates below see lines
  // as soon as the running service writes them.
  std::string Log() const { return test::ReadFile(App() + "Log/App/Logs.log"); }

  // Occurrences may overlap, because each search resumes one character after the last match. For
  // example, "aa" counts 2 in "aaa".
  size_t Count(const std::string& line) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t pos = log.find(line); pos != std::string::npos; pos = log.find(line, pos + 1)) ++n;
    return n;
  }

  // Starts the service, waits until `line` is logged once more, stops it
  // with SIGTERM and returns the exit status.
  int RunUntilLogged(const std::string& line) {
    // The log survives between runs in one test, so the count is taken before the start. Waiting
    // for it to grow means waiting for a line from this run, not one left by an earlier start.
    const size_t before = Count(line);
    // The child runs with the application directory as its working directory and the private
    // environment from Env.
    test::ChildProcess service({test::BuiltProgram("tarvexcollectorservice")}, Env(), app_.path().string());
    // WaitFor polls the predicate for up to 10 s. On a timeout the failure prints the log, and the
    // service is still sent SIGTERM below so that it does not keep running.
    EXPECT_TRUE(test::WaitFor([&] { return Count(line) > before; }, 10s)) << Log();
    service.Signal(SIGTERM);
    auto rc = service.Wait(10s);
    EXPECT_TRUE(rc.has_value()) << "still running after SIGTERM";
    // -2 stands for "did not exit within 10 s". It can never equal a real exit status, so an
    // EXPECT_EQ against 0 fails.
    return rc.value_or(-2);
  }

  test::PrivateSettings store_;
  test::TempDir app_;
};

// No Log directory exists yet and Login is unset, so this is the service's first run in an empty
// application directory.
TEST_F(ServiceProcess, FreshInstallation) {
  EXPECT_EQ(RunUntilLogged("Detect First Run"), 0);
  const std::string log = Log();
  // The first line is lost: Log/App does not exist yet when it is written.
  EXPECT_EQ(log.find("Service Start Ver"), std::string::npos);
  // Log lines start with a space and end in CRLF, so each expectation carries both to match a
  // whole line.
  for (const char* line : {" Please goto Settings and validate\r\n", " Timers not Enable for Not Active Collector\r\n",
                           " Detect First Run and user must go to settings\r\n", " Service Stop \r\n"})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  // The first run must have created the whole directory tree, including Log/App for its later
  // lines.
  for (const char* dir : {"Log", "Log/Raw", "Log/Gz", "Log/Up", "Log/App"})
    EXPECT_TRUE(std::filesystem::is_directory(App() + dir)) << dir;
  // The service writes its application directory back into the store, with a trailing slash.
  EXPECT_EQ(ReadSetting("AppPath"), App());

  // The second start finds Log/App and logs its version line.
  EXPECT_EQ(RunUntilLogged("Detect First Run"), 0);
  // TARVEX_PROJECT_VERSION is a compile definition, so the log must carry the version the service
  // itself was built with.
  EXPECT_NE(Log().find(std::string(" Service Start Ver ") + TARVEX_PROJECT_VERSION + "\r\n"), std::string::npos);
}

// Each PackageLevel value is mapped to the exact timer line the service logs. Levels 0 and 5 both
// give T2=0 and T3=0. Levels 1 and 4 differ only in T2 and T3, while T1, T4 and T5 stay the same
// in every case.
TEST_F(ServiceProcess, TimerLineFollowsTheServiceTier) {
  struct Case {
    const char* level;
    const char* line;
  };
  for (Case c : {Case{"1", " T1=1000 T2=300000 T3=2700000 T4=1000 T5=1000\r\n"},
                 Case{"4", " T1=1000 T2=60000 T3=60000 T4=1000 T5=1000\r\n"},
                 Case{"0", " T1=1000 T2=0 T3=0 T4=1000 T5=1000\r\n"},
                 Case{"5", " T1=1000 T2=0 T3=0 T4=1000 T5=1000\r\n"}}) {
    // The log is reset for each case so the find below cannot match an earlier case's timer line.
    // Log/App is made in advance because lines written before it exists are lost, as
    // FreshInstallation shows.
    std::filesystem::remove_all(App() + "Log");
    std::filesystem::create_directories(App() + "Log/App");
    WriteSetting("Login", "1");
    WriteSetting("PackageLevel", c.level);
    EXPECT_EQ(RunUntilLogged("Detect First Run"), 0);
    EXPECT_NE(Log().find(c.line), std::string::npos) << c.level << "\n" << Log();
  }
}

// The failure names the setting to correct in the activity log and in
// tarvexctl status.
TEST_F(ServiceProcess, MalformedNumberFailsTheStartUpAndIsNamed) {
  std::filesystem::create_directories(App() + "Log/App");
  WriteSetting("PackageLevel", "four");
  // The service is expected to exit by itself here, so it is run to completion with a 20 s limit
  // instead of being stopped with a signal.
  auto r = test::RunProgram({test::BuiltProgram("tarvexcollectorservice")}, {}, Env(), 20s);
  // A setting that cannot be parsed ends the service with status 1 and this exact message on
  // stderr.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Service failed on execute: 'four' is not a valid integer value\n");
  EXPECT_NE(Log().find(" Setting PackageLevel cannot be read: 'four' is not a valid integer value\r\n"),
            std::string::npos)
      << Log();
  // tarvexctl runs after the service has exited, so the failure and the setting to correct must
  // have been stored where status finds them.
  auto status = test::RunProgram({test::BuiltProgram("tarvexctl"), "status"}, {}, Env());
  EXPECT_NE(status.out.find("  Start-up failed: 'four' is not a valid integer value\n"
                            "  Correct the setting PackageLevel (tarvexctl set PackageLevel VALUE)\n"),
            std::string::npos)
      << status.out;
}

// "../other" contains both forbidden parts, a slash and "..".
TEST_F(ServiceProcess, AnAccountKeyThatCouldClimbOutOfItsPlaceIsNotValidated) {
  std::filesystem::create_directories(App() + "Log/App");
  WriteSetting("Login", "1");
  WriteSetting("AccID", "../other");
  EXPECT_EQ(RunUntilLogged("Detect First Run"), 0);
  const std::string log = Log();
  const size_t refused = log.find(" AccID holds \"/\" or \"..\": the account is not validated");
  ASSERT_NE(refused, std::string::npos) << log;
  // The refusal must come before the timers line, that is, the account check is made before the
  // timers are decided.
  EXPECT_LT(refused, log.find(" Timers not Enable for Not Active Collector")) << log;
}

TEST_F(ServiceProcess, ChannelWithoutConnectionTypeStopsTheOpening) {
  // Channel 1 is refused (no waits), channel 2 has no ConType2, channel 3
  // would connect to a listener of the test's own: it must never be tried.
  asio::io_context io;
  // Port 0 lets the system pick a free port. This listener plays channel 3's peer and is never
  // accepted on until the end of the test.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  // A port is bound and then released, so that channel 1's connection attempt to it is refused at
  // once instead of waiting.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string closedPort = std::to_string(closed.local_endpoint().port());
  closed.close();
  // FirstSetting is written so that the run goes on to open the channels that this test checks.
  WriteSetting("FirstSetting", "1");
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PBXEnable1", "1"}, {"ConType1", "1"}, {"ConIP1", "127.0.0.1"}, {"ConPort1", closedPort},
           {"PBXEnable2", "1"},
           {"PBXEnable3", "1"}, {"ConType3", "1"}, {"ConIP3", "127.0.0.1"},
           {"ConPort3", std::to_string(listener.local_endpoint().port())}})
    WriteSetting(name, value);
  auto r = test::RunProgram({test::BuiltProgram("tarvexcollectorservice")}, {}, Env(), 30s);
  EXPECT_EQ(r.exitCode, 1);
  // The run fails on channel 2's missing connection type, not on channel 1's refused connection.
  EXPECT_EQ(r.err, "Service failed on execute: '' is not a valid integer value\n");
  const std::string log = Log();
  EXPECT_NE(log.find(" Setting ConType2 cannot be read: '' is not a valid integer value\r\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("Try Connect to 127.0.0.1 Port " + closedPort + " (1)"), std::string::npos) << log;
  EXPECT_NE(log.find("TCP/IP Connection Open Error = "), std::string::npos) << log;
  // No "(3)" anywhere in the log means the service never logged an attempt on channel 3.
  EXPECT_EQ(log.find("(3)"), std::string::npos) << log;
  // A connection from the service would wait in the listener's queue even without an accept, so a
  // non-blocking accept that returns would_block proves that none arrived.
  listener.non_blocking(true);
  asio::error_code ec;
  listener.accept(ec);
  EXPECT_EQ(ec, asio::error::would_block);  // nobody connected to channel 3's peer
}

TEST_F(ServiceProcess, StatusFileShowsEachChannelsLink) {
  asio::io_context io;
  // Only channel 2 is configured, and it points at this listener on a free port.
  asio::ip::tcp::acceptor listener(io, {asio::ip::make_address("127.0.0.1"), 0});
  WriteSetting("FirstSetting", "1");
  for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"PBXEnable2", "1"}, {"ConType2", "1"}, {"ConIP2", "127.0.0.1"},
           {"ConPort2", std::to_string(listener.local_endpoint().port())}})
    WriteSetting(name, value);
  test::ChildProcess service({test::BuiltProgram("tarvexcollectorservice")}, Env(), app_.path().string());
  // This blocking accept has no timeout: it returns once the service opens channel 2, and it hangs
  // if the service never connects.
  asio::ip::tcp::socket peer = listener.accept();
  // The status file is parsed again on each call. Parsing without exceptions yields a non-object
  // value when the file is missing or half written. Index 1 is channel 2 because the channel array
  // counts from zero.
  auto channel2 = [&] {
    auto status = nlohmann::json::parse(test::ReadFile(App() + "Log/status.json"), nullptr, false);
    // The status file may not be there yet: the main loop writes it while
    // the channels open.
    return status.is_object() ? status["channels"][1] : nlohmann::json::object();
  };
  // value() returns "" while "state" is absent, so an incomplete entry keeps the wait going
  // instead of throwing.
  ASSERT_TRUE(test::WaitFor([&] { return channel2().value("state", "") == "connected"; }, 15s)) << channel2();
  EXPECT_EQ(channel2()["enabled"], true);
  EXPECT_EQ(channel2()["link"], "telnet");
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(15s), 0);
  // After a clean exit the service must leave channel 2 marked closed in the status file.
  EXPECT_EQ(channel2()["state"], "closed");
}

// Login and PackageLevel 4 make the service log the timer line that the wait below looks for.
TEST_F(ServiceProcess, StopRequestIsLoggedAndEndsCleanly) {
  WriteSetting("Login", "1");
  WriteSetting("PackageLevel", "4");
  test::ChildProcess service({test::BuiltProgram("tarvexcollectorservice")}, Env(), app_.path().string());
  // The timer line is awaited first, because the status file is written only after it.
  ASSERT_TRUE(test::WaitFor([&] { return Log().find("T1=") != std::string::npos; }, 10s));
  auto status = [&] { return nlohmann::json::parse(test::ReadFile(App() + "Log/status.json"), nullptr, false); };
  // The status file follows the timer line.
  ASSERT_TRUE(test::WaitFor([&] { return status().is_object(); }, 10s));
  // The status file carries the service's own pid while it runs and 0 once it has stopped.
  EXPECT_EQ(status()["pid"], service.pid());
  EXPECT_EQ(status()["version"], TARVEX_PROJECT_VERSION);
  // The channel list has eight entries even though no channel is configured.
  EXPECT_EQ(status()["channels"].size(), 8u);
  service.Signal(SIGTERM);
  EXPECT_EQ(service.Wait(5s), 0);
  // The stop line must be the last thing written to the log.
  EXPECT_TRUE(Log().ends_with(" Service Stop \r\n")) << Log();
  EXPECT_EQ(status()["pid"], 0);
}

// TARVEX_UNIT_DIR redirects where -install writes the unit, so the test never touches the system's
// unit directory.
TEST(ServiceRegistration, InstallAndUninstallTheUnit) {
  test::TempDir units;
  const std::map<std::string, std::string> env{{"TARVEX_UNIT_DIR", units.path().string()}};
  const std::string program = test::BuiltProgram("tarvexcollectorservice");
  const std::string unit = units / "tarvex.service";

  auto install = test::RunProgram({program, "-install"}, {}, env);
  EXPECT_EQ(install.exitCode, 0);
  EXPECT_EQ(install.out, "Service installed successfully\n");
  const std::string text = test::ReadFile(unit);
  EXPECT_NE(text.find("Description=TARVEX Collector Service\n"), std::string::npos);
  // ExecStart must hold the quoted canonical path of the program that was run.
  EXPECT_NE(text.find("ExecStart=\"" + std::filesystem::canonical(program).string() + "\"\n"), std::string::npos);
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  EXPECT_NE(text.find("WantedBy=multi-user.target\n"), std::string::npos);

  // The switches also work with a slash prefix and in any letter case. An install over an existing
  // unit succeeds, and with the silent switch nothing is printed on success.
  auto silent = test::RunProgram({program, "/INSTALL", "/Silent"}, {}, env);
  EXPECT_EQ(silent.exitCode, 0);
  EXPECT_EQ(silent.out, "");

  // The slash form of uninstall removes the unit file and reports success on stdout.
  auto uninstall = test::RunProgram({program, "/uninstall"}, {}, env);
  EXPECT_EQ(uninstall.exitCode, 0);
  EXPECT_EQ(uninstall.out, "Service uninstalled successfully\n");
  EXPECT_FALSE(std::filesystem::exists(unit));

  // A failure is reported even with -silent.
  auto again = test::RunProgram({program, "-uninstall", "-silent"}, {}, env);
  // The second uninstall finds no unit, so it fails with status 1 and reports the error on stderr
  // despite the silent switch.
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_TRUE(again.err.starts_with("\"TARVEX Collector Service\" failed to uninstall with error: \"")) << again.err;
  // /dev/null is not a directory, so no unit directory can be made under it and the install must
  // fail.
  auto blocked = test::RunProgram({program, "-install"}, {}, {{"TARVEX_UNIT_DIR", "/dev/null/units"}});
  EXPECT_EQ(blocked.exitCode, 1);
  EXPECT_TRUE(blocked.err.starts_with("\"TARVEX Collector Service\" failed to install with error: \"")) << blocked.err;
}

}  // namespace
}  // namespace tarvex
