// frmSettings on Windows: the main window made of standard controls from
// the form's description (form.h), one page per channel in a tab control.
// It only draws and forwards: every event goes to FormLogic or the
// ConnectionSession, which reach the controls back through FormView and
// ConnectionView.
#pragma once

#include <windows.h>

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "settings_core/connection_session.h"
#include "settings_core/form_logic.h"
#include "settings_core/form_view.h"
#include "settings_core/ui_thread.h"
#include "ui.h"

namespace tarvex::settings::win32view {

class SplashWindow;
class AboutBox;
class SetupDialog;

class FormWindow final : public FormView, public ConnectionView {
 public:
  explicit FormWindow(HINSTANCE instance);
  ~FormWindow() override;
  FormWindow(const FormWindow&) = delete;
  FormWindow& operator=(const FormWindow&) = delete;

  HWND hwnd() const { return window_; }
  // Post as a function for the core objects made before the logic.
  PostFunction Poster();
  void Attach(FormLogic* logic, SplashWindow* splash, AboutBox* about, SetupDialog* setup);
  // Shows the window centred; the load starts once the message loop runs.
  void Show(int showCommand);
  // Alt and a letter: the described control with that mnemonic on the
  // common area or the active page acts (a label focuses its field, a
  // button or check box is clicked). False when none has it.
  bool Mnemonic(wchar_t letter);

  // FormView and ConnectionView.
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
  void LoadFinished(bool completed) override;
  void SetLed(Led led, bool lit) override;
  void SetTerminal(const std::string& text) override;
  void AppendTerminal(const std::string& text) override;
  void ShowArrival(std::chrono::system_clock::time_point when) override;

 private:
  struct Control {
    ControlRef ref;
    const ControlSpec* spec;
    HWND hwnd;
  };
  // Work posted from any thread; dropped once the window is gone.
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> work;
    HWND window = nullptr;
  };

  static LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static LRESULT CALLBACK PageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  LRESULT Handle(UINT message, WPARAM wParam, LPARAM lParam);
  void Build();
  void Add(const ControlSpec& spec, int channel, HWND parent);
  void Layout();
  void ShowPage(int channel);
  void Command(HWND control, WORD code);
  void RunPosted();
  LRESULT Colour(HDC dc, HWND control);
  const Control& Find(const ControlRef& ref) const;
  HWND Hwnd(const ControlRef& ref) const { return Find(ref).hwnd; }
  void Changed(const ControlRef& ref);

  HINSTANCE instance_;
  HWND window_ = nullptr;
  HWND tabs_ = nullptr;
  HWND tooltip_ = nullptr;
  HWND focus_ = nullptr;  // the control that had the focus when the window was left
  std::array<HWND, 8> pages_{};
  UINT dpi_ = 96;
  std::unique_ptr<Fonts> fonts_;
  std::vector<Control> controls_;
  std::map<std::pair<int, int>, size_t> byRef_;  // (id, channel)
  std::map<HWND, size_t> byHwnd_;
  std::shared_ptr<Queue> queue_;
  HBRUSH black_;
  bool settingByProgram_ = false;  // a Set call, which reports Changed itself
  FormLogic* logic_ = nullptr;
  SplashWindow* splash_ = nullptr;
  AboutBox* about_ = nullptr;
  SetupDialog* setup_ = nullptr;
};

}  // namespace tarvex::settings::win32view
