// What every window of the Win32 view shares: text at the controls (UTF-8
// inside, UTF-16 at the system), DPI scaling of the 96-DPI layout, the
// fonts, and controls made from the form's description.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "settings_core/form.h"

namespace tarvex::settings::win32view {

// The text of any window, and setting it, through the wide calls.
std::string WindowText(HWND window);
void SetTextOf(HWND window, std::string_view text);

// A caption with its mnemonic: "&" before the first occurrence of the
// letter (any case); literal "&" doubled. Without a mnemonic, as it is.
std::wstring CaptionWithMnemonic(std::string_view caption, char mnemonic);

// The DPI of the monitor a window is on (96 where the system has no
// per-monitor DPI), and a 96-DPI length at that DPI.
UINT DpiOf(HWND window);
int Scaled(int length96, UINT dpi);
// The outer size of a window whose client area is width x height at 96 DPI.
SIZE OuterSize(int width96, int height96, DWORD style, DWORD exStyle, UINT dpi);
// The window rectangle of a described control: a drop-down list's window
// includes the list that drops down.
Rect WindowRect(const ControlSpec& spec);
// Places a window at a 96-DPI rectangle of its parent's client area.
void Place(HWND window, const Rect& rect, UINT dpi);
// Centres a top-level window on the work area of its monitor.
void CentreOnScreen(HWND window);

// The fonts of one DPI: the system's message font, the step markers' and
// the splash's large bold type, the terminal's fixed pitch.
class Fonts {
 public:
  explicit Fonts(UINT dpi);
  ~Fonts();
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;
  HFONT normal() const { return normal_; }
  HFONT large() const { return large_; }
  HFONT title() const { return title_; }
  HFONT fixed() const { return fixed_; }

 private:
  HFONT normal_, large_, title_, fixed_;
};

// Registers the window classes of this view (the status light among them).
void RegisterClasses(HINSTANCE instance);

// A status light: a round red lamp; its window text, "On" or "Off", says
// what it shows to tools that read the screen.
inline constexpr const wchar_t* kLightClass = L"TarvexStatusLight";
void SetLight(HWND light, bool lit);

// Makes the window of one described control (not the page control) as a
// child of `parent` with the control identifier `id`.
HWND CreateControl(const ControlSpec& spec, HWND parent, int id, const Fonts& fonts, UINT dpi);

// The colours of a step marker and of the terminal, for WM_CTLCOLOR*.
inline constexpr COLORREF kMarkerColour = RGB(0x1f, 0x4e, 0x9a);

}  // namespace tarvex::settings::win32view
