// frmSettings, the main window "TARVEX Collector Settings", drawn from the
// core's form description. Widgets and wiring only: the handlers are the
// core's FormLogic, which reaches the widgets through the FormView calls
// implemented here.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QWidget>
#include <array>
#include <map>
#include <memory>

#include "settings/catalogue_model.h"
#include "settings/pbx_tab.h"
#include "settings/shell_windows.h"
#include "settings_core/form_logic.h"
#include "settings_core/form_view.h"

namespace tarvex::settings {

class PortOwner;
class SplashWindow;
class AboutBox;
class ConnectionTest;

class SettingsForm : public QWidget, private FormView {
  Q_OBJECT
 public:
  SettingsForm();
  ~SettingsForm() override;

  // The other windows, created after this one (see SettingsWindows); the
  // form's logic starts here.
  void Attach(PortOwner* portOwner, SplashWindow* splash, AboutBox* about);

  PbxTab* tab(int channel) const { return tabs_.at(channel - 1); }
  ConnectionTest* connectionTest() const { return connectionTest_; }

  // Controls named as the rest of the system knows them.
  QLineEdit* accountKeyEdit;
  QTabWidget* pagetab;
  std::array<StatusLed*, 5> comLeds;  // CON, CTS, DSR, Rx, Tx
  QPushButton* openButton;            // "Open"
  QLabel* Label11;                    // "Last Data Recevied :"
  QPlainTextEdit* terminalView;       // the terminal
  QCheckBox* debugLogCheck;
  QPushButton* saveDebugLogButton;  // "Save" of the debug switch
  QPushButton* aboutButton;         // "About"
  QPushButton* helpButton;          // "Help"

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
  QWidget* Control(const ControlRef& ref) const;

  // FormView
  void Post(std::function<void()> work) override;
  std::string Text(const ControlRef& field) const override;
  void SetText(const ControlRef& field, const std::string& text) override;
  void SetPlaceholder(const ControlRef& field, const std::string& text) override;
  void SetTip(const ControlRef& control, const std::string& text) override;
  void SetCaption(const ControlRef& control, const std::string& text) override;
  int Index(const ControlRef& list) const override;
  void SetIndex(const ControlRef& list, int index) override;
  void SetCatalogue(const ControlRef& list, std::shared_ptr<const CatalogueList> entries) override;
  Check CheckState(const ControlRef& box) const override;
  void SetCheck(const ControlRef& box, Check state) override;
  void Enable(const ControlRef& control, bool enabled) override;
  int ActiveChannel() const override;
  void ShowMessage(MessageKind kind, const std::string& text) override;
  void ShowSplash(bool shown) override;
  void OpenSerialSetup(int channel, const SerialSettings& current) override;
  void ShowAbout() override;
  void OpenAddress(const std::string& address) override;
  void LoadFinished(bool completed) override { emit loadFinished(completed); }
  void ModelsFilled(int channel) override { emit modelsFilled(channel); }
  void SaveFinished(bool stored) override { emit saveFinished(stored); }

  void Wire(const ControlRef& ref, QWidget* w);

  CatalogueModel* vendors_;
  std::map<ControlId, QWidget*> common_;
  std::array<PbxTab*, 8> tabs_{};
  SplashWindow* splash_ = nullptr;
  AboutBox* about_ = nullptr;
  ConnectionTest* connectionTest_ = nullptr;
  std::unique_ptr<FormLogic> logic_;
  bool shown_ = false;
};

}  // namespace tarvex::settings
