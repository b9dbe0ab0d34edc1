#include "settings/connection_test.h"

#include <QDateTime>
#include <QLocale>
#include <QScrollBar>

#include "links/tcp_listen_link.h"
#include "links/telnet_link.h"
#include "settings/message_box.h"
#include "settings/platform.h"
#include "settings/port_owner.h"
#include "shared/channel_settings.h"
#include "shared/settings_catalogue.h"
#include "shared/settings_store.h"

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

ConnectionTest::ConnectionTest(PortOwner* form1, QPlainTextEdit* terminal, QLabel* arrivalLabel,
                               std::array<StatusLed*, 5> leds, QWidget* messageParent)
    : QObject(messageParent),
      form1_(form1),
      terminal_(terminal),
      arrivalLabel_(arrivalLabel),
      leds_(leds),
      messageParent_(messageParent) {
  rxLight_.setSingleShot(true);
  rxLight_.setInterval(kRxLightMs);
  connect(&rxLight_, &QTimer::timeout, this, [this] { leds_[kRx]->setLit(false); });
  connect(terminal_, &QPlainTextEdit::textChanged, this, &ConnectionTest::Memo1Change);
  if (form1_) {
    connect(form1_, &PortOwner::memo1Changed, this, &ConnectionTest::Form1Memo1Change);
    connect(form1_, &PortOwner::comPort1OpenChanged, this, &ConnectionTest::ShowPortOpen);
    connect(form1_, &PortOwner::modemLinesChanged, this, [this](bool cts, bool dsr) {
      leds_[kCts]->setLit(cts);
      leds_[kDsr]->setLit(dsr);
    });
  }
  tcpThread_.Call([this] {
    idTelnet1_ = std::make_unique<TelnetLink>(tcpThread_.loop());
    auto show = [this](std::string_view data) {
      // Arrivals that held only telnet commands carry nothing to show.
      if (data.empty()) return;
      QString text = QString::fromLatin1(data.data(), static_cast<qsizetype>(data.size()));
      QMetaObject::invokeMethod(this, [this, text] { IdTelnet1DataAvailable(text); }, Qt::QueuedConnection);
    };
    idTelnet1_->OnData(show);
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
  idTelnet1_.reset();
}

int ConnectionTest::listeningPort() {
  return tcpThread_.Call([this] { return listenLink_->LocalPort(); });
}

bool ConnectionTest::telnetConnected() {
  return tcpThread_.Call([this] { return idTelnet1_->Connected(); });
}

void ConnectionTest::Open(int channel) {
  const std::string n = std::to_string(channel);
  int type;
  try {
    std::string stored = ReadSetting(ChannelSetting("ConType", channel));
    if (stored.empty()) {
      ShowError(messageParent_,
                QString::fromStdString("No connection type is saved for channel " + n + " (setting ConType" + n +
                                       "). Choose it on tab \"PBX info " + n +
                                       "\", press Save, then Open again. Nothing was opened."));
      return;
    }
    type = StrToInt(stored);
  } catch (const std::exception& e) {
    ShowError(messageParent_, QString::fromStdString(e.what()));
    return;
  }
  if (type == kConTypeSerial) OpenSerial(channel);
  else if (type == kConTypeTelnet) OpenTelnet(channel);
  else if (type == kConTypeListen) OpenListen(channel);
  // Any other type opens nothing.
}

void ConnectionTest::OpenSerial(int channel) {
  if (!form1_) return;
  try {
    form1_->LoadAndOpenComPort1(form1_->ComPortIni(channel));
  } catch (const std::exception& e) {
    ShowError(messageParent_, WithReason(kSerialError, e.what()));
  }
}

void ConnectionTest::OpenTelnet(int channel) {
  std::string host, user, password;
  int port;
  try {
    host = ReadSetting(ChannelSetting("ConIP", channel));
    port = StrToInt(ReadSetting(ChannelSetting("ConPort", channel)));
    user = ReadSetting(ChannelSetting("ConUser", channel));
    password = ReadSetting(ChannelSetting("ConPassword", channel));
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
    idTelnet1_->SetHost(host);
    idTelnet1_->SetPort(port);
    // The service's login: fixed waits, no looking for prompts.
    idTelnet1_->ConnectAndLogIn({[user] { return user; }, [password] { return password; }}, report);
  });
}

// Listens on the channel's port for its PBX, as the service does; the port
// stays open until the program ends or another listening channel is opened.
// Opened again with the same port and address, it stays as it is.
void ConnectionTest::OpenListen(int channel) {
  std::string peer;
  int port;
  try {
    // Read as the service reads it at start-up.
    const ChannelConfig config = ReadChannelConfig(channel);
    peer = config.ip;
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

void ConnectionTest::Form1Memo1Change(const QString& added) {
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
    terminal_->setPlainText(serialText_.Convert(form1_->memo1()));
    terminalIsRelay_ = true;
  }
  ScrollToEnd(terminal_);
}

void ConnectionTest::IdTelnet1DataAvailable(const QString& data) {
  TerminalText text;
  terminal_->appendPlainText(text.Convert(data));
  terminalIsRelay_ = false;
  ScrollToEnd(terminal_);
}

void ConnectionTest::Memo1Change() {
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
