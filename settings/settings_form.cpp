#include "settings/settings_form.h"

#include <QFontDatabase>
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
#include "platform/file_helpers.h"
#include "platform/probe.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"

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
    : QWidget(nullptr, Qt::Window | kFixedSizeFrame | Qt::WindowMinimizeButtonHint),
      vendors_(new CatalogueModel(this)),
      tasks_(this) {
  setObjectName("frmSettings");
  setWindowTitle("TARVEX Collector Settings");
  setFixedSize(757, 575);  // single border, not resizable
  catalogueUrl_ = CatalogueClient(StoredCatalogueUrl()).baseUrl();  // FormCreate

  // 1: account.
  auto* account = new QGroupBox("Account Information", this);
  accountKeyEdit = new QLineEdit(account);
  accountKeyEdit->setObjectName("accountKeyEdit");
  auto* accountLayout = new QHBoxLayout(account);
  accountLayout->setContentsMargins(10, 2, 10, 6);
  accountLayout->addWidget(StepMarker("1", account));
  accountLayout->addSpacing(6);
  accountLayout->addWidget(new QLabel("Account Key", account));
  accountLayout->addWidget(accountKeyEdit, 1);

  // 2: the eight channels.
  pagetab = new QTabWidget(this);
  pagetab->setObjectName("pagetab");
  for (int n = 1; n <= kChannelCount; ++n) {
    tabs_[n - 1] = new PbxTab(n, vendors_, pagetab);
    pagetab->addTab(tabs_[n - 1], QString("PBX info %1").arg(n));
    connect(tabs_[n - 1]->saveButton, &QPushButton::clicked, this, &SettingsForm::SaveChannelClick);
    connect(tabs_[n - 1]->comPortButton, &QPushButton::clicked, this, &SettingsForm::SerialSetupClick);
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
  openButton = new QPushButton("Open", status);
  openButton->setObjectName("openButton");
  openButton->setMinimumWidth(90);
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
  left->addWidget(openButton, 0, Qt::AlignLeft);
  left->addStretch();
  left->addWidget(Label11);
  terminalView = new QPlainTextEdit(status);
  terminalView->setObjectName("terminalView");
  terminalView->setReadOnly(true);
  terminalView->setLineWrapMode(QPlainTextEdit::NoWrap);
  terminalView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  terminalView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // White on black in the text area only: the corner between the scroll
  // bars keeps the window's colour.
  QPalette colours = terminalView->palette();
  colours.setColor(QPalette::Base, Qt::black);
  colours.setColor(QPalette::Text, Qt::white);
  terminalView->setPalette(colours);
  QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  terminalView->setFont(mono);
  terminalView->setPlainText("Waiting...");
  auto* right = new QVBoxLayout;
  right->addWidget(new QLabel("Terminal ", status));
  right->addWidget(terminalView, 1);
  auto* statusLayout = new QHBoxLayout(status);
  statusLayout->addWidget(leftPanel);
  statusLayout->addSpacing(12);
  statusLayout->addLayout(right, 1);

  // 4: application settings.
  auto* app = new QGroupBox("Application Settings", this);
  debugLogCheck = new QCheckBox("Write Detail Log File for Debug", app);
  debugLogCheck->setObjectName("debugLogCheck");
  saveDebugLogButton = new QPushButton("Save", app);
  saveDebugLogButton->setObjectName("saveDebugLogButton");
  aboutButton = new QPushButton("About", app);
  aboutButton->setObjectName("aboutButton");
  helpButton = new QPushButton("Help", app);
  helpButton->setObjectName("helpButton");
  auto* appLayout = new QHBoxLayout(app);
  appLayout->setContentsMargins(10, 2, 10, 6);
  appLayout->addWidget(debugLogCheck);
  appLayout->addWidget(saveDebugLogButton);
  appLayout->addStretch();
  appLayout->addWidget(aboutButton);
  appLayout->addWidget(helpButton);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 6, 8, 8);
  layout->setSpacing(6);
  layout->addWidget(account);
  layout->addWidget(pagetab);
  layout->addWidget(status, 1);
  layout->addWidget(app);

  connect(saveDebugLogButton, &QPushButton::clicked, this, &SettingsForm::SaveDebugLogClick);
  connect(openButton, &QPushButton::clicked, this, &SettingsForm::OpenLinkClick);
  connect(aboutButton, &QPushButton::clicked, this, &SettingsForm::AboutClick);
  connect(helpButton, &QPushButton::clicked, this, &SettingsForm::HelpClick);
}

SettingsForm::~SettingsForm() = default;

void SettingsForm::Attach(PortOwner* portOwner, SplashWindow* splash, AboutBox* about) {
  portOwner_ = portOwner;
  splash_ = splash;
  about_ = about;
  delete connectionTest_;
  connectionTest_ = new ConnectionTest(portOwner, terminalView, Label11, comLeds, this);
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
  for (QWidget* w : {static_cast<QWidget*>(accountKeyEdit), static_cast<QWidget*>(pagetab),
                     static_cast<QWidget*>(saveDebugLogButton), static_cast<QWidget*>(openButton),
                     static_cast<QWidget*>(debugLogCheck)})
    w->setEnabled(!loading);
}

void SettingsForm::FormShow() {
  SetLoading(true);
  loadErrors_.clear();
  if (splash_) splash_->ShowNow();
  // Everything that needs no catalogue comes first: a catalogue that fails
  // leaves only vendor and model unloaded, and Save needs both picked.
  LoadStoredValues();
  FillVendors([this] { LoadStoredVendors(1); }, [this](const std::string& m) { FailLoad(m); });
}

void SettingsForm::LoadStoredValues() {
  try {
    accId_.Load(accountKeyEdit, ReadSetting("AccID"));
  } catch (const std::exception& e) {
    accId_.MarkNotLoaded(accountKeyEdit);
    loadErrors_.push_back(NotLoadedMessage("AccID", e.what(), "the account key"));
  }
  for (PbxTab* t : tabs_)
    for (std::string& error : t->LoadStored()) loadErrors_.push_back(std::move(error));
  try {
    std::string debug = ReadSetting("DebugLog");
    if (!debug.empty()) debugLogCheck->setChecked(ParseFlag(debug));
  } catch (const std::exception& e) {
    ShowNotLoaded(debugLogCheck);
    loadErrors_.push_back(NotLoadedMessage("DebugLog", e.what(), "the debug check box"));
  }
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
      t->models()->Clear();
      FailLoad("The PBX vendor \"" + vendor + "\" stored for channel " + std::to_string(n) +
               " (setting PBXVendor" + std::to_string(n) +
               ") is not in the catalogue's vendor list. Pick the vendor and model on tab \"PBX info " +
               std::to_string(n) + "\" and press Save.");
      return;
    }
    FillModels(
        n,
        [this, n] {
          try {
            std::string model = ReadSetting(ChannelSetting("PBXType", n));
            if (!model.empty()) tab(n)->ReselectModel(model);
          } catch (const std::exception& e) {
            FailLoad(e.what());
            return;
          }
          LoadStoredVendors(n + 1);
        },
        [this](const std::string& m) { FailLoad(m); });
    return;
  }
  FinishLoad();
}

void SettingsForm::FailLoad(const std::string& message) {
  loadErrors_.push_back(message);
  FinishLoad();
}

void SettingsForm::FinishLoad() {
  if (splash_) splash_->hide();
  SetLoading(false);
  QStringList errors;
  for (const std::string& e : loadErrors_) errors << Q(e);
  if (!errors.isEmpty()) ShowError(this, errors.join("\n\n"));
  emit loadFinished(errors.isEmpty());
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
        // One step for all eight tabs, whatever the length of the list.
        vendors_->Reset(std::move(r.list));
        if (!r.error.empty()) return failed(r.error);
        done();
      });
}

void SettingsForm::FillModels(int channel, Done done, Failed failed) {
  PbxTab* t = tab(channel);
  // Emptied at once: a Save must never pair the new vendor with an old model.
  t->models()->Clear();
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
        t->models()->Reset(std::move(r.list));
        if (!r.error.empty()) return failed(r.error);
        done();
      });
}

void SettingsForm::CmVendorsChange(int channel) {
  FillModels(
      channel, [this, channel] { emit modelsFilled(channel); },
      [this](const std::string& m) { ShowError(this, Q(m)); });
}

// ---- buttons ----

void SettingsForm::SaveChannelClick() {
  if (saving_) return;
  const int n = ActiveChannel();
  PbxTab* t = tab(n);
  std::optional<std::string> model = t->SelectedModelId();
  std::optional<std::string> vendor = t->SelectedVendorId();
  if (!vendor || !model) {
    ShowError(this, QString("Select the PBX vendor and the model on tab \"PBX info %1\" before saving. "
                            "Nothing was saved.")
                        .arg(n));
    emit saveFinished(false);
    return;
  }
  const QString key = TrimKey(accountKeyEdit->text());
  if (HasControlCharacter(key)) {
    ShowError(this, "The account key contains control characters (such as a tab or a line break). "
                    "Type the key again without them. Nothing was saved.");
    emit saveFinished(false);
    return;
  }
  if (const std::string problem = t->ConnectionProblem(); !problem.empty()) {
    ShowError(this, Q(problem + " Nothing was saved."));
    emit saveFinished(false);
    return;
  }
  const ChannelValues v = t->Gather();
  SettingValues values = {{ChannelSetting("PBXType", n), *model},
                          {ChannelSetting("PBXVendor", n), *vendor},
                          {ChannelSetting("PBXID", n), v.pbxId}};
  // A value whose stored form could not be loaded stays as it is stored.
  const std::pair<const char*, const std::optional<std::string>&> fields[] = {
      {"PBXEnable", v.enable}, {"ConType", v.conType}, {"ConIP", v.ip},
      {"ConPort", v.port},     {"ConUser", v.user},    {"ConPassword", v.password}};
  for (const auto& [name, value] : fields)
    if (value) values.emplace_back(ChannelSetting(name, n), *value);
  if (accountKeyEdit->text() != key) accountKeyEdit->setText(key);
  values.emplace_back(ChannelSetting("FirstSetting", n), "1");
  values.emplace_back("FirstSetting", "1");
  values.emplace_back("Login", "1");
  values.emplace_back("PackageLevel", "4");
  if (std::optional<std::string> accId = accId_.Bytes(key)) values.emplace_back("AccID", *accId);
  Save(std::move(values));
}

void SettingsForm::SaveDebugLogClick() {
  if (saving_) return;
  if (debugLogCheck->checkState() == Qt::PartiallyChecked) {
    ShowError(this, "The stored DebugLog value could not be loaded. Tick or clear \"Write Detail Log File for "
                    "Debug\" first. Nothing was saved.");
    emit saveFinished(false);
    return;
  }
  Save({{"DebugLog", debugLogCheck->isChecked() ? "1" : "0"}});
}

// One replacement of the store, off the window's thread; the Save buttons
// wait for it so that two saves cannot overtake each other.
void SettingsForm::Save(SettingValues values) {
  SetSaving(true);
  tasks_.Run(
      [values = std::move(values)] {
        try {
          WriteSettings(values);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      },
      [this](const std::string& error) {
        SetSaving(false);
        if (!error.empty()) ShowError(this, Q(error));
        else ShowMessage(this, "Saved..");
        emit saveFinished(error.empty());
      });
}

void SettingsForm::SetSaving(bool saving) {
  saving_ = saving;
  for (PbxTab* t : tabs_) t->saveButton->setEnabled(!saving);
  saveDebugLogButton->setEnabled(!saving);
}

void SettingsForm::SerialSetupClick() {
  if (!portOwner_) return;
  const int n = ActiveChannel();
  auto* dialog = new SerialSetupDialog(portOwner_->comPort1Settings(), this);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::ApplicationModal);
  connect(dialog, &QDialog::finished, this, [this, dialog, n](int result) {
    if (result == QDialog::Accepted) portOwner_->ApplySerialSettings(dialog->Result());
    // Stored whichever button closed the dialog.
    try {
      SaveComPortIni(portOwner_->ComPortIni(n), portOwner_->comPort1Settings());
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

void SettingsForm::OpenLinkClick() {
  if (connectionTest_) connectionTest_->Open(ActiveChannel());
}

void SettingsForm::AboutClick() {
  if (!about_) return;
  about_->setWindowModality(Qt::ApplicationModal);
  about_->show();
  about_->raise();
}

void SettingsForm::HelpClick() { OpenAddress(QString::fromLatin1(kHelpPage)); }

}  // namespace tarvex::settings
