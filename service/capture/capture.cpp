#include "capture/capture.h"

#include <algorithm>
#include <deque>

#include "platform/file_helpers.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"

namespace tarvex {
namespace {

std::string Tail(int n) { return " (" + std::to_string(n) + ")"; }

std::string Seconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The rate text of the "Open BaudRate" line: empty for a custom rate.
std::string OpenBaudRateText(const SerialSettings& s) {
  return s.baudRate == kCustomBaudRate ? std::string() : std::to_string(s.baudRate);
}

}  // namespace

struct Capture::ChannelState {
  explicit ChannelState(asio::io_context& loop) : retry(loop) {}

  // Capture loop only.
  std::unique_ptr<SerialPort> serial;
  std::unique_ptr<TelnetLink> telnet;
  std::unique_ptr<TcpListenLink> listen;
  asio::steady_timer retry;
  bool retryPending = false;
  std::chrono::milliseconds backoff{0};
  std::chrono::steady_clock::time_point upSince{};
  std::string listenError;  // why the port is not listened on, while it is not

  // Under the channel's lock.
  RawFileWriter writer;
  long long minuteKey = -1;  // the minute the current raw file belongs to
  std::deque<ClosingMinute> closing;  // closed minutes with bytes not yet on disk
  bool writeFailing = false;
  std::chrono::steady_clock::time_point writeRetryAt{};
  std::chrono::milliseconds writeBackoff{0};
  bool readingPaused = false;  // a TCP link was told to stop reading
  std::size_t dropped = 0;     // serial bytes dropped since the backlog filled
  bool warnedNoFile = false;
};

// A closed minute whose last bytes the disk did not take: its file, the
// bytes still to write and their offset in the minute.
struct Capture::ClosingMinute {
  std::string path;
  RawFileWriter writer;
  std::string tail;
  std::size_t tailStart = 0;

  std::size_t Unwritten() const { return tailStart + tail.size() - writer.Written(); }
};

Capture::Capture(const ServiceConfig& config, PbxChannels& channels, ActivityLog& log, asio::io_context& loop,
                 Clock clock)
    : config_(config), channels_(channels), log_(log), loop_(loop), clock_(std::move(clock)),
      alive_(std::make_shared<bool>(true)) {
  for (auto& s : states_) s = std::make_unique<ChannelState>(loop);
  for (int n = 1; n <= kChannelCount; ++n) {
    Ch(n).Number = n;
    Ch(n).PBXType = config_.pbxType[static_cast<size_t>(n - 1)];
  }
}

bool Capture::IsCurrentRawFile(const std::string& path) const {
  for (std::size_t i = 0; i < channels_.size(); ++i) {
    std::lock_guard guard(channels_[i].lock);
    if (channels_[i].RawFileName == path) return true;
    for (const ClosingMinute& m : states_[i]->closing)
      if (m.path == path) return true;
  }
  return false;
}

Capture::~Capture() {
  Close();
  *alive_ = false;
}

void Capture::Log(const std::string& message, int level) { log_.WriteLog(message, level); }

// ---------------------------------------------------------------- raw files

void Capture::SetFirstRawFileNames() {
  LocalTime now = ToLocalTime(clock_());
  for (int n = 1; n <= kChannelCount; ++n) {
    std::lock_guard guard(Ch(n).lock);
    Ch(n).RawFileName = UnusedRawFileName(config_.rawDir, config_.gzDir, n, now);
    St(n).minuteKey = now.MinuteKey();
  }
}

// Bytes received and not yet on disk, current minute and closed ones.
std::size_t Capture::Backlog(int n) const {
  const PbxChannel& ch = channels_[static_cast<std::size_t>(n - 1)];
  const ChannelState& st = *states_[static_cast<std::size_t>(n - 1)];
  std::size_t waiting = ch.BufferStart + ch.Buffer.size() - st.writer.Written();
  for (const ClosingMinute& m : st.closing) waiting += m.Unwritten();
  return waiting;
}

// A channel whose writes fail tries again only once its back-off has passed.
bool Capture::WriteDue(int n) const {
  const ChannelState& st = *states_[static_cast<std::size_t>(n - 1)];
  return !st.writeFailing || std::chrono::steady_clock::now() >= st.writeRetryAt;
}

// Brings the current raw file up to the buffer, then lets the buffer start
// again when it has passed its limit: what it drops is on disk.
void Capture::SyncCurrent(int n) {
  PbxChannel& ch = Ch(n);
  ChannelState& st = St(n);
  try {
    st.writer.Sync(ch.RawFileName, ch.Buffer, ch.BufferStart);
  } catch (const FileError& e) {
    WriteFailed(n, e);
  }
  if (ch.Buffer.size() > config_.rawBufferLimit) {
    const std::size_t onDisk = std::min(st.writer.Written() - ch.BufferStart, ch.Buffer.size());
    ch.Buffer.erase(0, onDisk);
    ch.BufferStart += onDisk;
  }
}

// Closed minutes whose bytes the disk had not taken, oldest first; a
// failure leaves the later ones for the next try.
void Capture::RetryClosing(int n, std::vector<RawFileFlush>& flushes) {
  ChannelState& st = St(n);
  while (!st.closing.empty()) {
    ClosingMinute& m = st.closing.front();
    try {
      flushes.push_back(m.writer.Close(m.path, m.tail, m.tailStart));
    } catch (const FileError& e) {
      WriteFailed(n, e);
      return;
    }
    st.closing.pop_front();
  }
}

void Capture::WriteFailed(int n, const std::exception& e) {
  ChannelState& st = St(n);
  if (!st.writeFailing) Log(std::string("Raw File Write Error = ") + e.what() + Tail(n), 1);
  st.writeFailing = true;
  st.writeBackoff = st.writeBackoff.count() ? std::min(st.writeBackoff * 2, timing_.writeRetryMax)
                                            : timing_.writeRetryFirst;
  st.writeRetryAt = std::chrono::steady_clock::now() + st.writeBackoff;
}

// After a write attempt: ends a failure spell once nothing waits, and lets
// a paused link read again once half the backlog bound is free.
void Capture::AfterWrite(int n) {
  ChannelState& st = St(n);
  const std::size_t waiting = Backlog(n);
  if (waiting > config_.rawBacklogLimit / 2) return;
  if (st.dropped) {
    Log("Serial Data Dropped = " + std::to_string(st.dropped) + " bytes while the disk took none" + Tail(n), 1);
    st.dropped = 0;
  }
  if (st.readingPaused) {
    st.readingPaused = false;
    Log("Reading Resumed" + Tail(n), 0);
    asio::post(loop_, [this, n, alive = alive_] {
      if (!*alive || closing_) return;
      bool resume = false;
      {
        std::lock_guard guard(Ch(n).lock);
        resume = !St(n).readingPaused;  // not filled up again meanwhile
      }
      if (resume) SetReading(n, true);
    });
  }
  if (waiting == 0 && st.writeFailing) {
    st.writeFailing = false;
    st.writeBackoff = {};
    Log("Raw File Write Restored " + Ch(n).RawFileName + Tail(n), 0);
  }
}

// The backlog is full: a TCP link stops reading (the peer's buffers hold
// its data), a serial line cannot be held back and loses what comes.
void Capture::Overflow(int n, std::size_t dropped) {
  ChannelState& st = St(n);
  const std::string why = "Raw Data Waiting = " + std::to_string(Backlog(n)) + " bytes the disk has not taken";
  if (dropped) {
    if (!st.dropped) Log(why + ", serial data is dropped until it does" + Tail(n), 1);
    st.dropped += dropped;
  } else if (!st.readingPaused) {
    st.readingPaused = true;
    Log(why + ", reading paused" + Tail(n), 2);
    SetReading(n, false);
  }
}

void Capture::SetReading(int n, bool on) {
  ChannelState& st = St(n);
  if (st.telnet) on ? st.telnet->ResumeReading() : st.telnet->PauseReading();
  if (st.listen) on ? st.listen->ResumeReading() : st.listen->PauseReading();
}

void Capture::AppendReceived(int n, std::string_view text) {
  PbxChannel& ch = Ch(n);
  ChannelState& st = St(n);
  std::lock_guard guard(ch.lock);
  if (ch.RawFileName.empty()) {
    if (!text.empty() && !st.warnedNoFile) {
      st.warnedNoFile = true;
      Log("Data received but not kept: no raw file while the account is not validated. "
          "Validate the account in Settings and restart the service" + Tail(n), 2);
    }
    return;
  }
  // Only TCP links can be held back; what a serial line brings past the
  // bound is lost either way.
  const bool canPause = ch.ConType == kConTypeTelnet || ch.ConType == kConTypeListen;
  if (!canPause && Backlog(n) + text.size() > config_.rawBacklogLimit) {
    Overflow(n, text.size());
    return;
  }
  ch.Buffer.append(text);
  if (!WriteDue(n)) {
    // Not written now: the data waits for the back-off to pass.
  } else {
    SyncCurrent(n);
    AfterWrite(n);
  }
  if (canPause && Backlog(n) > config_.rawBacklogLimit) Overflow(n, 0);
}

void Capture::FlushAll(int n, std::vector<RawFileFlush>& flushes) {
  for (RawFileFlush& flush : flushes) {
    try {
      flush.Flush();
    } catch (const std::exception& e) {
      Log(std::string("Raw File Write Error = ") + e.what() + Tail(n), 1);
    }
  }
}

void Capture::DataLogTimerTimer() {
  LocalTime now = ToLocalTime(clock_());
  for (int n = 1; n <= kChannelCount; ++n) {
    PbxChannel& ch = Ch(n);
    ChannelState& st = St(n);
    std::vector<RawFileFlush> flushes;
    {
      std::lock_guard guard(ch.lock);
      if (st.writeFailing && WriteDue(n)) {
        RetryClosing(n, flushes);
        if (!ch.RawFileName.empty()) SyncCurrent(n);
        AfterWrite(n);
      }
      if (st.minuteKey == now.MinuteKey()) {
        // This minute is open, not over.
      } else {
        Log("Raw Data Log Start" + Tail(n), 0);
        const bool hasData = ch.BufferStart + ch.Buffer.size() > 0;
        if (hasData) Log("Write Buffer to File" + Tail(n), 0);
        try {
          flushes.push_back(st.writer.Close(ch.RawFileName, ch.Buffer, ch.BufferStart));
          if (hasData) Log("Write Buffer to File Complete" + Tail(n), 0);
        } catch (const FileError& e) {
          // The minute closes all the same; its unwritten bytes wait, with
          // their file, for the disk.
          if (!st.writeFailing) WriteFailed(n, e);
          const std::size_t onDisk = st.writer.Written() - ch.BufferStart;
          st.closing.push_back({ch.RawFileName, std::move(st.writer), ch.Buffer.substr(onDisk), ch.BufferStart + onDisk});
        }

        Log("Clear Buffer" + Tail(n), 0);
        ch.Buffer.clear();
        ch.BufferStart = 0;
        // A burst leaves a large allocation behind; give it back.
        if (ch.Buffer.capacity() > (1u << 20)) ch.Buffer.shrink_to_fit();
        Log("Clear Buffer Complete" + Tail(n), 0);

        Log("New Log File Create" + Tail(n), 0);
        // A closed minute still waiting for the disk may have no file yet:
        // its name is taken all the same.
        ch.RawFileName = UnusedRawFileName(config_.rawDir, config_.gzDir, n, now, [&st](const std::string& path) {
          return std::any_of(st.closing.begin(), st.closing.end(),
                             [&](const ClosingMinute& m) { return m.path == path; });
        });
        st.minuteKey = now.MinuteKey();
        Log("Raw Data Log End CurF=>" + ch.RawFileName + Tail(n), 0);
      }
    }
    // Every byte is in the file already; the flush to disk can take a
    // while and must not hold the receive path.
    FlushAll(n, flushes);
  }
}

// ---------------------------------------------------------------- opening

void Capture::Report(int n, const std::string& state) {
  if (status_) status_->SetLinkState(n, state);
}

void Capture::OpenChannels(OpenChannelsDone done) {
  openingDone_ = std::move(done);
  OpenFrom(1);
}

// Opens channels n, n + 1, ... until one goes on later (a telnet login).
void Capture::OpenFrom(int n) {
  try {
    for (; n <= kChannelCount; ++n) {
      if (closing_) return;
      if (OpenChannel(n)) return;
    }
  } catch (...) {
    FinishOpening(std::current_exception());
    return;
  }
  FinishOpening(nullptr);
}

void Capture::FinishOpening(std::exception_ptr error) {
  OpenChannelsDone done = std::move(openingDone_);
  openingDone_ = nullptr;
  if (done) done(error);
  else if (error) std::rethrow_exception(error);
}

// True when the channel's opening goes on on the loop and continues with
// the next channel from there.
bool Capture::OpenChannel(int n) {
  PbxChannel& ch = Ch(n);
  const ChannelConfig& cfg = Cfg(n);
  ch.Enabled = cfg.enabled.Get();
  if (!ch.Enabled) return false;

  ch.ConType = cfg.conType.Get();
  if (status_) status_->SetLink(n, true, LinkKind(ch.ConType), "opening");
  switch (ch.ConType) {
    case kConTypeSerial: OpenSerial(n); return false;
    case kConTypeTelnet: OpenTelnet(n); return true;
    case kConTypeListen: OpenListen(n); return false;
    default: return false;
  }
}

SerialPort& Capture::MakeSerial(int n) {
  ChannelState& st = St(n);
  if (!st.serial) {
    st.serial = std::make_unique<SerialPort>(loop_);
    st.serial->OnReceive([this, n](std::string_view data) { AppendReceived(n, data); });
    st.serial->OnLost([this, n](const std::string& message) { LinkLost(n, message); });
  }
  return *st.serial;
}

void Capture::OpenSerial(int n) {
  SerialPort& port = MakeSerial(n);
  const std::string ini = ComPortIniPath(config_.appPath, n);
  try {
    if (FileSizeOf(ini) < 0)
      Log("comport" + std::to_string(n) + ".ini file not found.Please use Client setting FirstTime" + Tail(n), 1);
    Log("Try Load Settings from " + ini + Tail(n), 0);
    port.LoadSettings(ini);
    Log("Setting Loaded " + port.Settings().port + Tail(n), 0);
    port.Open();
    if (port.Connected()) {
      Log(port.Settings().port + " Opened" + Tail(n), 0);
      St(n).upSince = std::chrono::steady_clock::now();
      Report(n, "open " + port.Settings().port);
    }
  } catch (const std::exception& e) {
    Log(std::string("Com Port Open Error = ") + e.what() + Tail(n), 1);
  }
  Log("Comport " + port.Settings().port + " Open BaudRate " + OpenBaudRateText(port.Settings()) + Tail(n), 0);
  if (!port.Connected()) {
    Report(n, "not open, retrying");
    ScheduleRetry(n);
  }
}

TelnetLink& Capture::MakeTelnet(int n) {
  ChannelState& st = St(n);
  if (!st.telnet) {
    st.telnet = std::make_unique<TelnetLink>(loop_);
    st.telnet->OnConnect([this, n] {
      St(n).upSince = std::chrono::steady_clock::now();
      Log("Connected TCP/IP mode" + Tail(n), 0);
      Report(n, "connected");
    });
    st.telnet->OnData([this, n](std::string_view data) { AppendReceived(n, data); });
    st.telnet->OnClosed([this, n](const std::string& message) { LinkLost(n, message); });
  }
  return *st.telnet;
}

TelnetLogin Capture::LoginOf(int n) const {
  const ChannelConfig& cfg = Cfg(n);
  return {[user = cfg.user] { return user; }, [password = cfg.password] { return password; }, timing_.loginWait};
}

// Data that arrives during the login reaches the buffer, as it would with a
// reader thread; the next channel opens once the login has ended.
void Capture::OpenTelnet(int n) {
  TelnetLink& link = MakeTelnet(n);
  const ChannelConfig& cfg = Cfg(n);
  Log("Try Connect to " + cfg.ip + " Port " + cfg.portText + Tail(n), 0);
  link.SetHost(cfg.ip);
  link.SetPort(cfg.port.Get());
  link.SetLimits(telnetLimits_);
  link.ConnectAndLogIn(LoginOf(n), [this, n, alive = alive_](const std::string& error) {
    if (!*alive || closing_) return;
    if (!error.empty()) {
      Log("TCP/IP Connection Open Error = " + error + Tail(n), 1);
      Report(n, "not connected, retrying");
      ScheduleRetry(n);
    }
    OpenFrom(n + 1);
  });
}

TcpListenLink& Capture::MakeListen(int n) {
  ChannelState& st = St(n);
  if (!st.listen) {
    st.listen = std::make_unique<TcpListenLink>(loop_);
    TcpListenLink& link = *st.listen;
    link.OnData([this, n](std::string_view data) { AppendReceived(n, data); });
    link.OnConnect([this, n](const std::string& address) {
      St(n).upSince = std::chrono::steady_clock::now();
      Log(listen_log::Connected(address) + Tail(n), 0);
      ReportListen(n);
    });
    link.OnClosed([this, n](const std::string& reason) {
      if (closing_) return;
      Log(listen_log::Closed(reason) + Tail(n), 1);
      ReportListen(n);
    });
    link.OnRefused([this, n](const std::string& address) { Log(listen_log::Refused(address) + Tail(n), 2); });
    link.OnListenError([this, n](const std::string& reason) { ListenFailed(n, reason); });
  }
  return *st.listen;
}

// A PBX that calls in: the port is opened here and then waits for it. A
// missing or malformed address or port is a setting error, as for telnet;
// a port that cannot be opened now is tried again with the back-off.
void Capture::OpenListen(int n) {
  TcpListenLink& link = MakeListen(n);
  const ChannelConfig& cfg = Cfg(n);
  const std::string& peer = cfg.ip;
  const std::string& portText = cfg.portText;
  Log(listen_log::Try(portText, peer) + Tail(n), 0);
  const int port = cfg.port.Get();
  if (port < 1 || port > 65535)
    throw SettingsError("ConPort" + std::to_string(n) + " '" + portText +
                        "' is not a port to listen on (1 to 65535)" + Tail(n),
                        ChannelSetting("ConPort", n));
  if (peer.empty())
    throw SettingsError("ConIP" + std::to_string(n) +
                        " is empty: a TCP/IP LISTEN channel needs the PBX's IP address" + Tail(n),
                        ChannelSetting("ConIP", n));
  try {
    link.SetAllowedPeer(peer);
  } catch (const ListenError& e) {
    throw SettingsError("ConIP" + std::to_string(n) + ": " + e.what() + Tail(n), ChannelSetting("ConIP", n));
  }
  try {
    link.SetLocalAddress(cfg.listenAddress);
  } catch (const ListenError& e) {
    throw SettingsError("ListenAddress" + std::to_string(n) + ": " + e.what() + Tail(n),
                        ChannelSetting("ListenAddress", n));
  }
  link.SetPort(port);
  link.SetReplaceInterval(timing_.listenReplaceInterval);
  StartListening(n);
}

void Capture::StartListening(int n) {
  TcpListenLink& link = *St(n).listen;
  try {
    link.Listen();
  } catch (const ListenError& e) {
    ListenFailed(n, e.what());
    return;
  }
  St(n).listenError.clear();
  Log(listen_log::Listening(link.LocalPort()) + Tail(n), 0);
  ReportListen(n);
}

void Capture::ListenFailed(int n, const std::string& reason) {
  if (closing_) return;
  ChannelState& st = St(n);
  std::chrono::milliseconds next = st.backoff.count() ? st.backoff : timing_.retryFirst;
  Log(listen_log::Error(reason) + ", next try in " + Seconds(next) + Tail(n), 1);
  st.listenError = reason;
  ReportListen(n);
  ScheduleRetry(n);
}

// One wording for every event of a listening channel: its PBX connected
// ("connected 192.168.1.20"), else the port listened on ("listening on port
// 5000"), else why not ("not listening (<reason>), retrying"). A PBX that
// stays connected while the port is being listened on again shows as
// connected: its calls are collected.
void Capture::ReportListen(int n) {
  const ChannelState& st = St(n);
  const TcpListenLink& link = *st.listen;
  if (link.Connected() || link.Listening()) Report(n, link.StatusText());
  else Report(n, "not listening (" + st.listenError + "), retrying");
}

// ---------------------------------------------------------------- recovery

void Capture::LinkLost(int n, const std::string& message) {
  if (closing_) return;
  ChannelState& st = St(n);
  // A link that stayed up a while starts its back-off afresh.
  if (std::chrono::steady_clock::now() - st.upSince >= timing_.retryMax) st.backoff = {};
  std::chrono::milliseconds next = st.backoff.count() ? st.backoff : timing_.retryFirst;
  if (st.serial)
    Log("Com Port Lost = " + message + ", reopening in " + Seconds(next) + Tail(n), 1);
  else
    Log("TCP/IP Connection Lost = " + message + ", reconnecting in " + Seconds(next) + Tail(n), 1);
  Report(n, "lost (" + message + "), retrying");
  ScheduleRetry(n);
}

void Capture::ScheduleRetry(int n) {
  ChannelState& st = St(n);
  if (closing_ || st.retryPending) return;
  if (st.backoff.count() == 0) st.backoff = timing_.retryFirst;
  std::chrono::milliseconds wait = st.backoff;
  st.backoff = std::min(st.backoff * 2, timing_.retryMax);
  st.retryPending = true;
  st.retry.expires_after(wait);
  st.retry.async_wait([this, n, alive = alive_](const asio::error_code& ec) {
    if (!*alive) return;
    St(n).retryPending = false;
    if (ec || closing_) return;
    Retry(n);
  });
}

void Capture::Retry(int n) {
  if (St(n).serial) RetrySerial(n);
  else if (St(n).telnet) RetryTelnet(n);
  else if (St(n).listen) StartListening(n);
}

void Capture::RetrySerial(int n) {
  SerialPort& port = *St(n).serial;
  try {
    port.Open();
    St(n).upSince = std::chrono::steady_clock::now();
    Log("Com Port Reopened " + port.Settings().port + Tail(n), 0);
    Report(n, "open " + port.Settings().port);
  } catch (const std::exception& e) {
    Log(std::string("Com Port Reopen Error = ") + e.what() + ", next try in " + Seconds(St(n).backoff) + Tail(n), 1);
    ScheduleRetry(n);
  }
}

// The connect and login of the start-up, again.
void Capture::RetryTelnet(int n) {
  TelnetLink& link = *St(n).telnet;
  link.SetLimits(telnetLimits_);
  link.ConnectAndLogIn(LoginOf(n), [this, n, alive = alive_](const std::string& error) {
    if (!*alive || closing_ || error.empty()) return;
    Log("TCP/IP Reconnect Error = " + error + ", next try in " + Seconds(St(n).backoff) + Tail(n), 1);
    ScheduleRetry(n);
  });
}

void Capture::Close() {
  closing_ = true;
  for (int n = 1; n <= kChannelCount; ++n) {
    ChannelState& st = St(n);
    st.retry.cancel();
    if (st.serial) st.serial->Close();
    if (st.telnet) st.telnet->Close();
    if (st.listen) st.listen->Close();
    if (Ch(n).Enabled) Report(n, "closed");
    // The current raw file already holds the buffer; put it on disk. The
    // buffer and the name stay as they are. Bytes the disk still refuses
    // are lost with the process: say how many.
    PbxChannel& ch = Ch(n);
    std::vector<RawFileFlush> flushes;
    std::lock_guard guard(ch.lock);
    RetryClosing(n, flushes);
    try {
      if (!ch.RawFileName.empty()) st.writer.Finish(ch.RawFileName, ch.Buffer, ch.BufferStart);
    } catch (const std::exception& e) {
      Log(std::string("Raw File Write Error = ") + e.what() + Tail(n), 1);
    }
    FlushAll(n, flushes);
    if (const std::size_t lost = Backlog(n))
      Log("Raw Data Lost = " + std::to_string(lost) + " bytes the disk did not take before the stop" + Tail(n), 1);
  }
}

}  // namespace tarvex
