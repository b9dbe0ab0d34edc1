// The handlers of the main window, written once for both views: the load
// of the stored settings, the catalogue lists, the Save rules and their
// messages, the serial settings of a channel, About and Help. They reach
// the widgets only through FormView; the view forwards its events here.
//
// Every member runs on the view's user-interface thread. Catalogue requests
// and store writes run on threads of their own and come back through
// FormView::Post, so the window never waits for them.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/comport_ini.h"
#include "settings_core/catalogue_client.h"
#include "settings_core/form_view.h"
#include "config/settings_store.h"
#include "settings_core/stored_text.h"
#include "settings_core/ui_thread.h"

namespace tarvex::settings {

class ConnectionSession;
class SerialPortOwner;

class FormLogic {
 public:
  // Reads the catalogue's base address (CatalogueURL) once, as the form's
  // creation does. `port` is the one serial-port object; `test` runs the
  // "Open" button. Both must outlive this object.
  FormLogic(FormView& view, SerialPortOwner& port, ConnectionSession& test);
  ~FormLogic();
  FormLogic(const FormLogic&) = delete;
  FormLogic& operator=(const FormLogic&) = delete;

  // ---- events the view forwards ----

  // The window was shown for the first time: the load (splash, stored
  // values, catalogue lists, reselection).
  void Shown();
  // A button was pressed: the channel's SaveButton or ComPortButton, or
  // SaveDebugLogButton, OpenButton, AboutButton, HelpButton.
  void Clicked(const ControlRef& button);
  // The user picked an entry of a drop-down list (not a selection made by
  // program): cmVendors<n> fills the channel's models.
  void Picked(const ControlRef& list);
  // The user changed a control's value: text fields (every edit), check
  // boxes, cmConType (the captions follow the connection type). A view may
  // also report the changes its Set calls make; the logic needs neither.
  void Changed(const ControlRef& control);
  // The "Setup" dialog of `channel` closed; `chosen` holds the settings of
  // "OK", nothing for "Cancel". The object's settings are stored in the
  // channel's comport<n>.ini either way.
  void SerialSetupClosed(int channel, const std::optional<SerialSettings>& chosen);

 private:
  using Done = std::function<void()>;
  using Failed = std::function<void(const std::string&)>;

  void LoadStoredValues();
  void LoadChannelValues(int channel);
  void LoadStoredVendors(int fromChannel);
  void FailLoad(const std::string& message);
  void FinishLoad();
  void SetLoading(bool loading);
  void FillVendors(Done done, Failed failed);
  void FillModels(int channel, Done done, Failed failed);
  void VendorPicked(int channel);
  void ShowConnectionType(int channel);
  void SaveChannel();
  void SaveDebugLog();
  void Save(SettingValues values);
  void SetSaving(bool saving);
  // Identifier at the selected index of the visible list, if any.
  std::optional<std::string> SelectedVendorId(int channel) const;
  std::optional<std::string> SelectedModelId(int channel) const;
  void Refuse(const std::string& message);
  void Report(const std::vector<std::string>& refused);
  std::string ConnectionProblem(int channel) const;

  FormView& view_;
  SerialPortOwner& port_;
  ConnectionSession& test_;
  std::string catalogueUrl_;
  bool shown_ = false;
  bool loading_ = false;  // nothing half-loaded may be saved; refusals go into the load's message
  bool saving_ = false;   // a store write is under way: the Save buttons wait
  std::vector<std::string> loadErrors_;
  StoredText accId_;                             // Edit1 as loaded
  std::array<std::array<StoredText, 4>, 8> fields_;  // edtIP, edtPort, edtCon_User, edtConPass per channel
  std::shared_ptr<const CatalogueList> vendors_;
  std::array<std::shared_ptr<const CatalogueList>, 8> models_;
  std::array<int, 8> modelRequest_{};  // the latest model request per channel
  UiThread ui_;
};

}  // namespace tarvex::settings
