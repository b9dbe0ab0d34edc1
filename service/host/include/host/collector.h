// The collector service host: the start-up, the four event loops and the
// stop. The service modules (capture, pipeline, update) are wired in by the
// program through ModuleFactory; the host itself decides nothing about data.
//
// Threads:
//   capture thread  runs the start-up, the links and their receive handlers,
//                   and the stop;
//   main thread     runs DataLogTimer every second and, right after the tick
//                   that closes a minute, the compression tick when one is
//                   due (DeliverySchedule): local file work only, so a minute
//                   is never closed late because of the network;
//   network thread  runs the upload tick, which the main thread hands over
//                   once that second's compression has written its files
//                   (the tick itself sends several files at once on
//                   helper threads of its own);
//   update thread   runs the update timers: check, download and apply, so
//                   that a slow update site never holds back an upload.
// An error that escapes a handler on any of them is reported to the event
// sink and the thread's loop goes on. Log/status.json is written by the
// main thread alone, last at stop.
#pragma once

#include <asio.hpp>
#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/activity_log.h"
#include "host/delivery_schedule.h"
#include "host/loop_timer.h"
#include "core/service_config.h"
#include "core/service_status.h"

namespace tarvex {

// The end of the channels' opening: null, or the error that fails the
// start-up.
using StartUpDone = std::function<void(std::exception_ptr error)>;

// What the service modules give the host: the start-up's capture steps and
// one handler per timer. Any of them may be empty.
struct ServiceHandlers {
  std::function<void()> setFirstRawFileNames;
  // On the capture thread; returns at once and calls `done` there later.
  std::function<void(StartUpDone done)> openChannels;
  std::function<void()> closeLinks;
  std::function<void()> dataLogTimer;
  std::function<void()> gzTimer;
  std::function<void()> sqsTimer;
  std::function<void()> appUpdateTimer;
  std::function<void()> downloadUpdateTimer;
  std::function<void()> downloadProgressTimer;
};

// What the host offers the modules when it creates them.
struct ServiceContext {
  const ServiceConfig& config;
  ActivityLog& log;
  asio::io_context& captureLoop;
  ServiceTimer& downloadUpdateTimer;
  ServiceTimer& downloadProgressTimer;
  ServiceStatus& status;
  // The wall clock of the host's timers; the minute closing must read the same.
  Clock clock;
};

// Creates the modules once the configuration is loaded; the handlers keep
// the modules alive.
using ModuleFactory = std::function<ServiceHandlers(ServiceContext&)>;

class Collector {
 public:
  // appPath: the application directory, ending with '/'. clock: the wall
  // clock that places the delivery ticks and stamps the activity log.
  Collector(std::string appPath, EventSink& events, ModuleFactory modules,
            Clock clock = std::chrono::system_clock::now);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Runs the service until RequestStop, SIGTERM or SIGINT. Returns the exit status: 0 after a
  // stop, 1 when the start-up failed ("Service failed on execute: ..."). A transfer still in
  // flight a few seconds after the stop is not waited for: the process ends at once, after
  // `beforeEnd` (when given) has been called with the exit status, so that a service manager
  // can still be told that the service stopped.
  int Run(const std::function<void(int exitCode)>& beforeEnd = {});

  // Thread- and signal-handler-safe request to stop.
  void RequestStop();

 private:
  void StartCollector();
  void StartUpFailed(const std::string& reason, const std::string& setting);
  void Stop();
  void WriteStatus(bool running);

  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tarvex
