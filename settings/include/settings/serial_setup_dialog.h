// "Setup": the dialog that edits the serial-port object's settings, drawn
// from the core's description of its six lists.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QPushButton>

#include "config/comport_ini.h"

namespace tarvex::settings {

class SerialSetupDialog : public QDialog {
  Q_OBJECT
 public:
  // Shows `current`; Result() is `current` with the user's choices applied.
  SerialSetupDialog(const SerialSettings& current, QWidget* parent = nullptr);
  SerialSettings Result() const;

  QComboBox* port;
  QComboBox* baudRate;
  QComboBox* dataBits;
  QComboBox* stopBits;
  QComboBox* parity;
  QComboBox* flowControl;
  QPushButton* okButton;
  QPushButton* cancelButton;

 private:
  SerialSettings current_;
};

}  // namespace tarvex::settings
