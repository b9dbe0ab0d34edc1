#include "settings/pbx_tab.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

namespace tarvex::settings {
namespace {

QString Suffixed(const char* name, int n) { return QString::fromLatin1(name) + QString::number(n); }

QComboBox* DropDownList(QWidget* parent, const QString& name) {
  // Drop-down lists accept only their items.
  auto* box = new QComboBox(parent);
  box->setObjectName(name);
  box->setEditable(false);
  box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  box->setMinimumContentsLength(12);
  return box;
}

QLineEdit* TextField(QWidget* parent, const QString& name) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  return field;
}

void Reselect(QComboBox* visible, const QComboBox* ids, const std::string& id) {
  const QString wanted = QString::fromStdString(id);
  for (int i = 0; i < ids->count(); ++i)
    if (ids->itemText(i) == wanted) visible->setCurrentIndex(i);
}

std::optional<std::string> IdAtSelection(const QComboBox* visible, const QComboBox* ids) {
  int index = visible->currentIndex();
  if (index < 0 || index >= ids->count()) return std::nullopt;
  return ids->itemText(index).toStdString();
}

}  // namespace

PbxTab::PbxTab(int channel, QWidget* parent) : QWidget(parent), channel_(channel) {
  setObjectName(Suffixed("TabSheet", channel));

  auto* group = new QGroupBox("PBX Information", this);
  auto* marker = new QLabel("2", group);
  QFont big = marker->font();
  big.setPointSize(26);
  big.setBold(true);
  marker->setFont(big);
  marker->setStyleSheet("color: #1f4e9a;");

  cmVendors = DropDownList(group, Suffixed("cmVendors", channel));
  cmVendorsID = DropDownList(group, Suffixed("cmVendorsID", channel));
  cmVendorsID->hide();
  cmModels = DropDownList(group, Suffixed("cmModels", channel));
  cmModelsID = DropDownList(group, Suffixed("cmModelsID", channel));
  cmModelsID->hide();
  cmPBXID = DropDownList(group, Suffixed("cmPBXID", channel));
  for (int i = 1; i <= 20; ++i) cmPBXID->addItem(QString::number(i));
  cmPBXID->setCurrentIndex(channel - 1);
  cmPBXID->setEnabled(false);  // channel n always carries PBX number n
  cmConType = DropDownList(group, Suffixed("cmConType", channel));
  cmConType->addItems({"COM PORT", "TCP/IP"});
  cmConType->setCurrentIndex(0);
  chkEnable = new QCheckBox("Enable", group);
  chkEnable->setObjectName(Suffixed("chkEnable", channel));
  edtIP = TextField(group, Suffixed("edtIP", channel));
  edtPort = TextField(group, Suffixed("edtPort", channel));
  edtCon_User = TextField(group, Suffixed("edtCon_User", channel));
  edtConPass = TextField(group, Suffixed("edtConPass", channel));
  edtConPass->setEchoMode(QLineEdit::Password);
  saveButton = new QPushButton("Save", group);
  saveButton->setObjectName("Button2");
  comPortButton = new QPushButton("Com Port Settings", group);
  comPortButton->setObjectName("Button4");

  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(8);
  auto label = [group](const char* text) { return new QLabel(QString::fromLatin1(text), group); };
  grid->addWidget(label("Vendor"), 0, 0);
  grid->addWidget(cmVendors, 0, 1);
  grid->addWidget(label("Model"), 1, 0);
  grid->addWidget(cmModels, 1, 1);
  grid->addWidget(label("PBX ID"), 2, 0);
  grid->addWidget(cmPBXID, 2, 1);
  grid->addWidget(label("Connection Type"), 0, 3);
  grid->addWidget(cmConType, 0, 4);
  grid->addWidget(chkEnable, 0, 5, 1, 2);
  grid->addWidget(label("IP"), 1, 3);
  grid->addWidget(edtIP, 1, 4);
  grid->addWidget(label("PORT"), 1, 5);
  grid->addWidget(edtPort, 1, 6);
  grid->addWidget(label("USER"), 2, 3);
  grid->addWidget(edtCon_User, 2, 4);
  grid->addWidget(label("Password"), 2, 5);
  grid->addWidget(edtConPass, 2, 6);
  grid->setColumnMinimumWidth(2, 12);
  grid->setColumnStretch(1, 3);
  grid->setColumnStretch(4, 2);
  grid->setColumnStretch(6, 2);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(comPortButton);
  buttons->addWidget(saveButton);
  saveButton->setMinimumWidth(90);

  auto* inner = new QGridLayout(group);
  inner->addWidget(marker, 0, 0, Qt::AlignTop);
  inner->addLayout(grid, 0, 1);
  inner->addLayout(buttons, 1, 1);
  inner->setColumnStretch(1, 1);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(6, 6, 6, 6);
  outer->addWidget(group);

  // activated is emitted for the user's choice only, never for setCurrentIndex.
  connect(cmVendors, &QComboBox::activated, this, [this](int) { emit vendorPicked(channel_); });
}

namespace {

// The visible names and the hidden identifiers are twin lists: entry i of
// one belongs to entry i of the other.
void ClearTwins(QComboBox* names, QComboBox* ids) {
  names->clear();
  ids->clear();
}

void AppendTwins(QComboBox* names, QComboBox* ids, const CatalogueList& list) {
  for (const auto& e : list) {
    names->addItem(QString::fromStdString(e.name));
    ids->addItem(QString::fromStdString(e.id));
  }
  // A filled list must not pick its first entry by itself.
  names->setCurrentIndex(-1);
  ids->setCurrentIndex(-1);
}

}  // namespace

void PbxTab::ClearVendors() { ClearTwins(cmVendors, cmVendorsID); }
void PbxTab::AppendVendors(const CatalogueList& list) { AppendTwins(cmVendors, cmVendorsID, list); }
void PbxTab::ClearModels() { ClearTwins(cmModels, cmModelsID); }
void PbxTab::AppendModels(const CatalogueList& list) { AppendTwins(cmModels, cmModelsID, list); }

std::optional<std::string> PbxTab::SelectedVendorId() const { return IdAtSelection(cmVendors, cmVendorsID); }

std::optional<std::string> PbxTab::SelectedModelId() const { return IdAtSelection(cmModels, cmModelsID); }

void PbxTab::ReselectVendor(const std::string& id) { Reselect(cmVendors, cmVendorsID, id); }

void PbxTab::ReselectModel(const std::string& id) { Reselect(cmModels, cmModelsID, id); }

ChannelValues PbxTab::Gather() const {
  ChannelValues v;
  v.pbxId = std::to_string(cmPBXID->currentIndex() + 1);
  v.conType = std::to_string(cmConType->currentIndex());
  v.ip = edtIP->text().toStdString();
  v.port = edtPort->text().toStdString();
  v.user = edtCon_User->text().toStdString();
  v.password = edtConPass->text().toStdString();
  v.enable.assign(1, chkEnable->isChecked() ? '1' : '0');
  return v;
}

}  // namespace tarvex::settings
