// The hidden "PBX Logger" window: it holds the core's owner of the one
// serial-port object (edited by the Setup dialog, opened by the connection
// test) with its relay buffer and the program directory, and tells of each
// arrival with a signal. It is never shown.
#pragma once

#include <QString>
#include <QWidget>

#include "settings_core/serial_port_owner.h"

namespace tarvex::settings {

class PortOwner : public QWidget, private SerialPortListener {
  Q_OBJECT
 public:
  explicit PortOwner(QWidget* parent = nullptr);
  ~PortOwner() override;

  SerialPortOwner& core() { return core_; }
  // The serial-port object's settings.
  SerialSettings comPort1Settings() { return core_.Settings(); }
  // The relay buffer, one character per byte.
  QString relay() const { return QString::fromLatin1(core_.relay()); }

 signals:
  // `added` was appended to the relay buffer; the connection test has
  // shown it already.
  void relayChanged(const QString& added);

 private:
  void RelayChanged(const std::string& added) override { emit relayChanged(QString::fromLatin1(added)); }
  void OpenChanged(bool) override {}
  void ModemLinesChanged(bool, bool) override {}

  SerialPortOwner core_;
};

}  // namespace tarvex::settings
