// The connection test's widgets: the terminal, the arrival label and the
// five status lights, driven by the core's ConnectionSession, which opens
// the links and decides what they show.
#pragma once

#include <QLabel>
#include <QObject>
#include <QPlainTextEdit>
#include <array>

#include "settings/shell_windows.h"
#include "settings_core/connection_session.h"

namespace tarvex::settings {

class ConnectionTest : public QObject, private ConnectionView {
  Q_OBJECT
 public:
  // The widgets are the settings form's; `leds` are CON, CTS, DSR, Rx, Tx.
  ConnectionTest(SerialPortOwner& port, QPlainTextEdit* terminal, QLabel* arrivalLabel,
                 std::array<StatusLed*, 5> leds, QWidget* messageParent);
  ~ConnectionTest() override;

  ConnectionSession& session() { return session_; }
  bool telnetConnected() { return session_.telnetConnected(); }
  // The port listened on for a PBX that calls; 0 while none is.
  int listeningPort() { return session_.listeningPort(); }

 signals:
  // The telnet connect and login have ended (false: the error was shown).
  void telnetOpenFinished(bool ok);

 private:
  void Post(std::function<void()> work) override;
  void SetLed(Led led, bool lit) override;
  void SetTerminal(const std::string& text) override;
  void AppendTerminal(const std::string& text) override;
  void ShowArrival(std::chrono::system_clock::time_point when) override;
  void ShowMessage(MessageKind kind, const std::string& text) override;
  void TelnetOpenFinished(bool ok) override { emit telnetOpenFinished(ok); }

  QPlainTextEdit* terminal_;
  QLabel* arrivalLabel_;
  std::array<StatusLed*, 5> leds_;
  QWidget* messageParent_;
  ConnectionSession session_;  // last: it calls the members above
};

}  // namespace tarvex::settings
