// The connection test behind the settings form's "Open" button: opens the
// active channel's stored link (the one serial-port object, the telnet
// client with its login, or the listening port that the PBX calls) and
// shows live what the PBX sends: the terminal, the time of the last arrival
// and the serial port's status lights. Link work runs on link threads; the
// window never waits for it.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPlainTextEdit>
#include <QTimer>
#include <array>
#include <memory>
#include <string>

#include "settings_core/link_thread.h"
#include "settings/shell_windows.h"
#include "config/channel_settings.h"

namespace tarvex {
class TcpListenLink;
class TelnetLink;
}

namespace tarvex::settings {

class PortOwner;

// Turns received bytes into terminal text: CR LF, CR and LF each end a
// line, also when a CR LF pair is split between two arrivals.
class TerminalText {
 public:
  QString Convert(const QString& bytes);

 private:
  bool lastWasCr_ = false;
};

class ConnectionTest : public QObject {
  Q_OBJECT
 public:
  // The widgets are the settings form's; `leds` are CON, CTS, DSR, Rx, Tx.
  ConnectionTest(PortOwner* portOwner, QPlainTextEdit* terminal, QLabel* arrivalLabel,
                 std::array<StatusLed*, 5> leds, QWidget* messageParent);
  ~ConnectionTest() override;

  // OpenLinkClick for channel n: from the stored settings only.
  void Open(int channel);

  bool telnetConnected();
  // The port listened on for a PBX that calls; 0 while none is.
  int listeningPort();

 signals:
  // The telnet connect and login have ended (false: the error was shown).
  void telnetOpenFinished(bool ok);

 private:
  void OpenSerial(int channel);
  void OpenTelnet(const ChannelConfig& config);
  void OpenListen(const ChannelConfig& config);
  void TelnetFinished(const std::string& error);
  void SerialRelayChange(const QString& added);
  void TelnetDataAvailable(const QString& data);
  // A line about the listening port: listening, a PBX connected or closed,
  // a stranger refused, a listen error. It is no arrival.
  void ShowListenEvent(const std::string& text);
  void TerminalChange();
  void ShowPortOpen(bool open);

  PortOwner* portOwner_;
  QPlainTextEdit* terminal_;
  QLabel* arrivalLabel_;
  std::array<StatusLed*, 5> leds_;
  QWidget* messageParent_;
  QTimer rxLight_;
  TerminalText serialText_;
  // The terminal shows exactly the relay buffer (no telnet line since the
  // last serial arrival): new serial data can simply be added at its end.
  bool terminalIsRelay_ = false;
  bool telnetBusy_ = false;  // connect or login under way
  bool showingEvent_ = false;  // a listen event, not an arrival, is being shown
  LinkThread tcpThread_;
  std::unique_ptr<TelnetLink> telnet_;      // used on tcpThread_ only
  std::unique_ptr<TcpListenLink> listenLink_;  // used on tcpThread_ only
};

}  // namespace tarvex::settings
