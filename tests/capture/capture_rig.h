// A capture module on a loop thread of its own, with a private application
// directory, settings store and recorded activity log: what the service
// host gives it, built for tests.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <ctime>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "config/settings_store.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_support.h"

namespace tarvex::test {

// Fast links for tests that are not about the waits themselves.
inline CaptureTiming QuickTiming() {
  return {std::chrono::milliseconds(200), std::chrono::milliseconds(300), std::chrono::milliseconds(1200),
          std::chrono::milliseconds(200), std::chrono::milliseconds(100), std::chrono::milliseconds(400)};
}

class CaptureRig {
 public:
  // `fakeClock`: the capture reads the clock set with SetNow; otherwise the
  // real clock.
  explicit CaptureRig(bool fakeClock = false) : fake_(fakeClock) {
    config.appPath = app.path().string() + "/";
    config.rawDir = config.appPath + "Log/Raw/";
    config.gzDir = config.appPath + "Log/Gz/";
    config.upDir = config.appPath + "Log/Up/";
    config.appLogDir = config.appPath + "Log/App/";
    config.login = 1;
    for (const auto& d : {config.rawDir, config.gzDir, config.upDir, config.appLogDir})
      std::filesystem::create_directories(d);
    for (int n = 1; n <= kChannelCount; ++n) channels[static_cast<size_t>(n - 1)].Number = n;
    Clock clock = std::chrono::system_clock::now;
    if (fake_) clock = [this] {
      std::lock_guard guard(clockMutex_);
      return now_;
    };
    capture = std::make_unique<Capture>(config, channels, recorded.log, loop, clock);
    capture->SetTiming(QuickTiming());
    thread_ = std::thread([this] { loop.run(); });
  }

  ~CaptureRig() {
    try {
      OnLoop([this] { capture->Close(); });
    } catch (...) {
    }
    work_.reset();
    loop.stop();
    thread_.join();
    capture.reset();
  }

  void SetNow(std::chrono::system_clock::time_point t) {
    std::lock_guard guard(clockMutex_);
    now_ = t;
  }

  // Runs `f` on the capture loop and waits for it; rethrows what it threw.
  template <typename F>
  void OnLoop(F f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    asio::post(loop, [&task] { task(); });
    done.get();
  }

  // Opens the channels and waits until the opening has ended; rethrows the
  // error that stopped it.
  void OpenChannels() {
    // The service reads the channels' settings once, at start-up.
    for (int n = 1; n <= kChannelCount; ++n) config.channels[static_cast<size_t>(n - 1)] = ReadChannelConfig(n);
    std::promise<void> ended;
    auto result = ended.get_future();
    asio::post(loop, [&] {
      capture->OpenChannels([&ended](std::exception_ptr error) {
        if (error) ended.set_exception(error);
        else ended.set_value();
      });
    });
    result.get();
  }

  PbxChannel& Channel(int n) { return channels[static_cast<size_t>(n - 1)]; }

  // Buffer and current raw file name of a channel, read under its lock.
  std::string Buffer(int n) {
    std::lock_guard guard(Channel(n).lock);
    return Channel(n).Buffer;
  }
  std::string RawFileName(int n) {
    std::lock_guard guard(Channel(n).lock);
    return Channel(n).RawFileName;
  }

  std::vector<std::string> Lines() const { return recorded.sink.Messages(); }

  // Settings of a serial channel whose port is `portPath`.
  void SerialChannel(int n, const std::string& portPath, const std::string& extraIni = {}) {
    WriteSetting(ChannelSetting("PBXEnable", n), "1");
    WriteSetting(ChannelSetting("ConType", n), "0");
    WriteFile(ComPortIniPath(config.appPath, n),
              "[ComPort1]\r\nPort=" + portPath + "\r\nBaudRate=9600\r\n" + extraIni);
  }
  void TelnetChannel(int n, int port, const std::string& user = "pbxuser", const std::string& password = "s3cret!") {
    WriteSetting(ChannelSetting("PBXEnable", n), "1");
    WriteSetting(ChannelSetting("ConType", n), "1");
    WriteSetting(ChannelSetting("ConIP", n), "127.0.0.1");
    WriteSetting(ChannelSetting("ConPort", n), std::to_string(port));
    WriteSetting(ChannelSetting("ConUser", n), user);
    WriteSetting(ChannelSetting("ConPassword", n), password);
  }

  TempDir app;
  PrivateSettings settings;
  RecordedLog recorded;
  ServiceConfig config;
  PbxChannels channels;
  asio::io_context loop;
  std::unique_ptr<Capture> capture;

 private:
  bool fake_;
  std::mutex clockMutex_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(loop);
  std::thread thread_;
};

}  // namespace tarvex::test
