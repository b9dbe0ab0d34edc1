// tarvexsettings on Windows: the native view over the settings core. The
// windows are made in their fixed order (the form, the serial-port owner,
// the splash, the About box); closing the form ends the program.
#include <windows.h>
#include <commctrl.h>

#include "form_window.h"
#include "platform/win32_text.h"
#include "settings_core/connection_session.h"
#include "settings_core/form_logic.h"
#include "settings_core/serial_port_owner.h"
#include "settings_core/shell.h"
#include "shell_windows.h"

namespace {

using namespace tarvex::settings;
using namespace tarvex::settings::win32view;

// Every window of the program gets the dialog keys (Tab, Enter, Escape,
// the arrows) from its top-level window; the form's mnemonics reach into
// its pages.
int RunMessageLoop(FormWindow& form) {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
    if (msg.message == WM_SYSCHAR && root == form.hwnd() && form.Mnemonic(static_cast<wchar_t>(msg.wParam))) continue;
    if (root && IsDialogMessageW(root, &msg)) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return static_cast<int>(msg.wParam);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  const Startup start = CheckStartup();
  if (start.endSilently) return 0;  // another copy runs: nothing is shown
  if (!start.problem.empty()) {
    MessageBoxW(nullptr, tarvex::win32::Widen(start.problem).c_str(), tarvex::win32::Widen(kAppTitle).c_str(),
                MB_OK | MB_ICONERROR);
    return 1;
  }
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_TAB_CLASSES | ICC_BAR_CLASSES};
  InitCommonControlsEx(&controls);
  RegisterClasses(instance);

  FormWindow form(instance);
  SerialPortOwner port(form.Poster());
  SplashWindow splash(instance);
  AboutBox about(instance, form.hwnd());
  SetupDialog setup(instance, form.hwnd());
  ConnectionSession test(form, port);
  FormLogic logic(form, port, test);
  setup.Attach(&logic);
  form.Attach(&logic, &splash, &about, &setup);
  form.Show(showCommand);
  return RunMessageLoop(form);
}
