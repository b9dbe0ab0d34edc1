// What the form's logic asks of a view, and nothing more: get and set a
// control's value, enable it, put a catalogue list in place, show a
// message, and run work on the view's own thread. The Qt view and the
// Win32 view each implement it over the widgets they made from form.h.
//
// Threads: FormLogic calls every member except Post on the view's
// user-interface thread only. Post may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "config/comport_ini.h"
#include "settings_core/catalogue_client.h"
#include "settings_core/form.h"

namespace tarvex::settings {

enum class Check {
  Unchecked,
  Checked,
  // Grey: the stored value could not be loaded. The user's next click sets
  // the box checked or unchecked, and it takes two states again.
  Grey,
};

enum class MessageKind { Information, Error };

class FormView {
 public:
  virtual ~FormView() = default;

  // Runs `work` on the user-interface thread, later, in the order posted.
  // Called from any thread; work posted after the view is gone must be
  // dropped, not run.
  virtual void Post(std::function<void()> work) = 0;

  // Text fields (Edit, Password), as UTF-8.
  virtual std::string Text(const ControlRef& field) const = 0;
  virtual void SetText(const ControlRef& field, const std::string& text) = 0;
  // The grey text an empty field shows, and the tip its pointer shows;
  // empty text removes them.
  virtual void SetPlaceholder(const ControlRef& field, const std::string& text) = 0;
  virtual void SetTip(const ControlRef& control, const std::string& text) = 0;
  // The caption of a label, group or button.
  virtual void SetCaption(const ControlRef& control, const std::string& text) = 0;

  // Drop-down lists: the selected index, -1 for none. SetIndex is a
  // selection by program: it must never report Picked.
  virtual int Index(const ControlRef& list) const = 0;
  virtual void SetIndex(const ControlRef& list, int index) = 0;
  // Puts a catalogue list into a visible list (cmVendors or cmModels; the
  // names) and its hidden twin (the identifiers) in one step, with nothing
  // selected. For cmVendors the channel is 0: all eight pages show the one
  // list, which the view may share between them.
  virtual void SetCatalogue(const ControlRef& list, std::shared_ptr<const CatalogueList> entries) = 0;

  virtual Check CheckState(const ControlRef& box) const = 0;
  virtual void SetCheck(const ControlRef& box, Check state) = 0;

  virtual void Enable(const ControlRef& control, bool enabled) = 0;

  // The channel of the active page, 1..8.
  virtual int ActiveChannel() const = 0;

  // An application-modal message box titled kAppTitle with an "OK" button.
  // It must not block: the caller's handler ends and the window keeps
  // repainting while the box is up.
  virtual void ShowMessage(MessageKind kind, const std::string& text) = 0;

  // The splash window (shell.h): shown and painted at once, or hidden.
  virtual void ShowSplash(bool shown) = 0;

  // The "Setup" dialog for the serial-port object's settings, showing
  // `current` (serial_setup.h describes its lists). When it closes the view
  // calls FormLogic::SerialSetupClosed with the channel and, for "OK", the
  // chosen settings.
  virtual void OpenSerialSetup(int channel, const SerialSettings& current) = 0;

  // The About box (shell.h), modal.
  virtual void ShowAbout() = 0;
  // Hands an address to the desktop's browser; failures are ignored.
  virtual void OpenAddress(const std::string& address) = 0;

  // Notices for tests and tools; nothing needs to happen on them.
  virtual void LoadFinished(bool /*completed*/) {}
  virtual void ModelsFilled(int /*channel*/) {}
  virtual void SaveFinished(bool /*stored*/) {}
};

}  // namespace tarvex::settings
