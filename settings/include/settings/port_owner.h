// The hidden "PBX Logger" window: the owner of the program's one
// serial-port object (edited by the Setup dialog, opened by the connection
// test), of the relay buffer that collects everything the port receives,
// and of the program directory. It is never shown.
#pragma once

#include <QString>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <string>

#include "settings_core/link_thread.h"
#include "config/comport_ini.h"

namespace tarvex {
class SerialPort;
}

namespace tarvex::settings {

class PortOwner : public QWidget {
  Q_OBJECT
 public:
  explicit PortOwner(QWidget* parent = nullptr);
  ~PortOwner() override;

  // The serial-port object's settings: the defaults at first, later what
  // the last Setup dialog or connection test gave it.
  SerialSettings comPort1Settings();
  // The Setup dialog's OK. An open port takes the new settings at once.
  void ApplySerialSettings(const SerialSettings& settings);

  // The connection test's serial steps: the channel's file (when present)
  // loaded into the object, then the port opened. An open port whose
  // settings stay the same is left as it is; changed settings reopen it.
  // Throws SerialPortError (or FileError) with the reason.
  void LoadAndOpenSerialPort(const std::string& iniPath);
  bool serialPortOpen();

  // The relay buffer: all serial data received since the start,
  // one character per byte.
  const QString& relay() const { return relay_; }

  // Directory of comport<n>.ini, ending with "/".
  const std::string& programDir() const { return programDir_; }
  std::string ComPortIni(int channel) const { return ComPortIniPath(programDir_, channel); }

 signals:
  // SerialRxChar has appended `added` to the relay buffer (TerminalChange).
  void relayChanged(const QString& added);
  // The port opened or closed (lost device included).
  void serialOpenChanged(bool open);
  // The CTS or DSR line of the open port changed. Both are off while the
  // port is closed and on a device without modem lines.
  void modemLinesChanged(bool cts, bool dsr);

 private:
  void SerialRxChar(const QString& text);
  void ReopenIfChanged(const SerialSettings& before);
  void PollModemLines();
  void ShowModemLines(bool cts, bool dsr);

  LinkThread links_;
  std::unique_ptr<SerialPort> comPort1_;  // used on links_ only
  QString relay_;
  QTimer modemPoll_;  // runs while the port is open
  bool cts_ = false, dsr_ = false;
  std::string programDir_;
};

}  // namespace tarvex::settings
