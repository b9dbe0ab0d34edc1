#include "settings_core/connection_session.h"

#include <asio.hpp>

#include "config/channel_settings.h"
#include "config/settings_catalogue.h"
#include "links/tcp_listen_link.h"
#include "links/telnet_link.h"
#include "settings_core/stored_text.h"
#include "settings_core/system_checks.h"

namespace tarvex::settings {
namespace {

const char* const kSerialError = "Error Opening Com Port";
const char* const kTelnetError = "Error Opening TCP/IP Connection";
const char* const kListenError = "Error Opening TCP/IP Listen Port";
const char* const kServiceProgram = "tarvexcollectorservice";

// Why the port cannot be listened on: the system's reason, and who holds
// it when this machine tells. The collector service holding it is the
// usual case: it listens on the port of every TCP/IP LISTEN channel.
std::string ListenFailure(const std::string& reason, int port) {
  std::optional<PortListener> holder = TcpPortListener(port);
  if (!holder) return reason;
  const std::string p = std::to_string(port);
  if (holder->program == kServiceProgram)
    return "The collector service (process " + std::to_string(holder->pid) + ") holds port " + p +
           ": it is listening for this PBX already. Stop the service (" + ServiceStopCommand() +
           ") to test the channel here, and start it again afterwards.\n\n" + reason;
  if (holder->pid > 0)
    return reason + "\n\nPort " + p + " is held by the program " + holder->program + " (process " +
           std::to_string(holder->pid) + ").";
  return reason + "\n\nPort " + p + " is held by a program of another user.";
}

std::string WithReason(const char* message, const std::string& reason) {
  std::string text = message;
  if (!reason.empty()) text += "\n\n" + reason;
  return text;
}

}  // namespace

// ---- terminal text ----

std::string TerminalText::Convert(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    if (c == '\n') {
      if (!lastWasCr_) out += '\n';
      lastWasCr_ = false;
    } else if (c == '\r') {
      out += '\n';
      lastWasCr_ = true;
    } else {
      out += c;
      lastWasCr_ = false;
    }
  }
  return Latin1ToUtf8(out);
}

const std::string& TerminalBuffer::Set(std::string text) {
  text_ = std::move(text);
  Trim();
  return text_;
}

bool TerminalBuffer::Append(const std::string& added) {
  text_ += added;
  return Trim();
}

bool TerminalBuffer::Trim() {
  if (text_.size() <= kLimit) return false;
  // Down to three quarters of the limit, from the start of a line when one
  // begins in the part that goes, and never inside a UTF-8 sequence.
  std::size_t cut = text_.size() - kLimit * 3 / 4;
  const std::size_t line = text_.rfind('\n', cut);
  if (line != std::string::npos && line + 1 > text_.size() - kLimit) cut = line + 1;
  while (cut < text_.size() && (static_cast<unsigned char>(text_[cut]) & 0xC0) == 0x80) ++cut;
  text_.erase(0, cut);
  return true;
}

// ---- the session ----

struct ConnectionSession::Timer {
  explicit Timer(asio::io_context& loop) : timer(loop) {}
  asio::steady_timer timer;
};

ConnectionSession::ConnectionSession(ConnectionView& view, SerialPortOwner& port)
    : view_(view), port_(port), terminal_(std::string(kTerminalStart)), ui_([&view](std::function<void()> work) {
        view.Post(std::move(work));
      }) {
  // Told before anyone else, so that other listeners see the lights set.
  port_.AddListener(this, true);
  tcpThread_.Call([this] {
    rxTimer_ = std::make_unique<Timer>(tcpThread_.loop());
    telnet_ = std::make_unique<TelnetLink>(tcpThread_.loop());
    auto show = [this](std::string_view data) {
      // Arrivals that held only telnet commands carry nothing to show.
      if (data.empty()) return;
      ui_.Post([this, bytes = std::string(data)] { TelnetData(bytes); });
    };
    telnet_->OnData(show);
    // A PBX that calls in is shown as a telnet PBX is; what happens to the
    // port goes on lines of its own.
    listenLink_ = std::make_unique<TcpListenLink>(tcpThread_.loop());
    listenLink_->OnData(show);
    auto event = [this](std::string text) { ui_.Post([this, text] { ShowListenEvent(text); }); };
    listenLink_->OnConnect([event](const std::string& address) { event(listen_log::Connected(address)); });
    listenLink_->OnClosed([event](const std::string& reason) { event(listen_log::Closed(reason)); });
    listenLink_->OnRefused([event](const std::string& address) { event(listen_log::Refused(address)); });
    listenLink_->OnListenError([event](const std::string& reason) { event(listen_log::Error(reason)); });
  });
}

ConnectionSession::~ConnectionSession() {
  port_.RemoveListener(this);
  // The listening port closes with the program.
  tcpThread_.Stop();
  listenLink_.reset();
  telnet_.reset();
  rxTimer_.reset();
}

int ConnectionSession::listeningPort() {
  return tcpThread_.Call([this] { return listenLink_->LocalPort(); });
}

bool ConnectionSession::telnetConnected() {
  return tcpThread_.Call([this] { return telnet_->Connected(); });
}

void ConnectionSession::Open(int channel) {
  const std::string n = std::to_string(channel);
  ChannelConfig config;
  int type;
  try {
    // Read as the service reads it at start-up.
    config = ReadChannelConfig(channel);
    if (config.conTypeText.empty()) {
      view_.ShowMessage(MessageKind::Error, "No connection type is saved for channel " + n + " (setting ConType" + n +
                                                "). Choose it on tab \"PBX info " + n +
                                                "\", press Save, then Open again. Nothing was opened.");
      return;
    }
    type = config.conType.Get();
  } catch (const std::exception& e) {
    view_.ShowMessage(MessageKind::Error, e.what());
    return;
  }
  if (type == kConTypeSerial) OpenSerial(channel);
  else if (type == kConTypeTelnet) OpenTelnet(config);
  else if (type == kConTypeListen) OpenListen(config);
  // Any other type opens nothing.
}

void ConnectionSession::OpenSerial(int channel) {
  try {
    port_.LoadAndOpen(port_.ComPortIni(channel));
  } catch (const std::exception& e) {
    view_.ShowMessage(MessageKind::Error, WithReason(kSerialError, e.what()));
  }
}

std::optional<int> ConnectionSession::StoredPort(const ChannelConfig& config, const char* error) {
  try {
    return config.port.Get();
  } catch (const std::exception& e) {
    view_.ShowMessage(MessageKind::Error, WithReason(error, e.what()));
    return std::nullopt;
  }
}

void ConnectionSession::OpenTelnet(const ChannelConfig& config) {
  const std::optional<int> stored = StoredPort(config, kTelnetError);
  if (!stored) return;
  const int port = *stored;
  // An open (or opening) link stays as it is.
  if (telnetBusy_ || telnetConnected()) {
    view_.ShowMessage(MessageKind::Error, WithReason(kTelnetError, "The telnet link is already open."));
    return;
  }
  telnetBusy_ = true;
  auto report = [this](const std::string& error) { ui_.Post([this, error] { TelnetFinished(error); }); };
  tcpThread_.Post([this, host = config.ip, port, user = config.user, password = config.password, report] {
    telnet_->SetHost(host);
    telnet_->SetPort(port);
    // The service's login: fixed waits, no looking for prompts.
    telnet_->ConnectAndLogIn({[user] { return user; }, [password] { return password; }}, report);
  });
}

// Listens on the channel's port for its PBX, as the service does; the port
// stays open until the program ends or another listening channel is opened.
// Opened again with the same port and address, it stays as it is.
void ConnectionSession::OpenListen(const ChannelConfig& config) {
  const std::string& peer = config.ip;
  const std::optional<int> stored = StoredPort(config, kListenError);
  if (!stored) return;
  const int port = *stored;
  if (port < 1 || port > 65535) {
    view_.ShowMessage(MessageKind::Error, WithReason(kListenError, "Port " + std::to_string(port) +
                                                                       " is not a port to listen on (1 to 65535)."));
    return;
  }
  enum Result { kListening, kAlreadyListening, kBadAddress, kPortFailed };
  std::string error;
  const Result result = tcpThread_.Call([this, &peer, port, &error] {
    TcpListenLink& link = *listenLink_;
    if (link.Listening() && link.Port() == port && link.AllowedPeer() == peer) return kAlreadyListening;
    link.Close();
    try {
      link.SetAllowedPeer(peer);
    } catch (const ListenError& e) {
      error = e.what();
      return kBadAddress;
    }
    link.SetPort(port);
    try {
      link.Listen();
    } catch (const ListenError& e) {
      error = e.what();
      return kPortFailed;
    }
    return kListening;
  });
  if (result == kBadAddress || result == kPortFailed) {
    view_.ShowMessage(MessageKind::Error,
                      WithReason(kListenError, result == kPortFailed ? ListenFailure(error, port) : error));
    return;
  }
  const std::string waiting = " (only " + peer + " may connect)";
  if (result == kAlreadyListening) ShowListenEvent("Already listening on Port " + std::to_string(port) + waiting);
  else ShowListenEvent(listen_log::Listening(port) + waiting);
}

void ConnectionSession::ShowTerminal(const std::string& added, bool whole) {
  if (terminal_.Append(added) || whole) view_.SetTerminal(terminal_.text());
  else view_.AppendTerminal(added);
}

void ConnectionSession::ShowListenEvent(const std::string& text) {
  ShowTerminal("\n-- " + text + " --", false);
  terminalIsRelay_ = false;
}

void ConnectionSession::TelnetFinished(const std::string& error) {
  telnetBusy_ = false;
  if (!error.empty()) view_.ShowMessage(MessageKind::Error, WithReason(kTelnetError, error));
  view_.TelnetOpenFinished(error.empty());
}

void ConnectionSession::TelnetData(const std::string& bytes) {
  // Each delivery starts a line of its own.
  TerminalText text;
  ShowTerminal("\n" + text.Convert(bytes), false);
  terminalIsRelay_ = false;
  Arrived();
}

void ConnectionSession::RelayChanged(const std::string& added) {
  view_.SetLed(Led::Rx, true);
  const unsigned arrival = ++rxArrivals_;
  tcpThread_.Post([this, arrival] {
    rxTimer_->timer.expires_after(kRxLight);
    rxTimer_->timer.async_wait([this, arrival](const asio::error_code& ec) {
      if (!ec) ui_.Post([this, arrival] {
          if (arrival == rxArrivals_) view_.SetLed(Led::Rx, false);
        });
    });
  });
  // The terminal becomes the whole relay buffer; when it already is, only
  // the new part needs adding.
  if (terminalIsRelay_) {
    ShowTerminal(serialText_.Convert(added), false);
  } else {
    serialText_ = TerminalText();
    view_.SetTerminal(terminal_.Set(serialText_.Convert(port_.relay())));
    terminalIsRelay_ = true;
  }
  Arrived();
}

void ConnectionSession::Arrived() { view_.ShowArrival(std::chrono::system_clock::now()); }

void ConnectionSession::OpenChanged(bool open) { view_.SetLed(Led::Con, open); }

void ConnectionSession::ModemLinesChanged(bool cts, bool dsr) {
  view_.SetLed(Led::Cts, cts);
  view_.SetLed(Led::Dsr, dsr);
}

}  // namespace tarvex::settings
