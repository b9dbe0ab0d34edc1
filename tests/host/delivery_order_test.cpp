// The service as the program wires it (host and real modules, in process)
// on an injected wall clock, between a serial PBX on a pseudo-terminal and
// a loopback S3-compatible server: at tier 4 a record's minute is closed,
// compressed and uploaded in the same second, in that order, whatever the
// update is doing meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>

#include "host/collector.h"
#include "service/modules.h"
#include "config/settings_store.h"
#include "platform/http_client.h"
#include "tests/support/http_server.h"
#include "tests/support/pty_pair.h"
#include "tests/support/recording_sink.h"
#include "tests/support/s3_server.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::chrono::system_clock;

// The real clock moved by an offset that the test may set at any time.
class ShiftedClock {
 public:
  system_clock::time_point Now() const { return system_clock::now() + system_clock::duration(offset_.load()); }
  void SetNow(system_clock::time_point to) { offset_ = (to - system_clock::now()).count(); }
  Clock AsClock() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<system_clock::duration::rep> offset_{0};
};

// A serial PBX on channel 1, the storage on loopback, tier 4, and the
// service as the program wires it (or as `factory` does) on a clock that
// starts at 10:20:30.
class TierFour : public ::testing::Test {
 protected:
  TierFour() {
    const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
    for (auto [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"Login", "1"}, {"PackageLevel", "4"}, {"FirstSetting", "1"}, {"AccID", "ORDER-0004"},
             {"DebugLog", "1"}, {"DebugOutPutType", "1"}, {"UpdateSite", ""}, {"ProbeTarget", "127.0.0.1"},
             {"S3AccessKey", test::S3Server::kAccessKey}, {"S3SecretKey", test::S3Server::kSecretKey},
             {"S3Endpoint0", s3.endpoint()}, {"PBXEnable1", "1"}, {"ConType1", "0"}})
      WriteSetting(name, value);
    for (int r = 1; r < 8; ++r) WriteSetting("S3Endpoint" + std::to_string(r), closed);
    test::WriteFile(appPath + "comport1.ini", "[ComPort1]\r\nPort=" + pbx.PortPath() +
                                                  "\r\nBaudRate=9600\r\nStopBits=1\r\nDataBits=8\r\nParity=None\r\n"
                                                  "FlowControl=None\r\n");
    // 10:20 on the service's clock is minute 620 of the day.
    clock.SetNow(test::LocalAt(2031, 5, 6, 10, 20, 30));
  }
  ~TierFour() override {
    if (!service.joinable()) return;
    collector->RequestStop();
    service.join();
  }

  void Start(ModuleFactory factory = CreateServiceModules) {
    collector = std::make_unique<Collector>(appPath, events, std::move(factory), clock.AsClock());
    service = std::thread([this] { collector->Run(); });
  }
  std::string LogText() const { return fs::exists(log) ? test::ReadFile(log) : std::string(); }

  // Where the upload tick names the file ("Queue Process Item i Size=>n Gz=>path").
  size_t QueuedAt(const std::string& text) const {
    const size_t item = text.find("Queue Process Item ");
    return item == std::string::npos ? item : text.find("Gz=>" + gz, item);
  }
  bool Uploaded() const {
    const std::string text = LogText();
    const size_t at = QueuedAt(text);
    return at != std::string::npos && text.find(" Finished", at) != std::string::npos;
  }

  // Prints a record in minute 10:20, lets that minute close and waits for
  // its file to be sent, well inside the minute that has just begun.
  void RecordAndCloseTheMinute() {
    ASSERT_TRUE(test::WaitFor([&] { return LogText().find(" Opened (1)") != std::string::npos; }, 10s)) << LogText();
    pbx.Write(record);
    ASSERT_TRUE(test::WaitFor([&] { return fs::exists(raw) && test::ReadFile(raw) == record; }, 10s));
    // The last second of the minute: the next data-log tick closes it.
    clock.SetNow(test::LocalAt(2031, 5, 6, 10, 20, 59) + 300ms);
    ASSERT_TRUE(test::WaitFor([&] { return Uploaded(); }, 20s)) << LogText();
    EXPECT_LT(clock.Now(), test::LocalAt(2031, 5, 6, 10, 22, 0));
    const auto keys = s3.ListKeys(bucket);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(test::Inflate(s3.GetObject(bucket, keys[0])), record);
  }

  const char* bucket = "velloran-US-Main";
  test::S3Server s3{{bucket}};
  test::PtyPair pbx;
  test::PrivateSettings store;
  test::TempDir app;
  const std::string appPath = app.path().string() + "/";
  const std::string raw = appPath + "Log/Raw/PBX1-20310506620.log";
  const std::string gz = appPath + "Log/Gz/PBX1-20310506620.log";
  const std::string log = appPath + "Log/App/Logs.log";
  const std::string record = "05/06/31 10:20:41 0:00:37 7211 9 0442071234567 C1-00000001\r\n";
  ShiftedClock clock;
  test::RecordingEventSink events;
  std::unique_ptr<Collector> collector;
  std::thread service;
};

TEST_F(TierFour, ClosesCompressesAndUploadsAMinuteInOneGo) {
  Start();
  RecordAndCloseTheMinute();

  const std::string text = LogText();
  const size_t closedAt = text.find("Raw Data Log End CurF=>" + appPath + "Log/Raw/PBX1-20310506621.log (1)");
  const size_t compressedAt = text.find("Raw=> " + raw + " Gz=>" + gz);
  const size_t firstUploadAt = text.find("Upload Process Start");
  const size_t sentAt = text.find(" Finished", QueuedAt(text));
  ASSERT_NE(closedAt, std::string::npos) << text;
  ASSERT_NE(compressedAt, std::string::npos) << text;
  EXPECT_LT(closedAt, compressedAt) << text;
  // The first upload tick of the run is the one right after that compression, and it sends the file.
  EXPECT_LT(compressedAt, firstUploadAt) << text;
  EXPECT_LT(firstUploadAt, QueuedAt(text)) << text;
  EXPECT_EQ(text.find("Upload Process Start", firstUploadAt + 1), std::string::npos) << text;
  EXPECT_NE(sentAt, std::string::npos);
  EXPECT_FALSE(fs::exists(raw));
  EXPECT_FALSE(fs::exists(gz));
  EXPECT_TRUE(events.Events().empty()) << events.Events().front().message;
}

// An update download from a site that has stopped sending holds neither
// the closing of the minute nor its upload.
TEST_F(TierFour, StalledUpdateSiteHoldsNoUpload) {
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  test::LoopbackHttpServer site;
  site.server().Get(R"(/.*)", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    released.wait_for(lock, 60s, [&] { return release; });
    res.status = 404;
  });
  site.Start();
  const std::string program = site.url() + "/tarvexsettings";
  Start([&](ServiceContext& context) {
    ServiceHandlers handlers = CreateServiceModules(context);
    // The download timer's transfer, against the stalled site.
    handlers.downloadUpdateTimer = [&] {
      context.downloadUpdateTimer.SetEnabled(false);
      HttpRequest request;
      request.url = program;
      request.timeout = 60s;
      request.maxBodyBytes = 1 << 20;
      HttpClient().Perform(request);
    };
    context.downloadUpdateTimer.SetEnabled(true);
    return handlers;
  });
  ASSERT_TRUE(test::WaitFor([&] { return !site.Requests().empty(); }, 10s));

  RecordAndCloseTheMinute();
  EXPECT_FALSE(fs::exists(gz));
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

}  // namespace
}  // namespace tarvex
