#include "host/collector.h"

#include <algorithm>
#include <filesystem>
#include <future>
#include <iostream>
#include <optional>
#include <thread>

#include "platform/file_helpers.h"
#include "platform/processes.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"
#include "config/upload_regions.h"
#include "platform/version.h"

namespace tarvex {

namespace {

using std::chrono::milliseconds;

// Runs a thread's loop until it is stopped. An error that escapes one of
// its handlers is reported as the timers report theirs, and the loop goes
// on: it never ends the process.
void RunLoop(asio::io_context& loop, EventSink& events, const char* thread) {
  for (;;) {
    try {
      loop.run();
      return;
    } catch (const std::exception& e) {
      events.Report(kProgramIdent, 1, e.what());
      std::cerr << kProgramIdent << ": " << thread << " thread: " << e.what() << std::endl;
    } catch (...) {
      events.Report(kProgramIdent, 1, std::string("Unknown error on the ") + thread + " thread");
    }
  }
}

}  // namespace

struct Collector::State {
  State(std::string path, EventSink& sink, ModuleFactory factory, Clock wallClock)
      : appPath(std::move(path)), events(sink), modules(std::move(factory)), clock(std::move(wallClock)) {}

  // Every second on the main thread: the data-log tick, then the delivery
  // ticks that fall due with it, in this order.
  void DataLogTick();
  // Hands the upload tick to the network thread, so that the main thread
  // never waits for the network.
  void QueueUpload();

  std::string appPath;
  EventSink& events;
  ModuleFactory modules;
  Clock clock;

  asio::io_context captureLoop;
  asio::io_context mainLoop;
  asio::io_context networkLoop;
  asio::io_context updateLoop;
  // Keep the loops running while they have no work yet.
  asio::executor_work_guard<asio::io_context::executor_type> captureWork{captureLoop.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> mainWork{mainLoop.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> networkWork{networkLoop.get_executor()};
  asio::executor_work_guard<asio::io_context::executor_type> updateWork{updateLoop.get_executor()};

  ServiceConfig config;
  std::unique_ptr<ActivityLog> log;
  std::unique_ptr<ServiceStatus> status;
  ServiceHandlers handlers;

  LoopTimer dataLogTimer{mainLoop, "DataLogTimer", milliseconds(1000), events};
  // The compression and upload ticks (GzTimer, SQSTimer) ride on the
  // data-log tick; set when the timers are armed.
  std::optional<DeliverySchedule> delivery;
  // An upload tick is queued or running on the network thread.
  std::atomic<bool> uploadQueued{false};
  // The update's own thread: a stalled update site holds neither the
  // uploads nor the closing of a minute.
  LoopTimer appUpdateTimer{updateLoop, "AppUpdateTimer", milliseconds(3600000), events};
  LoopTimer downloadUpdateTimer{updateLoop, "DownloadUpdateTimer", milliseconds(2000), events};
  LoopTimer downloadProgressTimer{updateLoop, "DownloadProgressTimer", milliseconds(1000), events};
  LoopTimer statusTimer{mainLoop, "StatusTimer", milliseconds(5000), events};
  // Never armed; their intervals are part of the start-up's timer line.
  const milliseconds uploadTimerInterval{1000};
  const milliseconds checkUserIsValidInterval{1000};

  std::atomic<bool> stopRequested{false};
  int exitCode = 0;
};

void Collector::State::DataLogTick() {
  // Read before the minute is closed: a minute boundary this reading has
  // passed is one the data-log tick below closes (or closed a second ago),
  // so a compression tick placed on it never finds that file still open.
  const auto now = clock();
  RunTimerHandler(events, "DataLogTimer", handlers.dataLogTimer);
  if (!delivery) return;
  const DeliverySchedule::Due due = delivery->At(now);
  if (due.compress) RunTimerHandler(events, "GzTimer", handlers.gzTimer);
  // Only now, with this second's compressed files in Log/Gz, may the
  // upload list them.
  if (due.upload) QueueUpload();
}

void Collector::State::QueueUpload() {
  if (!handlers.sqsTimer) return;
  // One upload tick at a time: one that falls due while the last still runs
  // (a slow or failing storage) is not made up for, as with any timer.
  if (uploadQueued.exchange(true)) return;
  asio::post(networkLoop, [this] {
    RunTimerHandler(events, "SQSTimer", handlers.sqsTimer);
    uploadQueued = false;
  });
}

Collector::Collector(std::string appPath, EventSink& events, ModuleFactory modules, Clock clock)
    : state_(std::make_unique<State>(std::move(appPath), events, std::move(modules), std::move(clock))) {}

Collector::~Collector() = default;

void Collector::StartCollector() {
  State& s = *state_;
  ServiceConfig& c = s.config;
  // First of all, so that a start-up that fails on a setting can say so there.
  s.status = std::make_unique<ServiceStatus>(OwnVersionString());

  // Region table: endpoints are settings so that private or test storage
  // can stand in for the public one.
  for (size_t i = 0; i < c.regions.size(); ++i) {
    c.regions[i].endpoint = ReadSettingOrDefault("S3Endpoint" + std::to_string(i));
    c.regions[i].bucket = kRegionRows[i].bucket;
    c.regions[i].signingRegion = kRegionRows[i].signingRegion;
  }

  // Log switches.
  c.logSwitches.enabled = ReadFlagSetting("DebugLog");
  if (ReadFlagSetting("DebugOutPutType")) c.logSwitches.output = LogOutput::File;
  s.log = std::make_unique<ActivityLog>(c.logSwitches, s.appPath + "Log/App/Logs.log", s.events, s.clock);
  ActivityLog& log = *s.log;

  c.version = OwnVersionString();
  log.WriteLog("Service Start Ver " + c.version, 0);

  c.appPath = s.appPath;
  c.rawDir = c.appPath + "Log/Raw/";
  c.gzDir = c.appPath + "Log/Gz/";
  c.upDir = c.appPath + "Log/Up/";
  c.appLogDir = c.appPath + "Log/App/";
  try {
    WriteSetting("AppPath", c.appPath);
  } catch (const SettingsError&) {
    // Nothing relies on AppPath; a read-only store must not stop collection.
  }
  // Call records and the activity log: for the service's own user and group.
  for (const char* dir : {"Log", "Log/Raw", "Log/Gz", "Log/Up", "Log/App"}) MakePrivateDirectory(c.appPath + dir);
  {
    std::error_code ec;
    std::filesystem::remove(PathFromUtf8(c.appPath + "$$oldver" + std::string(kProgramFileSuffix)), ec);
  }

  // Channel models; channel 1 falls back to the old single-PBX name.
  if (auto v = ReadNumberSetting("PBXType")) c.pbxType[0] = *v;
  for (int n = 1; n <= kChannelCount; ++n) {
    if (auto v = ReadNumberSetting(ChannelSetting("PBXType", n))) c.pbxType[static_cast<size_t>(n - 1)] = *v;
    c.channels[static_cast<size_t>(n - 1)] = ReadChannelConfig(n);
  }

  c.accId = ReadSetting("AccID");
  // "Pass" is the Windows logon password of the service; systemd runs the
  // unit as a user of its own, so it has no use here. It is still read so that a
  // mistyped value fails the start-up the same way.
  (void)ReadSetting("Pass");
  c.login = ReadFlagSetting("Login") ? 1 : 0;
  if (auto v = ReadNumberSetting("PackageLevel")) c.packageLevel = *v;
  for (auto [name, limit] : {std::pair{"RawBufferLimit", &c.rawBufferLimit}, {"RawBacklogLimit", &c.rawBacklogLimit}}) {
    const int bytes = ParseNumber(ReadSettingOrDefault(name)).value_or(DefaultNumber(name));
    if (bytes < 1) throw SettingsError(std::string(name) + " must be a number of bytes above 0, not " + std::to_string(bytes));
    *limit = static_cast<std::size_t>(bytes);
  }
  c.probeTarget = ReadSettingOrDefault("ProbeTarget");
  // Each file in flight is a thread and a connection while a tick runs.
  const std::optional<int> concurrency = ReadNumberSetting("UploadConcurrency");
  c.uploadConcurrency =
      std::clamp(concurrency ? *concurrency : StrToInt(FindSetting("UploadConcurrency")->defaultValue), 1, 64);
  c.s3AccessKey = ReadSetting("S3AccessKey");
  c.s3SecretKey = ReadSetting("S3SecretKey");
  c.updateSite = ReadSettingOrDefault("UpdateSite");
  c.updatePublicKey = ReadSettingOrDefault("UpdatePublicKey");
  c.updateAllowHttp = ReadFlagSetting("UpdateAllowHttp");

  s.statusTimer.SetHandler([this] { WriteStatus(true); });
  // The configuration is complete before any module sees it.
  const Cadence cadence = CadenceFor(c.packageLevel);
  c.compressionIntervalS = cadence.compressionS;
  c.uploadIntervalS = cadence.uploadS;
  ServiceContext context{c, log, s.captureLoop, s.downloadUpdateTimer, s.downloadProgressTimer, *s.status, s.clock};
  if (s.modules) s.handlers = s.modules(context);
  s.dataLogTimer.SetHandler([&s] { s.DataLogTick(); });
  s.appUpdateTimer.SetHandler(s.handlers.appUpdateTimer);
  s.downloadUpdateTimer.SetHandler(s.handlers.downloadUpdateTimer);
  s.downloadProgressTimer.SetHandler(s.handlers.downloadProgressTimer);

  // The account key names the account's objects: one that could climb out
  // of its place is never taken for a validated account.
  if (c.login == 1 && !ValidAccountId(c.accId)) {
    log.WriteLog("AccID holds \"/\" or \"..\": the account is not validated (set a valid AccID in Settings)", 1);
    c.login = 0;
  }
  if (c.login != 1) log.WriteLog("Please goto Settings and validate", 2);
  if (c.login == 1) {
    if (s.handlers.setFirstRawFileNames) s.handlers.setFirstRawFileNames();
    // An install whose programs a package manager owns stores UpdateSite
    // empty: then there is nothing to check; nor without a publisher's key.
    if (c.SelfUpdateOn()) s.appUpdateTimer.SetEnabled(true);
    s.delivery.emplace(cadence, s.clock());
    s.dataLogTimer.SetEnabled(true);
    log.WriteLog("T1=" + std::to_string(s.dataLogTimer.Interval().count()) +
                     " T2=" + std::to_string(milliseconds(std::chrono::seconds(c.compressionIntervalS)).count()) +
                     " T3=" + std::to_string(milliseconds(std::chrono::seconds(c.uploadIntervalS)).count()) +
                     " T4=" + std::to_string(s.uploadTimerInterval.count()) +
                     " T5=" + std::to_string(s.checkUserIsValidInterval.count()),
                 0);
  } else {
    log.WriteLog("Timers not Enable for Not Active Collector", 2);
  }

  asio::post(s.mainLoop, [this] { WriteStatus(true); });
  s.statusTimer.SetEnabled(true);

  if (ReadSetting("FirstSetting").empty()) {
    log.WriteLog("Detect First Run and user must go to settings", 2);
    return;
  }
  if (s.handlers.openChannels) {
    s.handlers.openChannels([this](std::exception_ptr error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const SettingsError& e) {
        StartUpFailed(e.what(), e.Setting());
      } catch (const std::exception& e) {
        StartUpFailed(e.what(), {});
      }
    });
  }
}

// On the main thread only: one writer, so no two writes share the file's
// temporary name.
void Collector::WriteStatus(bool running) {
  State& s = *state_;
  if (s.status) s.status->WriteTo(s.appPath + "Log/status.json", running);
}

void Collector::StartUpFailed(const std::string& reason, const std::string& setting) {
  State& s = *state_;
  std::string message = "Service failed on execute: " + reason;
  s.events.Report(kActivityLogIdent, 1, message);
  std::cerr << message << std::endl;
  // A setting that cannot be read is named where an administrator looks.
  if (!setting.empty() && s.log) s.log->WriteLog("Setting " + setting + " cannot be read: " + reason, 1);
  if (s.status) s.status->SetStartUpFailure(setting, reason);
  s.exitCode = 1;
  s.stopRequested = true;
  s.captureLoop.stop();
  // The status file's last word is the failure; the main loop ends after it.
  asio::post(s.mainLoop, [this, &s] {
    std::error_code ec;
    std::filesystem::create_directory(PathFromUtf8(s.appPath + "Log"), ec);  // a failure before the start-up made it
    WriteStatus(false);
    s.mainLoop.stop();
    s.networkLoop.stop();
    s.updateLoop.stop();
  });
}

void Collector::Stop() {
  State& s = *state_;
  if (s.log) s.log->WriteLog("Service Stop ", 0);
  if (s.handlers.closeLinks) s.handlers.closeLinks();
  s.captureLoop.stop();
  // The status file's last word is the stop; the main loop ends after it.
  asio::post(s.mainLoop, [this, &s] {
    WriteStatus(false);
    s.mainLoop.stop();
    s.networkLoop.stop();
    s.updateLoop.stop();
  });
}

void Collector::RequestStop() {
  State& s = *state_;
  if (s.stopRequested.exchange(true)) return;
  // The stop runs on the capture thread; a channel's connect or login in
  // progress does not hold it.
  asio::post(s.captureLoop, [this] { Stop(); });
}

int Collector::Run(const std::function<void(int exitCode)>& beforeEnd) {
  State& s = *state_;
  asio::post(s.captureLoop, [this] {
    try {
      StartCollector();
    } catch (const SettingsError& e) {
      StartUpFailed(e.what(), e.Setting());
    } catch (const std::exception& e) {
      StartUpFailed(e.what(), {});
    }
  });

  // SIGTERM (systemd) and SIGINT (Ctrl-C) are the stop request.
  asio::signal_set stopSignals(s.mainLoop, SIGTERM, SIGINT);
  stopSignals.async_wait([this](const asio::error_code& ec, int) {
    if (!ec) RequestStop();
  });

  std::thread capture([&s] { RunLoop(s.captureLoop, s.events, "capture"); });
  auto networkDone = std::async(std::launch::async, [&s] { RunLoop(s.networkLoop, s.events, "network"); });
  auto updateDone = std::async(std::launch::async, [&s] { RunLoop(s.updateLoop, s.events, "update"); });
  RunLoop(s.mainLoop, s.events, "main");
  capture.join();
  // An upload or download in flight is bounded by its own time-out; do not
  // let it hold the stop for long. Nothing is lost by ending it: local
  // files are deleted only after the storage accepted them, a download is
  // put in place only once it is whole.
  const auto stopBy = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  if (networkDone.wait_until(stopBy) != std::future_status::ready ||
      updateDone.wait_until(stopBy) != std::future_status::ready) {
    std::cout.flush();
    if (beforeEnd) beforeEnd(s.exitCode);
    std::_Exit(s.exitCode);
  }
  return s.exitCode;
}

}  // namespace tarvex
