#include "settings/serial_setup_dialog.h"

#include <QDir>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "settings/shell_windows.h"

namespace tarvex::settings {
namespace {

constexpr int kStandardRates[] = {110,   300,   600,   1200,   2400,   4800,   9600,  14400,
                                  19200, 38400, 56000, 57600, 115200, 128000, 256000};

QComboBox* List(QWidget* parent, const char* name) {
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setMinimumWidth(170);
  return box;
}

void Select(QComboBox* box, const QString& text) {
  int i = box->findText(text);
  if (i < 0) {
    box->addItem(text);
    i = box->count() - 1;
  }
  box->setCurrentIndex(i);
}

}  // namespace

QStringList AvailablePortNames() {
  QStringList names;
  for (int i = 1; i <= 8; ++i) names << QString("COM%1").arg(i);
  const QStringList patterns{"ttyS*", "ttyUSB*", "ttyACM*"};
  for (const QString& dev : QDir("/dev").entryList(patterns, QDir::System | QDir::Files, QDir::Name))
    names << "/dev/" + dev;
  for (const QString& dev : QDir("/dev/serial/by-id").entryList(QDir::System | QDir::Files, QDir::Name))
    names << "/dev/serial/by-id/" + dev;
  return names;
}

SerialSetupDialog::SerialSetupDialog(const SerialSettings& current, QWidget* parent)
    : QDialog(parent, Qt::Dialog | kFixedSizeFrame),
      current_(current) {
  setObjectName("ComSetupDialog");
  setWindowTitle("Setup");
  setAttribute(Qt::WA_QuitOnClose, false);

  port = List(this, "Port");
  // Any device path may be typed, e.g. /dev/serial/by-id/... not yet plugged in.
  port->setEditable(true);
  port->addItems(AvailablePortNames());
  Select(port, QString::fromStdString(current.port));

  baudRate = List(this, "BaudRate");
  for (int rate : kStandardRates) baudRate->addItem(QString::number(rate));
  baudRate->addItem("Custom");
  Select(baudRate, QString::fromStdString(BaudRateText(current.baudRate)));

  dataBits = List(this, "DataBits");
  dataBits->addItems({"5", "6", "7", "8"});
  Select(dataBits, QString::number(current.dataBits));

  stopBits = List(this, "StopBits");
  for (StopBits s : {StopBits::One, StopBits::OneAndHalf, StopBits::Two})
    stopBits->addItem(QString::fromStdString(StopBitsText(s)));
  Select(stopBits, QString::fromStdString(StopBitsText(current.stopBits)));

  parity = List(this, "Parity");
  for (Parity p : {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space})
    parity->addItem(QString::fromStdString(ParityText(p)));
  Select(parity, QString::fromStdString(ParityText(current.parity)));

  flowControl = List(this, "FlowControl");
  for (FlowControl f : {FlowControl::Hardware, FlowControl::Software, FlowControl::None, FlowControl::Custom})
    flowControl->addItem(QString::fromStdString(FlowControlText(f)));
  Select(flowControl, QString::fromStdString(FlowControlText(FlowControlOf(current.flow))));

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  form->addRow("Port", port);
  form->addRow("Baud rate", baudRate);
  form->addRow("Data bits", dataBits);
  form->addRow("Stop bits", stopBits);
  form->addRow("Parity", parity);
  form->addRow("Flow control", flowControl);

  okButton = new QPushButton("OK", this);
  okButton->setObjectName("OkButton");
  okButton->setDefault(true);
  cancelButton = new QPushButton("Cancel", this);
  cancelButton->setObjectName("CancelButton");
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(okButton);
  buttons->addWidget(cancelButton);

  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addSpacing(8);
  layout->addLayout(buttons);
  setFixedSize(sizeHint());

  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

SerialSettings SerialSetupDialog::Result() const {
  SerialSettings s = current_;
  s.port = port->currentText().trimmed().toStdString();
  if (baudRate->currentText() == "Custom") s.baudRate = kCustomBaudRate;
  else s.baudRate = baudRate->currentText().toInt();
  s.dataBits = dataBits->currentText().toInt();
  const QString stop = stopBits->currentText();
  s.stopBits = stop == "1.5" ? StopBits::OneAndHalf : stop == "2" ? StopBits::Two : StopBits::One;
  for (Parity p : {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space})
    if (parity->currentText() == QString::fromStdString(ParityText(p))) s.parity = p;
  for (FlowControl f : {FlowControl::Hardware, FlowControl::Software, FlowControl::None, FlowControl::Custom})
    if (flowControl->currentText() == QString::fromStdString(FlowControlText(f)))
      s.flow = FlowSettingsOf(f, current_.flow);
  return s;
}

}  // namespace tarvex::settings
