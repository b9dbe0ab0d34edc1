/*
 * Holds the shared Win32 helpers for the settings windows: DPI lookup and scaling, window text
 * conversion, fonts, centring, and creation of one standard control from a ControlSpec. Sizes
 * everywhere are given at 96 DPI and scaled with Scaled. DPI functions newer than the oldest
 * supported system are looked up at run time, and the code falls back to the system DPI when they
 * are missing. The custom lamp class keeps its lit state as its window text, "On" or "Off":
 * SetLight writes that text, and LightProc reads it back when painting.
 */
#include "ui.h"

#include <commctrl.h>

#include <cwctype>

#include "platform/win32_text.h"

namespace tarvex::settings::win32view {
namespace {

// Per-monitor DPI functions of Windows 10; looked up so that the program
// still starts on Windows 7, where the system DPI applies.
int SystemDpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
  ReleaseDC(nullptr, screen);
  // A zero from the device falls back to 96, so scaling never divides by zero.
  return dpi > 0 ? dpi : 96;
}

template <typename Function>
Function UserFunction(const char* name) {
  // GetProcAddress gives null when user32 lacks the function, and callers test for that.
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), name)));
}

// `height` is in pixels at 96 DPI; 0 keeps the base font's own size (the
// system gives it at the system's DPI).
HFONT MakeFont(const LOGFONTW& base, int height, int weight, UINT dpi) {
  LOGFONTW font = base;
  // A negative height asks for the character height. For example, 26 at 144 DPI gives -39. With 0,
  // the base height is rescaled from the system DPI: -12 at 96 becomes -18 at 144.
  font.lfHeight = height ? -Scaled(height, dpi) : MulDiv(base.lfHeight, static_cast<int>(dpi), SystemDpi());
  // A width of 0 lets the font's width follow the new height.
  font.lfWidth = 0;
  font.lfWeight = weight;
  return CreateFontIndirectW(&font);
}

LRESULT CALLBACK LightProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    RECT r;
    GetClientRect(window, &r);
    // The lit state is the window text, as SetLight writes it.
    const bool lit = WindowText(window) == "On";
    HBRUSH lamp = CreateSolidBrush(lit ? RGB(255, 32, 32) : RGB(96, 0, 0));
    HPEN rim = CreatePen(PS_SOLID, 1, RGB(60, 60, 60));
    HGDIOBJ oldBrush = SelectObject(dc, lamp), oldPen = SelectObject(dc, rim);
    Ellipse(dc, r.left + 1, r.top + 1, r.right - 1, r.bottom - 1);
    if (lit) {  // a highlight, so a lit lamp reads as light, not just colour
      HBRUSH shine = CreateSolidBrush(RGB(255, 190, 190));
      SelectObject(dc, shine);
      SelectObject(dc, GetStockObject(NULL_PEN));
      const int w = r.right - r.left;
      // The highlight spans a quarter to a half of the width, measured in both directions, so it
      // sits in the upper left. For a 16-pixel lamp it spans 4 to 8.
      Ellipse(dc, r.left + w / 4, r.top + w / 4, r.left + w / 2, r.top + w / 2);
      // The lamp brush is selected again so that the shine brush is no longer selected when it is
      // deleted.
      SelectObject(dc, lamp);
      DeleteObject(shine);
    }
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldPen);
    DeleteObject(lamp);
    DeleteObject(rim);
    EndPaint(window, &ps);
    return 0;
  }
  if (message == WM_SETTEXT) {
    // DefWindowProcW stores the new text; the invalidation makes the next paint show the new
    // state.
    InvalidateRect(window, nullptr, TRUE);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace

std::string WindowText(HWND window) {
  // The extra character is room for the terminator; the result is cut to the count actually
  // copied.
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return win32::Narrow(text);
}

void SetTextOf(HWND window, std::string_view text) { SetWindowTextW(window, win32::Widen(text).c_str()); }

std::wstring CaptionWithMnemonic(std::string_view caption, char mnemonic) {
  std::wstring out;
  bool marked = mnemonic == 0;
  for (wchar_t c : win32::Widen(caption)) {
    if (c == L'&') {
      // A literal & is doubled so it shows as itself instead of marking a mnemonic.
      out += L"&&";
      continue;
    }
    // Only the first letter that matches, in either case, is marked. For example, "Port number"
    // with 'N' gives "Port &number", and "R&D" with 'd' gives "R&&&D".
    if (!marked && std::towupper(c) == std::towupper(static_cast<wchar_t>(mnemonic))) {
      out += L'&';
      marked = true;
    }
    out += c;
  }
  return out;
}

UINT DpiOf(HWND window) {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  // The lookup is done once and then kept. A null window, or a zero result, falls back to the
  // system DPI.
  static const auto forWindow = UserFunction<GetDpiForWindowFn>("GetDpiForWindow");
  if (forWindow && window) {
    if (UINT dpi = forWindow(window)) return dpi;
  }
  return static_cast<UINT>(SystemDpi());
}

// MulDiv rounds to the nearest pixel: 75 at 120 DPI is 93.75, which becomes 94.
int Scaled(int length96, UINT dpi) { return MulDiv(length96, static_cast<int>(dpi), 96); }

SIZE OuterSize(int width96, int height96, DWORD style, DWORD exStyle, UINT dpi) {
  RECT r{0, 0, Scaled(width96, dpi), Scaled(height96, dpi)};
  using AdjustForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = UserFunction<AdjustForDpiFn>("AdjustWindowRectExForDpi");
  // AdjustWindowRectEx uses system-DPI frame metrics, so it is only the fallback when the per-DPI
  // call is missing or fails.
  if (!adjustForDpi || !adjustForDpi(&r, style, FALSE, exStyle, dpi)) AdjustWindowRectEx(&r, style, FALSE, exStyle);
  return {r.right - r.left, r.bottom - r.top};
}

Rect WindowRect(const ControlSpec& spec) {
  Rect r = spec.rect;
  // A combo box's window height includes its list, so 220 units are added. For example, a spec
  // height of 21 becomes 241.
  if (spec.kind == ControlKind::DropDown) r.height += 220;  // the list that drops down
  return r;
}

void Place(HWND window, const Rect& rect, UINT dpi) {
  SetWindowPos(window, nullptr, Scaled(rect.x, dpi), Scaled(rect.y, dpi), Scaled(rect.width, dpi),
               Scaled(rect.height, dpi), SWP_NOZORDER | SWP_NOACTIVATE);
}

void CentreOnScreen(HWND window) {
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor);
  RECT r;
  GetWindowRect(window, &r);
  // The work area leaves out the taskbar. For example, a 400-pixel window on a 1920-wide area gets
  // x = 760.
  const RECT& area = monitor.rcWork;
  const int x = area.left + (area.right - area.left - (r.right - r.left)) / 2;
  const int y = area.top + (area.bottom - area.top - (r.bottom - r.top)) / 2;
  SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

Fonts::Fonts(UINT dpi) {
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof metrics;
  SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
  const LOGFONTW& base = metrics.lfMessageFont;
  // The normal font keeps the user's message-font size, rescaled to this DPI. The larger fonts use
  // fixed 96-DPI heights.
  normal_ = MakeFont(base, 0, FW_NORMAL, dpi);
  large_ = MakeFont(base, 34, FW_BOLD, dpi);
  title_ = MakeFont(base, 26, FW_BOLD, dpi);
  LOGFONTW mono{};
  mono.lfCharSet = DEFAULT_CHARSET;
  mono.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
  wcscpy_s(mono.lfFaceName, L"Courier New");
  fixed_ = MakeFont(mono, 13, FW_NORMAL, dpi);
}

Fonts::~Fonts() {
  for (HFONT f : {normal_, large_, title_, fixed_}) DeleteObject(f);
}

void RegisterClasses(HINSTANCE instance) {
  WNDCLASSEXW light{};
  light.cbSize = sizeof light;
  light.lpfnWndProc = LightProc;
  light.hInstance = instance;
  light.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  light.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  light.lpszClassName = kLightClass;
  RegisterClassExW(&light);
}

void SetLight(HWND light, bool lit) {
  if ((WindowText(light) == "On") != lit) SetWindowTextW(light, lit ? L"On" : L"Off");
}

HWND CreateControl(const ControlSpec& spec, HWND parent, int id, const Fonts& fonts, UINT dpi) {
  // Anything not changed by the switch stays a static label.
  const wchar_t* cls = WC_STATICW;
  DWORD style = WS_CHILD | (spec.hidden ? 0 : WS_VISIBLE) | (spec.tabStop ? WS_TABSTOP : 0) |
                (spec.disabled ? WS_DISABLED : 0);
  DWORD exStyle = 0;
  std::wstring text = CaptionWithMnemonic(spec.caption, spec.mnemonic);
  HFONT font = fonts.normal();
  switch (spec.kind) {
    case ControlKind::Group:
      cls = WC_BUTTONW;
      style |= BS_GROUPBOX;
      break;
    case ControlKind::Label:
      style |= spec.centred ? SS_CENTER : SS_LEFTNOWORDWRAP;  // a label never hides a second line
      break;
    case ControlKind::StepMarker:
      style |= SS_CENTER;
      font = fonts.large();
      break;
    case ControlKind::Edit:
    case ControlKind::Password:
      cls = WC_EDITW;
      style |= ES_AUTOHSCROLL;
      exStyle |= WS_EX_CLIENTEDGE;
      if (spec.kind == ControlKind::Password) style |= ES_PASSWORD;
      break;
    case ControlKind::DropDown:
      cls = WC_COMBOBOXW;
      style |= CBS_DROPDOWNLIST | WS_VSCROLL;
      break;
    case ControlKind::CheckBox:
      cls = WC_BUTTONW;
      style |= BS_3STATE;  // grey for "not loaded"; clicks are handled by the form
      break;
    case ControlKind::Button:
      cls = WC_BUTTONW;
      style |= BS_PUSHBUTTON;
      break;
    case ControlKind::Led:
      cls = kLightClass;
      // A lamp starts unlit; SetLight changes it later.
      text = L"Off";
      break;
    case ControlKind::Terminal:
      cls = WC_EDITW;
      style |= ES_MULTILINE | ES_READONLY | ES_AUTOHSCROLL | ES_AUTOVSCROLL | WS_HSCROLL | WS_VSCROLL;
      exStyle |= WS_EX_CLIENTEDGE;
      font = fonts.fixed();
      // Mnemonic 0 marks no letter; any & in the start text is only doubled.
      text = CaptionWithMnemonic(kTerminalStart, 0);
      break;
    case ControlKind::Pages:
      cls = WC_TABCONTROLW;
      // WS_CLIPSIBLINGS keeps the tab control from painting over sibling windows that overlap it.
      style |= WS_CLIPSIBLINGS;
      break;
  }
  const Rect r = WindowRect(spec);
  HWND control = CreateWindowExW(exStyle, cls, text.c_str(), style, Scaled(r.x, dpi), Scaled(r.y, dpi),
                                 Scaled(r.width, dpi), Scaled(r.height, dpi), parent,
                                 reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  // Sets the masking character explicitly instead of leaving it to the edit control's default.
  if (spec.kind == ControlKind::Password) SendMessageW(control, EM_SETPASSWORDCHAR, L'*', 0);
  return control;
}

}  // namespace tarvex::settings::win32view
