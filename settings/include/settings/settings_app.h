// tarvexsettings: the desktop program in which an administrator edits the
// account key and the eight PBX channels that the collector service reads
// at its next start.
//
// SettingsWindows creates the program's four windows in their fixed order:
// the settings form (main window), the hidden owner of the serial-port
// object, the splash and the About box. RunSettingsApp is the whole program.
#pragma once

#include <memory>


namespace tarvex::settings {

class SettingsForm;
class PortOwner;
class SplashWindow;
class AboutBox;

class SettingsWindows {
 public:
  SettingsWindows();
  ~SettingsWindows();
  SettingsWindows(const SettingsWindows&) = delete;
  SettingsWindows& operator=(const SettingsWindows&) = delete;

  SettingsForm* frmSettings() const { return frmSettings_.get(); }
  PortOwner* portOwner() const { return portOwner_.get(); }
  SplashWindow* splash() const { return splash_.get(); }
  AboutBox* frmAbout() const { return frmAbout_.get(); }

 private:
  std::unique_ptr<SettingsForm> frmSettings_;
  std::unique_ptr<PortOwner> portOwner_;
  std::unique_ptr<SplashWindow> splash_;
  std::unique_ptr<AboutBox> frmAbout_;
};

// The program: one copy only (a second start ends at once with 0), a check
// that the settings store can be written, then the windows and the event
// loop. Returns the exit status.
int RunSettingsApp(int argc, char** argv);

}  // namespace tarvex::settings
