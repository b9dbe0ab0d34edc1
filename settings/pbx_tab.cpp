#include "settings/pbx_tab.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListView>
#include <QVBoxLayout>

#include "links/tcp_listen_link.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"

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
  // A list that drops down below the box shows a few rows at a time; the
  // style's own popup would measure every row of a long list first.
  box->setStyleSheet("combobox-popup: 0;");
  return box;
}

QLineEdit* TextField(QWidget* parent, const QString& name) {
  auto* field = new QLineEdit(parent);
  field->setObjectName(name);
  return field;
}

// Shows one column of a catalogue model, in rows of one height.
void ShowColumn(QComboBox* box, CatalogueModel* model, int column) {
  box->setModel(model);
  box->setModelColumn(column);
  if (auto* list = qobject_cast<QListView*>(box->view())) list->setUniformItemSizes(true);
  // A new list must not pick its first entry by itself.
  QObject::connect(model, &QAbstractItemModel::modelReset, box, [box] { box->setCurrentIndex(-1); });
}

std::optional<std::string> IdAtSelection(const QComboBox* visible, const CatalogueModel* model) {
  int index = visible->currentIndex();
  if (index < 0 || index >= model->rowCount()) return std::nullopt;
  return model->entries()[static_cast<size_t>(index)].id;
}

void Reselect(QComboBox* visible, const CatalogueModel* model, const std::string& id) {
  int row = model->LastRowOf(id);
  if (row >= 0) visible->setCurrentIndex(row);
}

}  // namespace

PbxTab::PbxTab(int channel, CatalogueModel* vendors, QWidget* parent)
    : QWidget(parent), channel_(channel), vendors_(vendors), models_(new CatalogueModel(this)) {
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
  ShowColumn(cmVendors, vendors_, CatalogueModel::kNameColumn);
  ShowColumn(cmVendorsID, vendors_, CatalogueModel::kIdColumn);
  cmModels = DropDownList(group, Suffixed("cmModels", channel));
  cmModelsID = DropDownList(group, Suffixed("cmModelsID", channel));
  cmModelsID->hide();
  ShowColumn(cmModels, models_, CatalogueModel::kNameColumn);
  ShowColumn(cmModelsID, models_, CatalogueModel::kIdColumn);
  cmPBXID = DropDownList(group, Suffixed("cmPBXID", channel));
  for (int i = 1; i <= 20; ++i) cmPBXID->addItem(QString::number(i));
  cmPBXID->setCurrentIndex(channel - 1);
  cmPBXID->setEnabled(false);  // channel n always carries PBX number n
  cmConType = DropDownList(group, Suffixed("cmConType", channel));
  // Positions are the stored values: kConTypeSerial, kConTypeTelnet, kConTypeListen.
  cmConType->addItems({"COM PORT", "TCP/IP", "TCP/IP LISTEN"});
  cmConType->setCurrentIndex(0);
  chkEnable = new QCheckBox("Enable", group);
  chkEnable->setObjectName(Suffixed("chkEnable", channel));
  edtIP = TextField(group, Suffixed("edtIP", channel));
  edtPort = TextField(group, Suffixed("edtPort", channel));
  edtCon_User = TextField(group, Suffixed("edtCon_User", channel));
  edtConPass = TextField(group, Suffixed("edtConPass", channel));
  edtConPass->setEchoMode(QLineEdit::Password);
  edtConPass->setStyleSheet("lineedit-password-character: 42;");  // '*'

  saveButton = new QPushButton("Save", group);
  saveButton->setObjectName("saveButton");
  comPortButton = new QPushButton("Com Port Settings", group);
  comPortButton->setObjectName("serialSetupButton");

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
  ipLabel = label("IP");
  portLabel = label("PORT");
  userLabel = label("USER");
  passwordLabel = label("Password");
  grid->addWidget(ipLabel, 1, 3);
  grid->addWidget(edtIP, 1, 4);
  grid->addWidget(portLabel, 1, 5);
  grid->addWidget(edtPort, 1, 6);
  grid->addWidget(userLabel, 2, 3);
  grid->addWidget(edtCon_User, 2, 4);
  grid->addWidget(passwordLabel, 2, 5);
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
  // Every change of the type, by the user or by the load.
  connect(cmConType, &QComboBox::currentIndexChanged, this, [this](int) { ShowConnectionType(); });
  ShowConnectionType();
}

void PbxTab::ShowConnectionType() {
  const bool listen = cmConType->currentIndex() == kConTypeListen;
  ipLabel->setText(listen ? "PBX IP" : "IP");
  portLabel->setText(listen ? "LISTEN PORT" : "PORT");
  edtIP->setPlaceholderText(listen ? "PBX address, e.g. 192.168.1.20" : QString());
  edtIP->setToolTip(listen ? "The PBX's IP address (IPv4 or IPv6): the only address allowed to connect. "
                             "Set the PBX up to send its call records to this computer."
                           : QString());
  edtPort->setPlaceholderText(listen ? "port to listen on" : QString());
  edtPort->setToolTip(listen ? "The port (1 to 65535) on which the collector listens for the PBX's connection."
                             : QString());
  // The PBX logs in nowhere: it calls in. What the fields hold is kept.
  for (QWidget* w : {static_cast<QWidget*>(edtCon_User), static_cast<QWidget*>(edtConPass),
                     static_cast<QWidget*>(userLabel), static_cast<QWidget*>(passwordLabel)})
    w->setEnabled(!listen);
}

std::optional<std::string> PbxTab::SelectedVendorId() const { return IdAtSelection(cmVendors, vendors_); }

std::optional<std::string> PbxTab::SelectedModelId() const { return IdAtSelection(cmModels, models_); }

void PbxTab::ReselectVendor(const std::string& id) { Reselect(cmVendors, vendors_, id); }

void PbxTab::ReselectModel(const std::string& id) { Reselect(cmModels, models_, id); }

std::vector<std::string> PbxTab::LoadStored() {
  std::vector<std::string> errors;
  // Runs one step; a failure leaves the control without a value.
  auto load = [&](const char* setting, auto step, auto notLoaded) {
    const std::string name = ChannelSetting(setting, channel_);
    try {
      step(ReadSetting(name));
    } catch (const std::exception& e) {
      notLoaded();
      errors.push_back(NotLoadedMessage(name, e.what(), "it on tab \"PBX info " + std::to_string(channel_) + "\""));
    }
  };
  load("ConType", [this](const std::string& text) {
    // A type that the list does not hold shows none and is kept as stored.
    if (std::optional<int> type = ParseNumber(text))
      cmConType->setCurrentIndex(*type >= kConTypeSerial && *type <= kConTypeListen ? *type : -1);
  }, [this] { cmConType->setCurrentIndex(-1); });
  const std::pair<const char*, std::pair<QLineEdit*, StoredText*>> fields[] = {
      {"ConIP", {edtIP, &ip_}},
      {"ConPort", {edtPort, &port_}},
      {"ConUser", {edtCon_User, &user_}},
      {"ConPassword", {edtConPass, &password_}}};
  for (const auto& [setting, field] : fields) {
    QLineEdit* edit = field.first;
    StoredText* stored = field.second;
    load(setting, [edit, stored](const std::string& bytes) { stored->Load(edit, bytes); },
         [edit, stored] { stored->MarkNotLoaded(edit); });
  }
  load("PBXEnable", [this](const std::string& text) { chkEnable->setChecked(ParseFlag(text)); },
       [this] { ShowNotLoaded(chkEnable); });
  return errors;
}

ChannelValues PbxTab::Gather() const {
  ChannelValues v;
  v.pbxId = std::to_string(cmPBXID->currentIndex() + 1);
  if (cmConType->currentIndex() >= 0) v.conType = std::to_string(cmConType->currentIndex());
  v.ip = ip_.Bytes(edtIP->text());
  v.port = port_.Bytes(edtPort->text());
  v.user = user_.Bytes(edtCon_User->text());
  v.password = password_.Bytes(edtConPass->text());
  if (chkEnable->checkState() != Qt::PartiallyChecked) v.enable = chkEnable->isChecked() ? "1" : "0";
  return v;
}

std::string PbxTab::ConnectionProblem() const {
  if (cmConType->currentIndex() != kConTypeListen) return {};
  const std::string tab = "tab \"PBX info " + std::to_string(channel_) + "\"";
  // The service's own check of the address, so that what is saved here is
  // what it accepts at start-up.
  if (std::string problem = AllowedPeerProblem(edtIP->text().toStdString()); !problem.empty())
    return "TCP/IP LISTEN on " + tab + ": " + problem + ".";
  const std::string port = edtPort->text().toStdString();
  std::optional<int> number;
  try {
    number = ParseNumber(port);
  } catch (const std::exception&) {
  }
  if (!number || *number < 1 || *number > 65535)
    return "TCP/IP LISTEN on " + tab + ": the port to listen on must be a number from 1 to 65535" +
           (port.empty() ? std::string() : ", not '" + port + "'") + ".";
  return {};
}

}  // namespace tarvex::settings
