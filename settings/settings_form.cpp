#include "settings/settings_form.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include "settings/connection_test.h"
#include "settings/message_box.h"
#include "settings/port_owner.h"
#include "settings/serial_setup_dialog.h"
#include "shared/file_helpers.h"
#include "shared/probe.h"
#include "shared/settings_catalogue.h"
#include "shared/settings_store.h"

namespace tarvex::settings {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

QLabel* StepMarker(const char* text, QWidget* parent) {
  auto* marker = new QLabel(text, parent);
  QFont big = marker->font();
  big.setPointSize(26);
  big.setBold(true);
  marker->setFont(big);
  marker->setStyleSheet("color: #1f4e9a;");
  return marker;
}

// Leading and trailing blanks and control characters go.
QString TrimKey(const QString& text) {
  qsizetype begin = 0, end = text.size();
  while (begin < end && text[begin].unicode() <= 0x20) ++begin;
  while (end > begin && text[end - 1].unicode() <= 0x20) --end;
  return text.mid(begin, end - begin);
}

bool HasControlCharacter(const QString& text) {
  for (QChar c : text)
    if (c.category() == QChar::Other_Control) return true;
  return false;
}

struct FetchResult {
  bool reachable = true;
  CatalogueList list;
  std::string error;
};

// The probe, then the request; runs on a background thread.
template <typename Request>
FetchResult ProbeAndFetch(const std::string& probeTarget, Request request) {
  FetchResult r;
  r.reachable = ProbeInternetAlwaysTrue(probeTarget);
  if (!r.reachable) return r;
  try {
    r.list = request();
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

std::string StoredCatalogueUrl() {
  try {
    return ReadSettingOrDefault("CatalogueURL");
  } catch (const std::exception&) {
    // A value of the wrong type: fall back to the built-in address.
    const SettingInfo* info = FindSetting("CatalogueURL");
    return info ? std::string(info->defaultValue) : std::string();
  }
}

}  // namespace

SettingsForm::SettingsForm()
    : QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      tasks_(this) {
  setObjectName("frmSettings");
  setWindowTitle("TARVEX Collector Settings");
  setFixedSize(757, 575);  // single border, not resizable
  catalogueUrl_ = CatalogueClient(StoredCatalogueUrl()).baseUrl();  // FormCreate

  // 1: account.
  auto* account = new QGroupBox("Account Information", this);
  Edit1 = new QLineEdit(account);
  Edit1->setObjectName("Edit1");
  auto* accountLayout = new QHBoxLayout(account);
  accountLayout->setContentsMargins(10, 2, 10, 6);
  accountLayout->addWidget(StepMarker("1", account));
  accountLayout->addSpacing(6);
  accountLayout->addWidget(new QLabel("Account Key", account));
  accountLayout->addWidget(Edit1, 1);

  // 2: the eight channels.
  pagetab = new QTabWidget(this);
  pagetab->setObjectName("pagetab");
  for (int n = 1; n <= kChannelCount; ++n) {
    tabs_[n - 1] = new PbxTab(n, pagetab);
    pagetab->addTab(tabs_[n - 1], QString("PBX info %1").arg(n));
    connect(tabs_[n - 1]->saveButton, &QPushButton::clicked, this, &SettingsForm::Button2Click);
    connect(tabs_[n - 1]->comPortButton, &QPushButton::clicked, this, &SettingsForm::Button4Click);
    connect(tabs_[n - 1], &PbxTab::vendorPicked, this, &SettingsForm::CmVendorsChange);
  }
  pagetab->setCurrentIndex(0);

  // 3: connection test.
  auto* status = new QGroupBox("Com Port Status", this);
  auto* leds = new QGridLayout;
  leds->setHorizontalSpacing(14);
  leds->setVerticalSpacing(2);
  const char* captions[] = {"CON", "CTS", "DSR", "Rx", "Tx"};
  for (int i = 0; i < 5; ++i) {
    comLeds[i] = new StatusLed(status);
    comLeds[i]->setObjectName(QString("ComLed%1").arg(i + 1));
    leds->addWidget(comLeds[i], 0, i, Qt::AlignHCenter);
    leds->addWidget(new QLabel(captions[i], status), 1, i, Qt::AlignHCenter);
  }
  leds->setColumnStretch(5, 1);  // the lights stay together on the left
  Button5 = new QPushButton("Open", status);
  Button5->setObjectName("Button5");
  Button5->setMinimumWidth(90);
  Label11 = new QLabel("Last Data Recevied :", status);
  Label11->setObjectName("Label11");
  auto* portStatus = new QLabel("Port Status :", status);
  // A fixed column: the arrival label grows with its date and time.
  auto* leftPanel = new QWidget(status);
  leftPanel->setFixedWidth(290);
  auto* left = new QVBoxLayout(leftPanel);
  left->setContentsMargins(0, 0, 0, 0);
  left->addWidget(portStatus);
  left->addLayout(leds);
  left->addSpacing(6);
  left->addWidget(Button5, 0, Qt::AlignLeft);
  left->addStretch();
  left->addWidget(Label11);
  Memo1 = new QPlainTextEdit(status);
  Memo1->setObjectName("Memo1");
  Memo1->setReadOnly(true);
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  Memo1->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  Memo1->setStyleSheet("QPlainTextEdit { background: black; color: white; font-family: monospace; }");
  Memo1->setPlainText("Waiting...");
  auto* right = new QVBoxLayout;
  right->addWidget(new QLabel("Terminal ", status));
  right->addWidget(Memo1, 1);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->addWidget(leftPanel);
  statusLayout->addSpacing(12);
  statusLayout->addLayout(right, 1);

  // 4: application settings.
  auto* app = new QGroupBox("Application Settings", this);
  CheckBox3 = new QCheckBox("Write Detail Log File for Debug", app);
  CheckBox3->setObjectName("CheckBox3");
  Button3 = new QPushButton("Save", app);
  Button3->setObjectName("Button3");
  Button6 = new QPushButton("About", app);
  Button6->setObjectName("Button6");
  Button7 = new QPushButton("Help", app);
  Button7->setObjectName("Button7");
  auto* appLayout = new QHBoxLayout(app);
  appLayout->setContentsMargins(10, 2, 10, 6);
  appLayout->addWidget(CheckBox3);
  appLayout->addWidget(Button3);
  appLayout->addStretch();
  appLayout->addWidget(Button6);
  appLayout->addWidget(Button7);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  layout->setSpacing(6);
  layout->addWidget(account);
  layout->addWidget(pagetab);
  layout->addWidget(status, 1);
  layout->addWidget(app);

  connect(Button3, &QPushButton::clicked, this, &SettingsForm::Button3Click);
  connect(Button5, &QPushButton::clicked, this, &SettingsForm::Button5Click);
  connect(Button6, &QPushButton::clicked, this, &SettingsForm::Button6Click);
  connect(Button7, &QPushButton::clicked, this, &SettingsForm::Button7Click);
}

SettingsForm::~SettingsForm() = default;

void SettingsForm::Attach(PortOwner* form1, SplashWindow* form2, AboutBox* about) {
  form1_ = form1;
  form2_ = form2;
  about_ = about;
  delete connectionTest_;
  connectionTest_ = new ConnectionTest(form1, Memo1, Label11, comLeds, this);
}

void SettingsForm::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (shown_) return;
  shown_ = true;
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - QPoint(width() / 2, height() / 2));
  QTimer::singleShot(0, this, &SettingsForm::FormShow);
}

// ---- load ----

void SettingsForm::SetLoading(bool loading) {
  loading_ = loading;
  // Nothing may be saved from half-loaded fields.
  for (QWidget* w : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(pagetab),
                     static_cast<QWidget*>(Button3), static_cast<QWidget*>(Button5),
                     static_cast<QWidget*>(CheckBox3)})
    w->setEnabled(!loading);
}

void SettingsForm::FormShow() {
  SetLoading(true);
  if (form2_) form2_->ShowNow();
  try {
    std::string key = ReadSetting("AccID");
    if (!key.empty()) Edit1->setText(Q(key));
  } catch (const std::exception& e) {
    FailLoad(e.what());
    return;
  }
  FillVendors([this] { LoadStoredVendors(1); }, [this](const std::string& m) { FailLoad(m); });
}

void SettingsForm::LoadStoredVendors(int fromChannel) {
  for (int n = fromChannel; n <= kChannelCount; ++n) {
    std::string vendor;
    try {
      vendor = ReadSetting(ChannelSetting("PBXVendor", n));
    } catch (const std::exception& e) {
      FailLoad(e.what());
      return;
    }
    if (vendor.empty()) continue;
    PbxTab* t = tab(n);
    t->ReselectVendor(vendor);
    if (!t->SelectedVendorId()) {
      t->ClearModels();
      FailLoad("The PBX vendor \"" + vendor + "\" stored for channel " + std::to_string(n) +
               " (setting PBXVendor" + std::to_string(n) +
               ") is not in the catalogue's vendor list. Pick the vendor and model on tab \"PBX info " +
               std::to_string(n) + "\" and press Save.");
      return;
    }
    FillModels(n, [this, n] { LoadStoredVendors(n + 1); }, [this](const std::string& m) { FailLoad(m); });
    return;
  }
  LoadRest();
}

void SettingsForm::LoadRest() {
  try {
    for (int n = 1; n <= kChannelCount; ++n) {
      std::string model = ReadSetting(ChannelSetting("PBXType", n));
      if (!model.empty()) tab(n)->ReselectModel(model);
    }
    for (int n = 1; n <= kChannelCount; ++n) {
      std::string type = ReadSetting(ChannelSetting("ConType", n));
      if (!type.empty()) tab(n)->cmConType->setCurrentIndex(StrToInt(type));
    }
    const std::pair<const char*, QLineEdit* PbxTab::*> fields[] = {
        {"ConIP", &PbxTab::edtIP},
        {"ConPort", &PbxTab::edtPort},
        {"ConUser", &PbxTab::edtCon_User},
        {"ConPassword", &PbxTab::edtConPass}};
    for (const auto& [name, field] : fields)
      for (int n = 1; n <= kChannelCount; ++n) {
        std::string value = ReadSetting(ChannelSetting(name, n));
        if (!value.empty()) (tab(n)->*field)->setText(Q(value));
      }
    for (int n = 1; n <= kChannelCount; ++n)
      tab(n)->chkEnable->setChecked(ReadSetting(ChannelSetting("PBXEnable", n)) == "1");
    std::string debug = ReadSetting("DebugLog");
    if (!debug.empty()) CheckBox3->setChecked(StrToInt(debug) == 1);
  } catch (const std::exception& e) {
    FailLoad(e.what());
    return;
  }
  FinishLoad(true);
}

void SettingsForm::FailLoad(const std::string& message) {
  ShowError(this, Q(message));
  FinishLoad(false);
}

void SettingsForm::FinishLoad(bool completed) {
  if (form2_) form2_->hide();
  SetLoading(false);
  emit loadFinished(completed);
}

// ---- catalogue ----

void SettingsForm::FillVendors(Done done, Failed failed) {
  std::string target;
  try {
    target = ReadSettingOrDefault("ProbeTarget");
  } catch (const std::exception& e) {
    failed(e.what());
    return;
  }
  tasks_.Run(
      [target, url = catalogueUrl_] {
        return ProbeAndFetch(target, [&] { return CatalogueClient(url).Vendors(); });
      },
      [this, done, failed](FetchResult r) {
        if (!r.reachable) return done();  // lists stay as they are
        for (PbxTab* t : tabs_) t->ClearVendors();
        if (!r.error.empty()) return failed(r.error);
        for (PbxTab* t : tabs_) t->AppendVendors(r.list);
        done();
      });
}

void SettingsForm::FillModels(int channel, Done done, Failed failed) {
  PbxTab* t = tab(channel);
  // Emptied at once: a Save must never pair the new vendor with an old model.
  t->ClearModels();
  std::optional<std::string> vendor = t->SelectedVendorId();
  if (!vendor) {
    failed("No PBX vendor is selected on tab \"PBX info " + std::to_string(channel) +
           "\", so its models cannot be listed. Pick a vendor first.");
    return;
  }
  std::string target;
  try {
    target = ReadSettingOrDefault("ProbeTarget");
  } catch (const std::exception& e) {
    failed(e.what());
    return;
  }
  int request = ++modelRequest_[channel - 1];
  tasks_.Run(
      [target, url = catalogueUrl_, id = *vendor] {
        return ProbeAndFetch(target, [&] { return CatalogueClient(url).Models(id); });
      },
      [this, t, channel, request, done, failed](FetchResult r) {
        // A later pick on the same tab has overtaken this request.
        if (request != modelRequest_[channel - 1]) return;
        if (!r.reachable) return done();
        t->ClearModels();
        if (!r.error.empty()) return failed(r.error);
        t->AppendModels(r.list);
        done();
      });
}

void SettingsForm::CmVendorsChange(int channel) {
  FillModels(
      channel, [this, channel] { emit modelsFilled(channel); },
      [this](const std::string& m) { ShowError(this, Q(m)); });
}

// ---- buttons ----

void SettingsForm::Button2Click() {
  const int n = ActiveChannel();
  PbxTab* t = tab(n);
  std::optional<std::string> model = t->SelectedModelId();
  std::optional<std::string> vendor = t->SelectedVendorId();
  if (!vendor || !model) {
    ShowError(this, QString("Select the PBX vendor and the model on tab \"PBX info %1\" before saving. "
                            "Nothing was saved.")
                        .arg(n));
    return;
  }
  const QString key = TrimKey(Edit1->text());
  if (HasControlCharacter(key)) {
    ShowError(this, "The account key contains control characters (such as a tab or a line break). "
                    "Type the key again without them. Nothing was saved.");
    return;
  }
  ChannelValues v = t->Gather();
  v.pbxType = *model;
  v.pbxVendor = *vendor;
  try {
    WriteSetting(ChannelSetting("PBXType", n), v.pbxType);
    WriteSetting(ChannelSetting("PBXVendor", n), v.pbxVendor);
    WriteSetting(ChannelSetting("PBXID", n), v.pbxId);
    WriteSetting(ChannelSetting("PBXEnable", n), v.enable);
    WriteSetting(ChannelSetting("ConType", n), v.conType);
    WriteSetting(ChannelSetting("ConIP", n), v.ip);
    WriteSetting(ChannelSetting("ConPort", n), v.port);
    WriteSetting(ChannelSetting("ConUser", n), v.user);
    WriteSetting(ChannelSetting("ConPassword", n), v.password);
    Edit1->setText(key);
    WriteSetting(ChannelSetting("FirstSetting", n), "1");
    WriteSetting("FirstSetting", "1");
    WriteSetting("Login", "1");
    WriteSetting("PackageLevel", "4");
    WriteSetting("AccID", key.toStdString());
  } catch (const std::exception& e) {
    ShowError(this, Q(e.what()));
    return;
  }
  ShowMessage(this, "Saved..");
}

void SettingsForm::Button3Click() {
  try {
    WriteSetting("DebugLog", CheckBox3->isChecked() ? "1" : "0");
  } catch (const std::exception& e) {
    ShowError(this, Q(e.what()));
    return;
  }
  ShowMessage(this, "Saved..");
}

void SettingsForm::Button4Click() {
  if (!form1_) return;
  const int n = ActiveChannel();
  auto* dialog = new SerialSetupDialog(form1_->comPort1Settings(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  connect(dialog, &QDialog::finished, this, [this, dialog, n](int result) {
    if (result == QDialog::Accepted) form1_->ApplyComPort1Settings(dialog->Result());
    // Stored whichever button closed the dialog.
    try {
      SaveComPortIni(form1_->ComPortIni(n), form1_->comPort1Settings());
    } catch (const std::exception& e) {
      ShowError(this, QString("Failed to store settings\n\n%1").arg(Q(e.what())));
      return;
    }
    try {
      WriteSetting(ChannelSetting("FirstSetting", n), "1");
    } catch (const std::exception& e) {
      ShowError(this, Q(e.what()));
    }
  });
  dialog->show();
}

void SettingsForm::Button5Click() {
  if (connectionTest_) connectionTest_->Open(ActiveChannel());
}

void SettingsForm::Button6Click() {
  if (!about_) return;
  about_->setWindowModality(Qt::ApplicationModal);
  about_->show();
  about_->raise();
}

void SettingsForm::Button7Click() { OpenAddress(QString::fromLatin1(kHelpPage)); }

}  // namespace tarvex::settings
