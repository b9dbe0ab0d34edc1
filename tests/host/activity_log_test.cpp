/*
 * Tests ActivityLog over a temporary folder and a recording event sink, checking which output the
 * switches choose, the file line format, what happens when the file cannot be written, size-based
 * rotation, refusal to write through a symbolic link, and whole lines under concurrent writers.
 * Each test builds a log, writes lines with WriteLog, then inspects the file on disk and the
 * events the sink recorded.
 */
#include <sys/stat.h>

#include <ctime>
#include <gtest/gtest.h>
#include <thread>

#include "core/activity_log.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

TEST(ActivityLog, SwitchesChooseWhereLinesGo) {
  // Each row gives the switches (on/off, then output), the level written, and whether one event
  // and whether a log file are expected; switched off, nothing is written anywhere.
  struct Case {
    LogSwitches switches;
    int level;
    bool event;
    bool file;
  };
  const Case cases[] = {
      {{false, LogOutput::EventLog}, 0, false, false},
      {{false, LogOutput::File}, 1, false, false},
      {{true, LogOutput::EventLog}, 2, true, false},
      {{true, LogOutput::EventLog}, 3, false, false},  // no event type for level 3
      {{true, LogOutput::File}, 0, false, true},
      {{true, LogOutput::File}, 3, false, true},
  };
  for (const auto& c : cases) {
    // A fresh folder per row, so the file check sees only this row's writes.
    test::TempDir dir;
    test::RecordingEventSink sink;
    ActivityLog log(c.switches, dir / "Logs.log", sink);
    log.WriteLog("Service Stop ", c.level);
    EXPECT_EQ(sink.Events().size(), c.event ? 1u : 0u);
    if (c.event) {
      EXPECT_EQ(sink.Events()[0].ident, "tarvex");
      EXPECT_EQ(sink.Events()[0].level, c.level);
      EXPECT_EQ(sink.Events()[0].message, "Service Stop ");
    }
    EXPECT_EQ(std::filesystem::exists(dir / "Logs.log"), c.file);
  }
}

TEST(ActivityLog, FileLineFormat) {
  test::TempDir dir;
  test::RecordingEventSink sink;
  auto when = test::LocalAt(2024, 1, 5, 10, 5, 23);
  // The clock lambda captures `when` by reference, so reassigning it below changes the stamp of
  // later lines.
  ActivityLog log({true, LogOutput::File}, dir / "Logs.log", sink, [&] { return when; });
  log.WriteLog("Service Start Ver 1.0.0.1", 0);
  // Embedded CR LF and the byte 0xFF are written as given; the log only appends its own CR LF.
  log.WriteLog("two\r\nlines \xFF", 1);
  // 999 ms past midnight: the expected stamp is built from the whole second, so the milliseconds
  // must not show or round up.
  when = test::LocalAt(2024, 1, 6, 0, 0, 0) + std::chrono::milliseconds(999);
  log.WriteLog("midnight", 0);

  const std::string stamp = FormatLogStamp(test::LocalAt(2024, 1, 5, 10, 5, 23));
  const std::string midnight = FormatLogStamp(test::LocalAt(2024, 1, 6, 0, 0, 0));
  // In the C locale the short date and long time are these:
  if (std::string(std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "").empty() &&
      !std::getenv("LC_TIME") && !std::getenv("LANG")) {
    EXPECT_EQ(stamp, "01/05/24 10:05:23");
    EXPECT_EQ(midnight, "01/06/24");
  }
  EXPECT_EQ(test::ReadFile(dir / "Logs.log"),
            stamp + " Service Start Ver 1.0.0.1\r\n" + stamp + " two\r\nlines \xFF\r\n" + midnight +
                " midnight\r\n");
}

TEST(ActivityLog, UnwritableFileLosesTheLineAndNextLineTriesAgain) {
  test::TempDir dir;
  test::RecordingEventSink sink;
  ActivityLog log({true, LogOutput::File}, dir / "App/Logs.log", sink);
  // The write fails because the parent folder is missing; the line is dropped, not queued.
  log.WriteLog("lost", 0);  // App/ does not exist yet
  std::filesystem::create_directory(dir / "App");
  log.WriteLog("kept", 0);
  std::string content = test::ReadFile(dir / "App/Logs.log");
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_NE(content.find(" kept\r\n"), std::string::npos);
  // A lost file line is not sent to the event sink either.
  EXPECT_TRUE(sink.Events().empty());
}

TEST(ActivityLog, FileRotatesBySizeKeepingThreeOldOnes) {
  test::TempDir dir;
  test::RecordingEventSink sink;
  const std::string file = dir / "Logs.log";
  // 2000 bytes hold a few of these lines; each rotation starts a new file.
  ActivityLog log({true, LogOutput::File}, file, sink, std::chrono::system_clock::now, 2000);
  std::vector<std::string> written;
  for (int i = 0; i < 60; ++i) {
    written.push_back("line " + std::to_string(i) + " " + std::string(300, 'x'));
    log.WriteLog(written.back(), 0);
  }
  // Newest first: Logs.log, .1, .2, .3; nothing older is kept.
  std::vector<std::string> kept;
  for (const std::string& name : {file + ".3", file + ".2", file + ".1", file}) {
    ASSERT_TRUE(std::filesystem::exists(name)) << name;
    // The 400 bytes of slack allow one line beyond the limit.
    EXPECT_LE(std::filesystem::file_size(name), 2000u + 400u) << name;
    const std::string content = test::ReadFile(name);
    // Lines are split on CR LF and cut from "line " onward, dropping the time stamp.
    for (size_t pos = 0, end; (end = content.find("\r\n", pos)) != std::string::npos; pos = end + 2)
      kept.push_back(content.substr(content.find("line ", pos), end - content.find("line ", pos)));
  }
  EXPECT_FALSE(std::filesystem::exists(file + ".4"));
  // The kept lines are the last ones written, in order, none twice.
  ASSERT_FALSE(kept.empty());
  // The kept lines must equal the tail of `written` of the same length, proving oldest-to-newest
  // order across the four files with nothing repeated or skipped.
  EXPECT_EQ(std::vector<std::string>(written.end() - static_cast<long>(kept.size()), written.end()), kept);
}

TEST(ActivityLog, FileIsPrivateAndNeverWrittenThroughALink) {
  test::TempDir dir;
  test::RecordingEventSink sink;
  test::WriteFile(dir / "elsewhere", "untouched");
  // Logs.log is a symbolic link to another file.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "Logs.log");
  ActivityLog log({true, LogOutput::File}, dir / "Logs.log", sink);
  log.WriteLog("refused", 0);
  EXPECT_EQ(test::ReadFile(dir / "elsewhere"), "untouched");

  std::filesystem::remove(dir / "Logs.log");
  log.WriteLog("written", 0);
  struct stat st {};
  // lstat, not stat, so a link left in place would be seen as a link.
  ASSERT_EQ(::lstat((dir / "Logs.log").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Permission bits must be exactly 0640.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(ActivityLog, LinesFromManyThreadsNeverInterleave) {
  test::TempDir dir;
  test::RecordingEventSink sink;
  ActivityLog log({true, LogOutput::File}, dir / "Logs.log", sink);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.WriteLog(std::string(100, static_cast<char>('a' + t)), 0);
    });
  for (auto& th : threads) th.join();
  std::string content = test::ReadFile(dir / "Logs.log");
  size_t lines = 0;
  for (size_t pos = 0, end; (end = content.find("\r\n", pos)) != std::string::npos; pos = end + 2) {
    std::string line = content.substr(pos, end - pos);
    // The last 100 characters must be a single letter; any mix would mean two writers' lines were
    // interleaved.
    std::string body = line.substr(line.size() - 100);
    EXPECT_EQ(body, std::string(100, body[0]));
    ++lines;
  }
  // 4 threads × 200 lines = 800, so no line was lost.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace tarvex
