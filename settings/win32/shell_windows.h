// The windows around the settings form on Windows: the splash (Form2), the
// About box (frmAbout) and the serial "Setup" dialog, made from their
// descriptions in the core (shell.h, serial_setup.h). The About box and
// Setup are modal to the form: it is disabled while they are up, and the
// message loop gives them the dialog keys (Tab, Enter, Escape, mnemonics).
#pragma once

#include <windows.h>

#include <array>
#include <memory>
#include <string>

#include "config/comport_ini.h"
#include "ui.h"

namespace tarvex::settings {
class FormLogic;
}

namespace tarvex::settings::win32view {

// Hands an address to the shell's "open" verb: the default browser.
// Failures are ignored.
void OpenInBrowser(const std::string& address);

class SplashWindow {
 public:
  explicit SplashWindow(HINSTANCE instance);
  ~SplashWindow();
  SplashWindow(const SplashWindow&) = delete;
  SplashWindow& operator=(const SplashWindow&) = delete;
  // Shown and painted at once, or hidden.
  void Show(bool shown);

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  HWND window_ = nullptr;
  HBRUSH background_;
  std::unique_ptr<Fonts> fonts_;
};

class AboutBox {
 public:
  AboutBox(HINSTANCE instance, HWND owner);
  ~AboutBox();
  AboutBox(const AboutBox&) = delete;
  AboutBox& operator=(const AboutBox&) = delete;
  // Shown modal to the owner; sets the version label.
  void Show();

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Build();
  void Close();
  HINSTANCE instance_;
  HWND owner_;
  UINT dpi_ = 96;
  HWND window_ = nullptr;
  HWND link_ = nullptr;
  HWND version_ = nullptr;
  std::unique_ptr<Fonts> fonts_;
};

class SetupDialog {
 public:
  SetupDialog(HINSTANCE instance, HWND owner);
  ~SetupDialog();
  SetupDialog(const SetupDialog&) = delete;
  SetupDialog& operator=(const SetupDialog&) = delete;
  void Attach(FormLogic* logic) { logic_ = logic; }
  // Shows the six lists with `current`; "OK", "Cancel" or closing reports
  // to FormLogic::SerialSetupClosed.
  void Open(int channel, const SerialSettings& current);

 private:
  static LRESULT CALLBACK Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Close(bool ok);
  HINSTANCE instance_;
  HWND owner_;
  HWND window_ = nullptr;
  std::array<HWND, 6> lists_{};
  int channel_ = 0;
  SerialSettings current_;
  FormLogic* logic_ = nullptr;
  std::unique_ptr<Fonts> fonts_;
};

}  // namespace tarvex::settings::win32view
