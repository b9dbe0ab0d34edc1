// frmSettings, the main window "TARVEX Collector Settings": the account
// key, the eight channel tabs, the connection-test status group and the
// application settings. Catalogue requests run in the background; the form
// stays responsive and reports failures in message boxes.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "settings/background.h"
#include "settings_core/catalogue_client.h"
#include "settings/catalogue_model.h"
#include "settings/pbx_tab.h"
#include "settings/shell_windows.h"
#include "settings/stored_text.h"
#include "config/settings_store.h"

namespace tarvex::settings {

class PortOwner;
class SplashWindow;
class AboutBox;
class ConnectionTest;

class SettingsForm : public QWidget {
  Q_OBJECT
 public:
  // Creating the form fixes the catalogue base address (CatalogueURL).
  SettingsForm();
  ~SettingsForm() override;

  // The other windows, created after this one (see SettingsWindows).
  void Attach(PortOwner* portOwner, SplashWindow* splash, AboutBox* about);

  PbxTab* tab(int channel) const { return tabs_.at(channel - 1); }
  // The vendor list that all eight tabs show.
  CatalogueModel* vendors() const { return vendors_; }
  const std::string& catalogueUrl() const { return catalogueUrl_; }
  bool isLoading() const { return loading_; }
  ConnectionTest* connectionTest() const { return connectionTest_; }

  // Controls named as the rest of the system knows them.
  QLineEdit* accountKeyEdit;
  QTabWidget* pagetab;
  std::array<StatusLed*, 5> comLeds;  // CON, CTS, DSR, Rx, Tx
  QPushButton* openButton;               // "Open"
  QLabel* Label11;                    // "Last Data Recevied :"
  QPlainTextEdit* terminalView;              // the terminal
  QCheckBox* debugLogCheck;
  QPushButton* saveDebugLogButton;  // "Save" of the debug switch
  QPushButton* aboutButton;  // "About"
  QPushButton* helpButton;  // "Help"

 public slots:
  void FormShow();     // the load, run once when the window is first shown
  void SaveChannelClick(); // save the active tab's channel and the account key
  void SaveDebugLogClick(); // save the debug-log switch
  void SerialSetupClick(); // serial settings of the active tab
  void OpenLinkClick(); // "Open": the connection test of the active tab
  void AboutClick(); // About
  void HelpClick(); // Help

 signals:
  // The load has ended, completely (true) or stopped by an error (false).
  void loadFinished(bool completed);
  // A channel's model list has been filled after the user picked a vendor.
  void modelsFilled(int channel);
  // A Save has ended: stored (true) or refused with a message (false).
  void saveFinished(bool stored);

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  using Done = std::function<void()>;
  using Failed = std::function<void(const std::string&)>;

  int ActiveChannel() const { return pagetab->currentIndex() + 1; }
  void FillVendors(Done done, Failed failed);
  void FillModels(int channel, Done done, Failed failed);
  void LoadStoredValues();
  void LoadStoredVendors(int fromChannel);
  void FailLoad(const std::string& message);
  void FinishLoad();
  void SetLoading(bool loading);
  void Save(SettingValues values);
  void SetSaving(bool saving);
  void CmVendorsChange(int channel);

  CatalogueModel* vendors_;
  std::array<PbxTab*, 8> tabs_{};
  StoredText accId_;  // accountKeyEdit as loaded
  std::vector<std::string> loadErrors_;
  bool saving_ = false;
  PortOwner* portOwner_ = nullptr;
  SplashWindow* splash_ = nullptr;
  AboutBox* about_ = nullptr;
  ConnectionTest* connectionTest_ = nullptr;
  std::string catalogueUrl_;
  bool shown_ = false;
  bool loading_ = false;
  std::array<int, 8> modelRequest_{};  // latest model request per channel
  BackgroundTasks tasks_;
};

}  // namespace tarvex::settings
