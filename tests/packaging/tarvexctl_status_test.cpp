// `tarvexctl status` against a real run of the built service, and against
// status files that a killed or stopped service leaves behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/settings_store.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Exit statuses of tarvexctl status that the tests compare against: kRunning when the service
// counts as running, kNotRunning for every other outcome checked here.
constexpr int kRunning = 0;
constexpr int kNotRunning = 3;

// The directory exists only when systemd is the running init system. Where it is, a process
// started by hand is not the service, so several expectations change or tests skip.
bool SystemdRuns() { return fs::is_directory("/run/systemd/system"); }

test::ProcessResult Status(const std::map<std::string, std::string>& env = {}) {
  return test::RunProgram({test::BuiltProgram("tarvexctl"), "status"}, {}, env);
}

// Returns the UTC time `seconds` before now in the form the status file uses, such as
// YYYY-MM-DDTHH:MM:SSZ. That is 20 characters plus the terminator, well inside the 32-byte buffer.
std::string UtcAgo(std::time_t seconds) {
  std::time_t t = std::time(nullptr) - seconds;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// A status file as the service writes it, for the given process id.
nlohmann::json StatusFile(long pid, std::time_t updatedAgo = 2) {
  // Eight channels numbered 1 to 8. Only number 3 is enabled, linked by telnet and connected, so a
  // report of this file lists exactly one channel line.
  nlohmann::json channels = nlohmann::json::array();
  for (int n = 1; n <= 8; ++n)
    channels.push_back({{"number", n}, {"enabled", n == 3}, {"link", n == 3 ? "telnet" : "none"},
                        {"state", n == 3 ? "connected" : "closed"}});
  // Started 600 s ago and last uploaded 30 s ago. Updated `updatedAgo` seconds ago, 2 by default,
  // which is fresh enough to raise no warning.
  return {{"pid", pid},
          {"version", "1.2.3.4"},
          {"started", UtcAgo(600)},
          {"updated", UtcAgo(updatedAgo)},
          {"channels", channels},
          {"lastUpload", {{"time", UtcAgo(30)}, {"ok", true}, {"detail", "PBX3-2026121342.log"}}}};
}

class StatusOfRealService : public testing::Test {
 protected:
  void SetUp() override {
    // An account not validated yet: the service runs and opens its links,
    // but arms no minute, compression or upload tick, so the files the test
    // puts in place stay as they are.
    WriteSetting("Login", "0");
    // The value is empty, and only local loopback targets follow.
    WriteSetting("UpdateSite", "");
    WriteSetting("ProbeTarget", "127.0.0.1");
    // All eight endpoints point at the same local port.
    for (int i = 0; i < 8; ++i) WriteSetting("S3Endpoint" + std::to_string(i), "http://127.0.0.1:9");
    // Channel 2 on a telnet port where nobody listens.
    WriteSetting("FirstSetting", "1");
    WriteSetting("PBXEnable2", "1");
    WriteSetting("ConType2", "1");
    WriteSetting("ConIP2", "127.0.0.1");
    WriteSetting("ConPort2", "9");
    // Channel 3 waits for a PBX that calls it.
    listenPort_ = test::FreePort();
    WriteSetting("PBXEnable3", "1");
    WriteSetting("ConType3", "2");
    WriteSetting("ConIP3", "127.0.0.1");
    WriteSetting("ConPort3", std::to_string(listenPort_));
  }

  // The trailing slash lets callers append relative paths such as "Log/status.json" directly. It
  // also matches the "Directory:" line, which ends in a slash.
  std::string App() const { return app_.path().string() + "/"; }
  // Throws while the file is missing or only partly written. Every caller catches and retries.
  nlohmann::json StatusJson() const { return nlohmann::json::parse(test::ReadFile(App() + "Log/status.json")); }

  // Launches the built service with the private settings file and this app directory. It returns
  // only after status.json carries the child's own pid, so a file left by an earlier run, pid 0
  // after a clean stop, is never taken for the new one.
  std::unique_ptr<test::ChildProcess> Start() {
    auto service = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{test::BuiltProgram("tarvexcollectorservice")},
        std::map<std::string, std::string>{{"TARVEX_SETTINGS", store_.file()}, {"TARVEX_APP_DIR", App()}},
        app_.path().string());
    const pid_t pid = service->pid();
    EXPECT_TRUE(test::WaitFor(
        [&] {
          try {
            return StatusJson()["pid"] == pid;
          } catch (const std::exception&) {
            return false;  // not written yet, or caught half-way
          }
        },
        10s))
        << "the service wrote no status file";
    return service;
  }

  // Each test gets its own settings store and app directory, created before SetUp writes into
  // them.
  test::PrivateSettings store_;
  test::TempDir app_;
  int listenPort_ = 0;
};

TEST_F(StatusOfRealService, RunningStoppedAndKilled) {
  auto service = Start();
  // Made after the service is up. Sizes are 100 B in Log/Raw and 3000 + 2000 = 5000 B in Log/Gz,
  // which tarvexctl prints as 4.9 KiB (5000 / 1024 ≈ 4.88).
  for (const char* dir : {"Log/Raw", "Log/Gz"}) fs::create_directories(App() + dir);
  test::WriteFile(App() + "Log/Raw/PBX2-202612131.log", std::string(100, 'r'));
  test::WriteFile(App() + "Log/Gz/PBX2-202612130.log", std::string(3000, 'z'));
  test::WriteFile(App() + "Log/Gz/PBX2-202612129.log", std::string(2000, 'z'));
  // Without moving this file an hour back, the ...130 file written just before it would be the
  // oldest in Log/Gz.
  fs::last_write_time(App() + "Log/Gz/PBX2-202612129.log", fs::file_time_type::clock::now() - 1h);

  // The status is rewritten every few seconds: wait for the one with the
  // listening channel open.
  EXPECT_TRUE(test::WaitFor(
      [&] {
        try {
          // Index 2 is channel number 3, since the array is zero-based.
          return StatusJson()["channels"][2]["state"] == "listening on port " + std::to_string(listenPort_);
        } catch (const std::exception&) {
          return false;
        }
      },
      15s));

  // The service's directory is found through the AppPath it stored, as on
  // an installed machine: tarvexctl gets no TARVEX_APP_DIR here.
  auto running = Status();
  const std::string pid = std::to_string(service->pid());
  // The file-count, version and directory lines checked after this branch must appear either way.
  if (SystemdRuns()) {
    // A process started by hand is no systemd service.
    EXPECT_EQ(running.exitCode, kNotRunning) << running.out;
    EXPECT_NE(running.out.find("runs outside systemd"), std::string::npos) << running.out;
  } else {
    EXPECT_EQ(running.exitCode, kRunning) << running.out << running.err;
    EXPECT_TRUE(running.out.starts_with("TARVEX Collector Service: running\n")) << running.out;
    EXPECT_NE(running.out.find("  Process:       " + pid + ", started "), std::string::npos) << running.out;
    EXPECT_NE(running.out.find("Channels:\n"), std::string::npos) << running.out;
    EXPECT_NE(running.out.find("  3  listen  listening on port " + std::to_string(listenPort_) + "\n"),
              std::string::npos)
        << running.out;
  }
  EXPECT_NE(running.out.find(std::string("  Version:       ") + TARVEX_PROJECT_VERSION + "\n"), std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("  Directory:     " + App() + "\n"), std::string::npos) << running.out;
  EXPECT_NE(running.out.find("  Log/Raw        1 file, 100 B, oldest PBX2-202612131.log\n"), std::string::npos)
      << running.out;
  EXPECT_NE(running.out.find("  Log/Gz         2 files, 4.9 KiB, oldest PBX2-202612129.log\n"), std::string::npos)
      << running.out;
  // Whatever the links report, every enabled channel is listed with it.
  for (const auto& channel : StatusJson()["channels"]) {
    if (!channel["enabled"].get<bool>()) continue;
    const std::string line = "  " + std::to_string(channel["number"].get<int>());
    EXPECT_NE(running.out.find(line), std::string::npos) << running.out;
  }
  EXPECT_EQ(running.err, "");

  // A clean stop writes pid 0.
  service->Signal(SIGTERM);
  // ASSERT ends the test here if the service does not exit with 0 within 10 s, since the later
  // checks depend on a clean stop.
  ASSERT_EQ(service->Wait(10s), 0);
  auto stopped = Status();
  EXPECT_EQ(stopped.exitCode, kNotRunning);
  EXPECT_TRUE(stopped.out.starts_with("TARVEX Collector Service: not running (stopped at ")) << stopped.out;
  EXPECT_NE(stopped.out.find("  Log/Gz         2 files"), std::string::npos) << stopped.out;

  // A killed service leaves its pid in the file: that must not count.
  service = Start();
  const long killedPid = service->pid();
  service->Signal(SIGKILL);
  // The exit code is ignored: a killed process cannot end with 0.
  service->Wait(10s);
  // SIGKILL gives the service no chance to rewrite the file, so the dead pid stays in it.
  ASSERT_EQ(StatusJson()["pid"], killedPid);
  auto killed = Status();
  EXPECT_EQ(killed.exitCode, kNotRunning);
  EXPECT_TRUE(killed.out.starts_with("TARVEX Collector Service: not running (process " + std::to_string(killedPid) +
                                     " has ended without a clean stop; status last written at "))
      << killed.out;
}

// Status files that do not describe a running service, each with what the
// administrator is told.
TEST(StatusFile, WhatIsNotARunningService) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string headline;
  };
  // This test process is alive but does not run the service program, so tarvexctl must not treat
  // its pid as a running service.
  const std::string ownPid = std::to_string(::getpid());
  // Every case must end in kNotRunning. The headline is matched only within the first output line.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "not running (no status file "},
      {"clean stop", StatusFile(0).dump(), "not running (stopped at "},
      {"another program's process", StatusFile(::getpid()).dump(),
       "not running (process " + ownPid + " has ended without a clean stop"},
      {"process id of nothing", StatusFile(2147483600L).dump(), "not running (process 2147483600 has ended"},
      {"negative process id", StatusFile(-1).dump(), "not running (process -1 has ended"},
      {"not JSON", std::string("pid=42\n"), "is not a status file of the service)"},
      {"JSON but no object", std::string("[1,2]"), "is not a status file of the service)"},
      {"wrongly typed fields", std::string(R"({"pid":"42","channels":7,"lastUpload":"x"})"),
       "not running (stopped at unknown time)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh store and directory per case keep one case's file from reaching the next.
    test::PrivateSettings store;
    test::TempDir app;
    if (c.file) {
      fs::create_directories(app / "Log");
      test::WriteFile(app / "Log/status.json", *c.file);
    }
    auto r = Status({{"TARVEX_APP_DIR", app.path().string()}});
    EXPECT_EQ(r.exitCode, kNotRunning) << r.out;
    // If there is no newline, find gives npos and substr keeps the whole output.
    const std::string firstLine = r.out.substr(0, r.out.find('\n'));
    EXPECT_NE(firstLine.find(c.headline), std::string::npos) << r.out;
    EXPECT_EQ(firstLine.find("running\n"), std::string::npos);
    // None of the cases creates Log/Raw, and the report carries on past the headline to list it as
    // missing.
    EXPECT_NE(r.out.find("Waiting files:\n  Log/Raw        missing\n"), std::string::npos) << r.out;
  }
}

// A process that runs a program file named tarvexcollectorservice (a copy of
// sleep) stands in for a service whose status file is hand-made.
class StandInService : public testing::Test {
 protected:
  void SetUp() override {
    // The copy runs sleep's code under the service program's file name.
    fs::copy_file("/bin/sleep", dir_ / "tarvexcollectorservice");
    sleeper_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{dir_ / "tarvexcollectorservice", "60"});
    // Until its exec the child still runs this test program.
    const std::string exe = "/proc/" + std::to_string(sleeper_->pid()) + "/exe";
    // Until the exec, /proc/<pid>/exe still names the test binary. A failed readlink yields an
    // empty path, whose filename never matches, so the wait retries.
    ASSERT_TRUE(test::WaitFor(
        [&] {
          std::error_code ec;
          return fs::read_symlink(exe, ec).filename() == "tarvexcollectorservice";
        },
        10s));
    fs::create_directories(app_ / "Log");
  }
  // Replaces the status file each call. TARVEX_APP_DIR points tarvexctl at this fixture's
  // directory.
  test::ProcessResult StatusWith(const nlohmann::json& file) {
    test::WriteFile(app_ / "Log/status.json", file.dump());
    return Status({{"TARVEX_APP_DIR", app_.path().string()}});
  }
  long pid() const { return sleeper_->pid(); }

  test::PrivateSettings store_;
  test::TempDir dir_, app_;
  std::unique_ptr<test::ChildProcess> sleeper_;
};

TEST_F(StandInService, ChannelsAndLastUpload) {
  if (SystemdRuns()) GTEST_SKIP() << "systemd runs here: a process started by hand is not its service";
  const nlohmann::json file = StatusFile(pid());
  auto r = StatusWith(file);
  EXPECT_EQ(r.exitCode, kRunning) << r.out;
  EXPECT_NE(r.out.find("  Version:       1.2.3.4\n"), std::string::npos) << r.out;
  // Only channel 3 is enabled, so its line sits directly between the two headers.
  EXPECT_NE(r.out.find("Channels:\n  3  telnet  connected\nWaiting files:\n"), std::string::npos) << r.out;
  std::string uploadTime = file["lastUpload"]["time"];  // 2026-12-13T00:10:00Z
  // Characters 0–9 hold the date and 11–18 the time. The 'T' at 10 and the trailing 'Z' are
  // dropped, giving "YYYY-MM-DD HH:MM:SS UTC".
  uploadTime = uploadTime.substr(0, 10) + " " + uploadTime.substr(11, 8) + " UTC";
  EXPECT_NE(r.out.find("Last upload:     " + uploadTime + ", ok: PBX3-2026121342.log\n"), std::string::npos)
      << r.out;
  // The status was updated 2 s ago, so no staleness warning may appear.
  EXPECT_EQ(r.out.find("Warning"), std::string::npos) << r.out;

  nlohmann::json none = StatusFile(pid());
  for (auto& c : none["channels"]) c["enabled"] = false;
  // A null lastUpload and a missing one are both reported as no upload since start.
  none["lastUpload"] = nullptr;
  r = StatusWith(none);
  EXPECT_NE(r.out.find("Channels:\n  none enabled"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Last upload:     none since the service started\n"), std::string::npos) << r.out;

  nlohmann::json failed = StatusFile(pid());
  failed["lastUpload"]["ok"] = false;
  failed["lastUpload"]["detail"] = "all 8 regions refused PBX3-2026121342.log";
  r = StatusWith(failed);
  EXPECT_NE(r.out.find(", failed: all 8 regions refused PBX3-2026121342.log\n"), std::string::npos) << r.out;
  // This file has no "update" key, so no update line is printed.
  EXPECT_EQ(r.out.find("Update:"), std::string::npos) << r.out;

  // An update download under way shows its progress.
  nlohmann::json downloading = StatusFile(pid());
  // Reusing the upload time lets uploadTime, already reformatted, serve for the expected line.
  downloading["update"] = {{"time", file["lastUpload"]["time"]},
                           {"detail", "downloading http://127.0.0.1:8080/tarvexsettings: 40960 of 1048576 bytes"}};
  r = StatusWith(downloading);
  EXPECT_NE(r.out.find("Update:          " + uploadTime +
                       ", downloading http://127.0.0.1:8080/tarvexsettings: 40960 of 1048576 bytes\n"),
            std::string::npos)
      << r.out;
}

// A channel whose PBX calls the collector, in each state the service
// reports for it.
TEST_F(StandInService, ListenChannelShowsItsPortOrItsPbx) {
  if (SystemdRuns()) GTEST_SKIP() << "systemd runs here: a process started by hand is not its service";
  const std::pair<const char*, const char*> states[] = {
      {"listening on port 5000", "  5  listen  listening on port 5000\n"},
      {"connected 192.168.1.20", "  5  listen  connected 192.168.1.20\n"},
      {"connected fd00::20", "  5  listen  connected fd00::20\n"},
      {"not listening (Cannot listen on port 5000: Address already in use), retrying",
       "  5  listen  not listening (Cannot listen on port 5000: Address already in use), retrying\n"},
  };
  for (const auto& [state, line] : states) {
    SCOPED_TRACE(state);
    nlohmann::json file = StatusFile(pid());
    // Index 4 becomes channel 5 in listen mode with the state text under test. Channel 3 stays, so
    // the two lines must come out in number order.
    file["channels"][4] = {{"number", 5}, {"enabled", true}, {"link", "listen"}, {"state", state}};
    auto r = StatusWith(file);
    EXPECT_EQ(r.exitCode, kRunning) << r.out;
    EXPECT_NE(r.out.find("Channels:\n  3  telnet  connected\n" + std::string(line) + "Waiting files:\n"),
              std::string::npos)
        << r.out;
  }
}

TEST_F(StandInService, StatusNotWrittenForLongIsAWarning) {
  if (SystemdRuns()) GTEST_SKIP() << "systemd runs here: a process started by hand is not its service";
  // The status is written as 300 s old. The match stops at "30", so only the leading digits of the
  // reported duration are pinned.
  auto r = StatusWith(StatusFile(pid(), 300));
  EXPECT_EQ(r.exitCode, kRunning) << r.out;
  EXPECT_NE(r.out.find("  Warning: the service has not written its status for 30"), std::string::npos) << r.out;
}

TEST_F(StandInService, TextFromLinksCannotDriveTheTerminal) {
  nlohmann::json file = StatusFile(pid());
  // This test is not skipped under systemd, because the control-character check below holds
  // whatever headline is printed.
  file["channels"][2]["state"] = "\x1b]0;owned\x07\x1b[2J";
  file["lastUpload"]["detail"] = "bad\r\nline \xc2\x9b" "31m";
  auto r = StatusWith(file);
  // Every byte below 0x20 other than newline fails the check, and so does 0x7F.
  for (char c : r.out) EXPECT_FALSE((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7F) << r.out;
  EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos);
  if (!SystemdRuns()) {
    EXPECT_NE(r.out.find("\\x1B]0;owned\\x07\\x1B[2J"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("bad\\x0D\\x0Aline \\u009B31m"), std::string::npos) << r.out;
  }
}

TEST(StatusDirectory, EnvironmentThenAppPathThenPackageDirectory) {
  test::PrivateSettings store;
  test::TempDir fromEnv, fromSetting;
  // The setting is stored with a trailing slash. The environment value below has none, yet its
  // Directory line must end in one.
  WriteSetting("AppPath", fromSetting.path().string() + "/");
  auto r = Status({{"TARVEX_APP_DIR", fromEnv.path().string()}});
  EXPECT_NE(r.out.find("  Directory:     " + fromEnv.path().string() + "/\n"), std::string::npos) << r.out;
  r = Status();
  EXPECT_NE(r.out.find("  Directory:     " + fromSetting.path().string() + "/\n"), std::string::npos) << r.out;
  // With neither the environment variable nor AppPath, tarvexctl falls back to /opt/tarvex/.
  DeleteSetting("AppPath");
  r = Status();
  EXPECT_NE(r.out.find("  Directory:     /opt/tarvex/\n"), std::string::npos) << r.out;
  // A value of the wrong type in the store is no reason to fail.
  test::WriteFile(store.file(), "AppPath:dword=1\n");
  r = Status();
  EXPECT_NE(r.out.find("  Directory:     /opt/tarvex/\n"), std::string::npos) << r.out << r.err;
}

TEST(StatusUsage, ExtraArgumentsAreAnError) {
  auto r = test::RunProgram({test::BuiltProgram("tarvexctl"), "status", "now"});
  // Exit code 2 and a usage line on stderr mark the extra argument, distinct from the status codes
  // above.
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err, "tarvexctl: usage: tarvexctl status\n");
}

}  // namespace
}  // namespace tarvex
