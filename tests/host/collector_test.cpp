// The host's wiring, in process: which module steps the start-up runs for
// which settings, and that timers drive their handlers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <thread>

#include "host/collector.h"
#include "config/settings_store.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;

// Counters shared between the test thread and the service's threads, hence atomics; `seen` holds a
// copy of the configuration taken when the factory runs.
struct Calls {
  std::atomic<int> firstNames{0}, open{0}, dataLog{0};
  std::atomic<bool> timersArmedBeforeOpen{false};
  ServiceConfig seen;
};

ModuleFactory Recording(Calls& calls) {
  // The factory returns handlers that only count their calls; openChannels reports success at once
  // through done(nullptr) so start-up can finish.
  return [&calls](ServiceContext& ctx) {
    calls.seen = ctx.config;
    ServiceHandlers h;
    h.setFirstRawFileNames = [&calls] { ++calls.firstNames; };
    h.openChannels = [&calls, &ctx](StartUpDone done) {
      // A compression interval of 60 s when channels open means the tier's timers were configured
      // before this call.
      calls.timersArmedBeforeOpen = ctx.config.compressionIntervalS == 60;
      ++calls.open;
      done(nullptr);
    };
    h.dataLogTimer = [&calls] { ++calls.dataLog; };
    return h;
  };
}

// Runs a collector until `until` holds, then stops it.
template <typename Until>
int RunUntil(Collector& collector, Until until) {
  // The stopper waits up to 5 s for the condition and then requests a stop even if it never held,
  // so Run, which blocks this thread, always returns.
  std::thread stopper([&] {
    test::WaitFor(until, 5000ms);
    collector.RequestStop();
  });
  int rc = collector.Run();
  stopper.join();
  return rc;
}

TEST(Collector, ValidatedAccountArmsTimersThenOpensChannels) {
  test::PrivateSettings store;
  test::TempDir app;
  WriteSetting("Login", "1");
  WriteSetting("PackageLevel", "4");
  WriteSetting("FirstSetting", "1");
  WriteSetting("PBXType", "12");
  WriteSetting("PBXType3", "7");
  WriteSetting("AccID", "ACME");
  WriteSetting("S3Endpoint1", "http://127.0.0.1:9");
  WriteSetting("UpdatePublicKey", "KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2wA=");
  WriteSetting("RawBufferLimit", "65536");
  // A folder an earlier version made open to all is narrowed.
  std::filesystem::create_directories(app / "Log/Gz");
  ::chmod((app / "Log/Gz").c_str(), 0755);
  test::RecordingEventSink sink;
  Calls calls;
  // The path ends in "/" because folder paths are built by appending, as rawDir shows.
  Collector collector(app.path().string() + "/", sink, Recording(calls));
  EXPECT_EQ(RunUntil(collector, [&] { return calls.dataLog >= 1; }), 0);
  EXPECT_EQ(calls.seen.rawBufferLimit, 65536u);
  // Not stored, so the default applies: 32 << 20 is 33554432 bytes.
  EXPECT_EQ(calls.seen.rawBacklogLimit, 32u << 20);  // the catalogue's default
  // The folders hold call records: the service's user and group only.
  for (const char* dir : {"Log", "Log/Raw", "Log/Gz", "Log/Up", "Log/App"}) {
    struct stat st {};
    ASSERT_EQ(::stat((app / dir).c_str(), &st), 0) << dir;
    // 0750 is expected for every folder, including Log/Gz, which was 0755 before start.
    EXPECT_EQ(st.st_mode & 07777, 0750u) << dir;
  }
  EXPECT_EQ(calls.firstNames, 1);
  EXPECT_EQ(calls.open, 1);
  EXPECT_TRUE(calls.timersArmedBeforeOpen);
  EXPECT_EQ(calls.seen.accId, "ACME");
  // With PBXType1 absent, PBXType fills channel 1 (index 0); PBXType3 fills index 2.
  EXPECT_EQ(calls.seen.pbxType[0], 12);  // PBXType1 absent: the old name counts
  EXPECT_EQ(calls.seen.pbxType[2], 7);
  EXPECT_EQ(calls.seen.regions[0].bucket, "velloran-US-Main");
  EXPECT_EQ(calls.seen.regions[0].endpoint, "https://s3.amazonaws.com");
  // S3Endpoint1 replaces only region 1's endpoint; region 0 keeps its default.
  EXPECT_EQ(calls.seen.regions[1].endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(calls.seen.regions[7].signingRegion, "sa-east-1");
  EXPECT_EQ(calls.seen.rawDir, app.path().string() + "/Log/Raw/");
  EXPECT_EQ(calls.seen.updatePublicKey, "KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2wA=");
}

// The publisher's key the build was given stands unless the store names
// another or, stored empty, none.
TEST(Collector, UpdateSettingsFallBackToTheBuildsKey) {
  struct Case {
    std::optional<std::string> stored;
    std::string key;
  };
  // Absent: the build's key from TARVEX_PUBLISHER_KEY; stored: that value; stored empty: no key at
  // all.
  for (const Case& c : {Case{std::nullopt, TARVEX_PUBLISHER_KEY},
                        Case{"KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2wA=", "KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2wA="},
                        Case{"", ""}}) {
    test::PrivateSettings store;
    test::TempDir app;
    WriteSetting("FirstSetting", "1");
    WriteSetting("UpdateAllowHttp", "1");
    if (c.stored) WriteSetting("UpdatePublicKey", *c.stored);
    test::RecordingEventSink sink;
    Calls calls;
    Collector collector(app.path().string() + "/", sink, Recording(calls));
    // Only openChannels is waited for, since no tier is set and the data-log timer may never tick.
    EXPECT_EQ(RunUntil(collector, [&] { return calls.open >= 1; }), 0);
    EXPECT_EQ(calls.seen.updatePublicKey, c.key);
    EXPECT_TRUE(calls.seen.updateAllowHttp);
  }
}

TEST(Collector, UnvalidatedAccountOpensLinksButArmsNothing) {
  test::PrivateSettings store;
  test::TempDir app;
  WriteSetting("FirstSetting", "1");
  test::RecordingEventSink sink;
  Calls calls;
  Collector collector(app.path().string() + "/", sink, Recording(calls));
  EXPECT_EQ(RunUntil(collector, [&] { return calls.open >= 1; }), 0);
  // A short pause gives any wrongly armed timer time to fire before the counts are read.
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(calls.firstNames, 0);
  EXPECT_EQ(calls.dataLog, 0);
}

TEST(Collector, FirstRunOpensNoChannel) {
  test::PrivateSettings store;
  test::TempDir app;
  WriteSetting("Login", "1");
  // Login is set but FirstSetting is not written and PBXType1 is empty: the first file names are
  // set and the data-log timer runs, but openChannels is never called.
  WriteSetting("PBXType1", "");
  test::RecordingEventSink sink;
  Calls calls;
  Collector collector(app.path().string() + "/", sink, Recording(calls));
  EXPECT_EQ(RunUntil(collector, [&] { return calls.dataLog >= 1; }), 0);
  EXPECT_EQ(calls.firstNames, 1);
  EXPECT_EQ(calls.open, 0);
}

// An error escaping a handler on the capture thread is reported and the
// thread goes on serving; the service still stops cleanly.
TEST(Collector, ErrorEscapingACaptureHandlerIsReportedAndTheLoopGoesOn) {
  test::PrivateSettings store;
  test::TempDir app;
  WriteSetting("FirstSetting", "1");
  test::RecordingEventSink sink;
  std::atomic<bool> servedAfter{false};
  Collector collector(app.path().string() + "/", sink, [&](ServiceContext& ctx) {
    ServiceHandlers h;
    h.openChannels = [&servedAfter, &ctx](StartUpDone done) {
      // The first posted task throws on the capture loop; the second must still run, showing the
      // loop went on after the error.
      asio::post(ctx.captureLoop, [] { throw std::runtime_error("receive handler failed"); });
      asio::post(ctx.captureLoop, [&servedAfter] { servedAfter = true; });
      done(nullptr);
    };
    return h;
  });
  EXPECT_EQ(RunUntil(collector, [&] { return servedAfter.load(); }), 0);
  EXPECT_TRUE(servedAfter);
  bool reported = false;
  for (const auto& e : sink.Events())
    reported |= e.ident == kProgramIdent && e.level == 1 && e.message == "receive handler failed";
  EXPECT_TRUE(reported);
}

TEST(Cadence, ByServiceTier) {
  struct Row {
    int level, gz, sqs;
  };
  // Tiers 1 to 4 give the listed compression and upload seconds; 0, 5 and -1 give zero for both.
  for (Row r : {Row{1, 300, 2700}, Row{2, 60, 7100}, Row{3, 60, 3500}, Row{4, 60, 60}, Row{0, 0, 0},
                Row{5, 0, 0}, Row{-1, 0, 0}}) {
    EXPECT_EQ(CadenceFor(r.level).compressionS, r.gz) << r.level;
    EXPECT_EQ(CadenceFor(r.level).uploadS, r.sqs) << r.level;
  }
}

}  // namespace
}  // namespace tarvex
