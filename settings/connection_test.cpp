#include "settings/connection_test.h"

#include <QDateTime>
#include <QLocale>
#include <QScrollBar>

#include "links/tcp_listen_link.h"
#include "links/telnet_link.h"
#include "settings/message_box.h"
#include "settings/platform.h"
#include "settings/port_owner.h"
#include "config/channel_settings.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"

namespace tarvex::settings {
namespace {

constexpr int kRxLightMs = 150;
enum Led { kCon, kCts, kDsr, kRx, kTx };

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
           ": it is listening for this PBX already. Stop the service (sudo systemctl stop tarvex) to test the "
           "channel here, and start it again afterwards.\n\n" + reason;
  if (holder->pid > 0)
    return reason + "\n\nPort " + p + " is held by the program " + holder->program + " (process " +
           std::to_string(holder->pid) + ").";
  return reason + "\n\nPort " + p + " is held by a program of another user.";
}

QString WithReason(const char* message, const std::string& reason) {
  QString text = QString::fromLatin1(message);
  if (!reason.empty()) text += "\n\n" + QString::fromStdString(reason);
  return text;
}

void ScrollToEnd(QPlainTextEdit* edit) { edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum()); }

}  // namespace

QString TerminalText::Convert(const QString& bytes) {
  QString out;
  out.reserve(bytes.size());
  for (QChar c : bytes) {
    if (c == u'\n') {
      if (!lastWasCr_) out += u'\n';
      lastWasCr_ = false;
    } else if (c == u'\r') {
      out += u'\n';
      lastWasCr_ = true;
    } else {
      out += c;
      lastWasCr_ = false;
    }
  }
  return out;
}

ConnectionTest::ConnectionTest(PortOwner* portOwner, QPlainTextEdit* terminal, QLabel* arrivalLabel,
                               std::array<StatusLed*, 5> leds, QWidget* messageParent)
    : QObject(messageParent),
      portOwner_(portOwner),
      terminal_(terminal),
      arrivalLabel_(arrivalLabel),
      leds_(leds),
      messageParent_(messageParent) {
  rxLight_.setSingleShot(true);
  rxLight_.setInterval(kRxLightMs);
  connect(&rxLight_, &QTimer::timeout, this, [this] { leds_[kRx]->setLit(false); });
  connect(terminal_, &QPlainTextEdit::textChanged, this, &ConnectionTest::TerminalChange);
  if (portOwner_) {
    connect(portOwner_, &PortOwner::relayChanged, this, &ConnectionTest::SerialRelayChange);
    connect(portOwner_, &PortOwner::serialOpenChanged, this, &ConnectionTest::ShowPortOpen);
    connect(portOwner_, &PortOwner::modemLinesChanged, this, [this](bool cts, bool dsr) {
      leds_[kCts]->setLit(cts);
      leds_[kDsr]->setLit(dsr);
    });
  }
  tcpThread_.Call([this] {
    telnet_ = std::make_unique<TelnetLink>(tcpThread_.loop());
    auto show = [this](std::string_view data) {
      // Arrivals that held only telnet commands carry nothing to show.
      if (data.empty()) return;
      QString text = QString::fromLatin1(data.data(), static_cast<qsizetype>(data.size()));
      QMetaObject::invokeMethod(this, [this, text] { TelnetDataAvailable(text); }, Qt::QueuedConnection);
    };
    telnet_->OnData(show);
    // A PBX that calls in is shown as a telnet PBX is; what happens to the
    // port goes on lines of its own.
    listenLink_ = std::make_unique<TcpListenLink>(tcpThread_.loop());
    listenLink_->OnData(show);
    auto event = [this](std::string text) {
      QMetaObject::invokeMethod(this, [this, text] { ShowListenEvent(text); }, Qt::QueuedConnection);
    };
    listenLink_->OnConnect([event](const std::string& address) { event(listen_log::Connected(address)); });
    listenLink_->OnClosed([event](const std::string& reason) { event(listen_log::Closed(reason)); });
    listenLink_->OnRefused([event](const std::string& address) { event(listen_log::Refused(address)); });
    listenLink_->OnListenError([event](const std::string& reason) { event(listen_log::Error(reason)); });
  });
}

ConnectionTest::~ConnectionTest() {
  // The listening port closes with the program.
  tcpThread_.Stop();
  listenLink_.reset();
  telnet_.reset();
}

int ConnectionTest::listeningPort() {
  return tcpThread_.Call([this] { return listenLink_->LocalPort(); });
}

bool ConnectionTest::telnetConnected() {
  return tcpThread_.Call([this] { return telnet_->Connected(); });
}

void ConnectionTest::Open(int channel) {
  const std::string n = std::to_string(channel);
  ChannelConfig config;
  int type;
  try {
    // Read as the service reads it at start-up.
    config = ReadChannelConfig(channel);
    if (config.conTypeText.empty()) {
      ShowError(messageParent_,
                QString::fromStdString("No connection type is saved for channel " + n + " (setting ConType" + n +
                                       "). Choose it on tab \"PBX info " + n +
                                       "\", press Save, then Open again. Nothing was opened."));
      return;
    }
    type = config.conType.Get();
  } catch (const std::exception& e) {
    ShowError(messageParent_, QString::fromStdString(e.what()));
    return;
  }
  if (type == kConTypeSerial) OpenSerial(channel);
  else if (type == kConTypeTelnet) OpenTelnet(config);
  else if (type == kConTypeListen) OpenListen(config);
  // Any other type opens nothing.
}

void ConnectionTest::OpenSerial(int channel) {
  if (!portOwner_) return;
  try {
    portOwner_->LoadAndOpenSerialPort(portOwner_->ComPortIni(channel));
  } catch (const std::exception& e) {
    ShowError(messageParent_, WithReason(kSerialError, e.what()));
  }
}

void ConnectionTest::OpenTelnet(const ChannelConfig& config) {
  const std::string& host = config.ip;
  const std::string& user = config.user;
  const std::string& password = config.password;
  int port;
  try {
    port = config.port.Get();
  } catch (const std::exception& e) {
    ShowError(messageParent_, WithReason(kTelnetError, e.what()));
    return;
  }
  // An open (or opening) link stays as it is.
  if (telnetBusy_ || telnetConnected()) {
    ShowError(messageParent_, WithReason(kTelnetError, "The telnet link is already open."));
    return;
  }
  telnetBusy_ = true;
  auto report = [this](const std::string& error) {
    QMetaObject::invokeMethod(this, [this, error] { TelnetFinished(error); }, Qt::QueuedConnection);
  };
  tcpThread_.Post([this, host, port, user, password, report] {
    telnet_->SetHost(host);
    telnet_->SetPort(port);
    // The service's login: fixed waits, no looking for prompts.
    telnet_->ConnectAndLogIn({[user] { return user; }, [password] { return password; }}, report);
  });
}

// Listens on the channel's port for its PBX, as the service does; the port
// stays open until the program ends or another listening channel is opened.
// Opened again with the same port and address, it stays as it is.
void ConnectionTest::OpenListen(const ChannelConfig& config) {
  const std::string& peer = config.ip;
  int port;
  try {
    port = config.port.Get();
  } catch (const std::exception& e) {
    ShowError(messageParent_, WithReason(kListenError, e.what()));
    return;
  }
  if (port < 1 || port > 65535) {
    ShowError(messageParent_, WithReason(kListenError, "Port " + std::to_string(port) +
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
    ShowError(messageParent_, WithReason(kListenError, result == kPortFailed ? ListenFailure(error, port) : error));
    return;
  }
  const std::string waiting = " (only " + peer + " may connect)";
  if (result == kAlreadyListening) ShowListenEvent("Already listening on Port " + std::to_string(port) + waiting);
  else ShowListenEvent(listen_log::Listening(port) + waiting);
}

void ConnectionTest::ShowListenEvent(const std::string& text) {
  showingEvent_ = true;
  terminal_->appendPlainText(QString::fromStdString("-- " + text + " --"));
  showingEvent_ = false;
  terminalIsRelay_ = false;
  ScrollToEnd(terminal_);
}

void ConnectionTest::TelnetFinished(const std::string& error) {
  telnetBusy_ = false;
  if (!error.empty()) ShowError(messageParent_, WithReason(kTelnetError, error));
  emit telnetOpenFinished(error.empty());
}

void ConnectionTest::SerialRelayChange(const QString& added) {
  leds_[kRx]->setLit(true);
  rxLight_.start();
  // The terminal becomes the whole relay buffer; when it already is, only
  // the new part needs adding (the same text, without redrawing it all).
  if (terminalIsRelay_) {
    QTextCursor end(terminal_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(serialText_.Convert(added));
  } else {
    serialText_ = TerminalText();
    terminal_->setPlainText(serialText_.Convert(portOwner_->relay()));
    terminalIsRelay_ = true;
  }
  ScrollToEnd(terminal_);
}

void ConnectionTest::TelnetDataAvailable(const QString& data) {
  TerminalText text;
  terminal_->appendPlainText(text.Convert(data));
  terminalIsRelay_ = false;
  ScrollToEnd(terminal_);
}

void ConnectionTest::TerminalChange() {
  if (showingEvent_) return;  // only arrivals set the time of the last one
  QLocale locale = QLocale::system();
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  timeFormat.remove(" t").remove("t ");  // no time zone name
  QDateTime now = QDateTime::currentDateTime();
  arrivalLabel_->setText("Last Data Recevied : " + locale.toString(now.date(), QLocale::ShortFormat) + " " +
                         locale.toString(now.time(), timeFormat));
}

void ConnectionTest::ShowPortOpen(bool open) { leds_[kCon]->setLit(open); }

}  // namespace tarvex::settings
