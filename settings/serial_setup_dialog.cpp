/*
 * Builds the Setup dialog from the six lists that the core describes for the given settings, with
 * one combo box per list in a right-aligned form. Result turns the chosen texts back into settings
 * through the core's SetupResult, applied to the settings the dialog was opened with. The members
 * from port to flowControl follow the order of SetupLists, and both the constructor and Result
 * rely on that order. OK accepts and Cancel rejects, and the caller reads Result after an accept.
 */
#include "settings/serial_setup_dialog.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "settings/shell_windows.h"
#include "settings_core/serial_setup.h"

namespace tarvex::settings {
namespace {

QString Q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

SerialSetupDialog::SerialSetupDialog(const SerialSettings& current, QWidget* parent)
    : QDialog(parent, Qt::Dialog | kFixedSizeFrame), current_(current) {
  setObjectName(Q(kSetupName));
  setWindowTitle(Q(kSetupCaption));
  setAttribute(Qt::WA_QuitOnClose, false);

  auto* form = new QFormLayout;
  form->setLabelAlignment(Qt::AlignRight);
  // Addresses of the members, so the loop can assign box i to the member for list i.
  QComboBox** boxes[] = {&port, &baudRate, &dataBits, &stopBits, &parity, &flowControl};
  const std::array<SetupList, 6> lists = SetupLists(current);
  for (std::size_t i = 0; i < lists.size(); ++i) {
    auto* box = new QComboBox(this);
    box->setObjectName(Q(lists[i].name));
    box->setMinimumWidth(170);
    // Port: any device path may be typed, e.g. one not plugged in yet.
    box->setEditable(lists[i].editable);
    for (const std::string& item : lists[i].items) box->addItem(QString::fromStdString(item));
    box->setCurrentIndex(lists[i].selected);
    form->addRow(Q(lists[i].caption), box);
    *boxes[i] = box;
  }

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
  // Fixing the size to the layout's hint matches the fixed-size frame, which has no maximise
  // button.
  setFixedSize(sizeHint());

  connect(okButton, &QPushButton::clicked, this, &QDialog::accept);
  connect(cancelButton, &QPushButton::clicked, this, &QDialog::reject);
}

SerialSettings SerialSetupDialog::Result() const {
  std::array<std::string, 6> chosen;
  const QComboBox* boxes[] = {port, baudRate, dataBits, stopBits, parity, flowControl};
  // For the editable port list, currentText is whatever was typed, which need not be one of the
  // listed entries.
  for (std::size_t i = 0; i < chosen.size(); ++i) chosen[i] = boxes[i]->currentText().toStdString();
  return SetupResult(current_, chosen);
}

}  // namespace tarvex::settings
