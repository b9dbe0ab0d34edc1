// Form1, the hidden "PBX Logger" window: the owner of the program's one
// serial-port object, of the relay buffer that collects everything the port
// receives, and of the program directory. It is never shown.
#pragma once

#include <QPlainTextEdit>
#include <QWidget>
#include <string>

#include "shared/comport_ini.h"

namespace tarvex::settings {

class PortOwner : public QWidget {
  Q_OBJECT
 public:
  explicit PortOwner(QWidget* parent = nullptr);

  // The serial-port object's settings: the defaults at first, later what
  // the last Setup dialog or connection test gave it.
  const SerialSettings& comPort1Settings() const { return comPort1_; }
  void ApplyComPort1Settings(const SerialSettings& settings) { comPort1_ = settings; }

  // The relay buffer (Memo1): all serial data received since the start.
  QPlainTextEdit* memo1() const { return memo1_; }

  // Directory of comport<n>.ini, ending with "/".
  const std::string& programDir() const { return programDir_; }
  std::string ComPortIni(int channel) const { return ComPortIniPath(programDir_, channel); }

 private:
  SerialSettings comPort1_;
  QPlainTextEdit* memo1_;
  std::string programDir_;
};

}  // namespace tarvex::settings
