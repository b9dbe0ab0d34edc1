#include "settings/connection_test.h"

#include <QDateTime>
#include <QLocale>
#include <QScrollBar>

#include "links/telnet_link.h"
#include "settings/message_box.h"
#include "settings/port_owner.h"
#include "shared/settings_catalogue.h"
#include "shared/settings_store.h"

namespace tarvex::settings {
namespace {

constexpr int kRxLightMs = 150;
enum Led { kCon, kCts, kDsr, kRx, kTx };

const char* const kSerialError = "Error Opening Com Port";
const char* const kTelnetError = "Error Opening TCP/IP Connection";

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
  telnetThread_.Call([this] {
    idTelnet1_ = std::make_unique<TelnetLink>(telnetThread_.loop());
    idTelnet1_->OnData([this](std::string_view data) {
      // Arrivals that held only telnet commands carry nothing to show.
      if (data.empty()) return;
      QString text = QString::fromLatin1(data.data(), static_cast<qsizetype>(data.size()));
      QMetaObject::invokeMethod(this, [this, text] { IdTelnet1DataAvailable(text); }, Qt::QueuedConnection);
    });
  });
}

ConnectionTest::~ConnectionTest() {
  telnetThread_.Stop();
  idTelnet1_.reset();
}

bool ConnectionTest::telnetConnected() {
  return telnetThread_.Call([this] { return idTelnet1_->Connected(); });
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
  if (type == 0) OpenSerial(channel);
  else if (type == 1) OpenTelnet(channel);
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
  telnetThread_.Post([this, host, port, user, password, report] {
    idTelnet1_->SetHost(host);
    idTelnet1_->SetPort(port);
    // The service's login: fixed waits, no looking for prompts.
    idTelnet1_->ConnectAndLogIn({[user] { return user; }, [password] { return password; }}, report);
  });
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
  QLocale locale = QLocale::system();
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  timeFormat.remove(" t").remove("t ");  // no time zone name
  QDateTime now = QDateTime::currentDateTime();
  arrivalLabel_->setText("Last Data Recevied : " + locale.toString(now.date(), QLocale::ShortFormat) + " " +
                         locale.toString(now.time(), timeFormat));
}

void ConnectionTest::ShowPortOpen(bool open) { leds_[kCon]->setLit(open); }

}  // namespace tarvex::settings
