// PBX capture: the eight channels' links (serial port or telnet), their
// opening at start-up, the receive path into each channel's buffer and
// current raw file, and the data-log tick that closes each minute's file.
//
// Threads: the links and their receive handlers run on the capture loop
// (the thread that runs `loop`); DataLogTimerTimer runs on the main thread.
// Each channel's Buffer and RawFileName are only touched under its lock.
//
// Links recover: a telnet link that closes or fails is connected again,
// login included, and a serial port that fails or disappears is reopened,
// after a back-off that grows from a few seconds to a minute.
//
// Memory stays bounded. A channel's buffer past ServiceConfig::rawBufferLimit
// bytes, all of them in the raw file, starts again. Bytes the disk does not
// take (disk full) wait in memory and are written, in order and exactly
// once, when it takes them again (tried with a back-off); past
// rawBacklogLimit waiting bytes a TCP link stops reading until half of them
// are written, and a serial channel drops what arrives, counting it. Each
// channel closes its minute on time whatever the others' disks do; a closed
// minute whose bytes are not all written stays "current" for the
// compression until they are.
#pragma once

#include <array>
#include <asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/pbx_channel.h"
#include "capture/raw_file.h"
#include "links/serial_port.h"
#include "links/tcp_listen_link.h"
#include "links/telnet_link.h"
#include "core/activity_log.h"
#include "core/raw_file_state.h"
#include "core/service_config.h"
#include "core/service_status.h"

namespace tarvex {

// Waits of the links. The defaults are the service's; tests shorten them.
struct CaptureTiming {
  std::chrono::milliseconds loginWait{4000};   // after connecting, and between user and password
  std::chrono::milliseconds retryFirst{2000};  // first wait before a lost link is tried again
  std::chrono::milliseconds retryMax{60000};   // the wait doubles up to this
  // The least time a listening channel's live connection stays before a
  // new call from its PBX replaces it.
  std::chrono::milliseconds listenReplaceInterval{10000};
  std::chrono::milliseconds writeRetryFirst{1000};  // first wait before a failed raw file write is tried again
  std::chrono::milliseconds writeRetryMax{30000};   // the wait doubles up to this
};

// The end of the opening at start-up: null, or the error that stopped it.
using OpenChannelsDone = std::function<void(std::exception_ptr error)>;

class Capture : public CurrentRawFiles {
 public:
  // loop: the capture thread's io_context; link handlers run there.
  // channels: the buffers and raw file names this capture fills; their
  // numbers and models are set from the configuration here.
  Capture(const ServiceConfig& config, PbxChannels& channels, ActivityLog& log,
          asio::io_context& loop, Clock clock = std::chrono::system_clock::now);
  ~Capture() override;
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  void SetTiming(const CaptureTiming& timing) { timing_ = timing; }
  // Connect deadline, liveness and unsent-output bounds of the telnet
  // links, from their next connection on. The defaults are the service's;
  // tests shorten them.
  void SetTelnetLimits(const TelnetLimits& limits) { telnetLimits_ = limits; }

  // Where each channel's link state is reported for administrators.
  void ReportTo(ServiceStatus& status) { status_ = &status; }

  // Start-up step for a validated account, before the timers are armed:
  // every channel's first raw file is named after the current minute.
  void SetFirstRawFileNames();

  // Last start-up step, on the capture thread: opens the enabled channels in
  // channel order, as the configuration's channels say (read from the
  // store once, at start-up). Returns at once;
  // a telnet channel's connect and login run on the loop, which meanwhile
  // serves the links already open and a stop, and the next channel opens
  // when that login has ended. A link that fails to open is logged and
  // retried later. `done` follows the last channel, or a malformed setting
  // (SettingsError), which stops the opening (the channels before it stay
  // open). Close ends the opening without `done`. Without `done` an error
  // is thrown to whoever runs the loop.
  void OpenChannels(OpenChannelsDone done = {});

  // The data-log tick, every second on the main thread: at the first tick
  // in a new minute, closes each channel's minute (file written and flushed,
  // buffer emptied) and names the new minute's file. Bytes that could not be
  // written are tried again here once their back-off has passed. Write
  // errors are logged, never thrown: every channel is handled.
  void DataLogTimerTimer();

  // At stop: closes the links, cancels recoveries and flushes the current
  // raw files to disk (each already holds its buffer). Buffers and names
  // stay. On the capture thread, or once its loop has stopped.
  void Close();

  // The receive path of channel n (1..8): appends to the buffer and brings
  // the current raw file up to it. Data that comes while the channel has no
  // raw file name (account not validated) is not kept.
  void AppendReceived(int channel, std::string_view text);

  // Asked by the compression tick on the main thread: the channels' current
  // files, and closed minutes whose bytes are not all on disk yet.
  bool IsCurrentRawFile(const std::string& path) const override;

 private:
  struct ChannelState;
  struct ClosingMinute;

  // Under the channel's lock.
  std::size_t Backlog(int n) const;
  bool WriteDue(int n) const;
  void SyncCurrent(int n);
  void RetryClosing(int n, std::vector<RawFileFlush>& flushes);
  void WriteFailed(int n, const std::exception& e);
  void AfterWrite(int n);
  void Overflow(int n, std::size_t dropped);
  void FlushAll(int n, std::vector<RawFileFlush>& flushes);
  // On the capture loop.
  void SetReading(int n, bool on);

  PbxChannel& Ch(int n) { return channels_[static_cast<size_t>(n - 1)]; }
  ChannelState& St(int n) { return *states_[static_cast<size_t>(n - 1)]; }
  const ChannelConfig& Cfg(int n) const { return config_.channels[static_cast<size_t>(n - 1)]; }
  void Log(const std::string& message, int level);
  void Report(int n, const std::string& state);

  void OpenFrom(int n);
  bool OpenChannel(int n);
  void OpenSerial(int n);
  void OpenTelnet(int n);
  void FinishOpening(std::exception_ptr error);
  TelnetLink& MakeTelnet(int n);
  TcpListenLink& MakeListen(int n);
  void OpenListen(int n);
  void StartListening(int n);
  void ListenFailed(int n, const std::string& reason);
  void ReportListen(int n);
  SerialPort& MakeSerial(int n);
  TelnetLogin LoginOf(int n) const;

  void LinkLost(int n, const std::string& message);
  void ScheduleRetry(int n);
  void Retry(int n);
  void RetrySerial(int n);
  void RetryTelnet(int n);

  const ServiceConfig& config_;
  PbxChannels& channels_;
  ActivityLog& log_;
  asio::io_context& loop_;
  Clock clock_;
  CaptureTiming timing_;
  TelnetLimits telnetLimits_;
  ServiceStatus* status_ = nullptr;
  std::array<std::unique_ptr<ChannelState>, kChannelCount> states_;
  // Handlers still queued on the loop after the Capture is gone do nothing.
  std::shared_ptr<bool> alive_;
  bool closing_ = false;
  OpenChannelsDone openingDone_;
};

}  // namespace tarvex
