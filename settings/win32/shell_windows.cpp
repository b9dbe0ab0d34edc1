/*
 * Builds and runs the three windows around the form: a splash shown while loading, an About box,
 * and a serial setup dialog with six lists. Each registers its own window class and passes `this`
 * as the creation parameter. Attached stores that pointer in the window's user data at
 * WM_NCCREATE, and each static Proc fetches it and forwards to the object's Handle once the
 * object's window_ is set. Controls are laid out in 96-DPI units and scaled to the owner's DPI.
 * The About box and setup dialog disable the owner while they are up and enable it again before
 * they go.
 */
#include "shell_windows.h"

#include <commctrl.h>
#include <shellapi.h>

#include "platform/win32_text.h"
#include "settings_core/form_logic.h"
#include "settings_core/serial_setup.h"
#include "settings_core/shell.h"

namespace tarvex::settings::win32view {
namespace {

constexpr const wchar_t* kSplashClass = L"TarvexSplash";
constexpr const wchar_t* kAboutClass = L"TarvexAbout";
constexpr const wchar_t* kSetupClass = L"TarvexSetup";
// The owner's disabled state makes these boxes modal. WS_EX_CONTROLPARENT lets IsDialogMessageW in
// the message loop move Tab through their children.
constexpr DWORD kDialogStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kDialogExStyle = WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT;

// The description colours are packed as 0xRRGGBB, but a COLORREF stores its bytes in
// blue-green-red order, so each byte is pulled out and repacked. For example, 0x102030 becomes
// RGB(0x10, 0x20, 0x30).
COLORREF Colour(unsigned rgb) { return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

void Register(HINSTANCE instance, const wchar_t* name, WNDPROC proc, HBRUSH background) {
  WNDCLASSEXW c{};
  c.cbSize = sizeof c;
  c.lpfnWndProc = proc;
  c.hInstance = instance;
  c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  c.hbrBackground = background;
  c.lpszClassName = name;
  RegisterClassExW(&c);
}

// A child control at a 96-DPI rectangle.
HWND Child(HWND parent, const wchar_t* cls, std::string_view text, DWORD style, const Rect& r, int id, HFONT font,
           UINT dpi) {
  // The id is passed through the menu handle, as Windows requires for child windows. It is what
  // WM_COMMAND and GetDlgItem later report.
  HWND control = CreateWindowExW(0, cls, win32::Widen(text).c_str(), WS_CHILD | WS_VISIBLE | style,
                                 Scaled(r.x, dpi), Scaled(r.y, dpi), Scaled(r.width, dpi), Scaled(r.height, dpi),
                                 parent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)),
                                 GetModuleHandleW(nullptr), nullptr);
  // FALSE: the control is not visible yet, so no redraw is requested.
  SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
  return control;
}

// A dialog-like top-level window owned by `owner`, client area w x h at 96 DPI.
HWND DialogWindow(HINSTANCE instance, const wchar_t* cls, std::string_view caption, HWND owner, int w, int h,
                  void* self, UINT& dpi) {
  // `dpi` is an out parameter. The caller builds its fonts and children at the same DPI the outer
  // size was computed for.
  dpi = DpiOf(owner);
  // OuterSize turns the client size into a window size. For example, a 290-unit client width at
  // 144 DPI is 435 pixels, plus the frame.
  const SIZE size = OuterSize(w, h, kDialogStyle, kDialogExStyle, dpi);
  return CreateWindowExW(kDialogExStyle, cls, win32::Widen(caption).c_str(), kDialogStyle, CW_USEDEFAULT,
                         CW_USEDEFAULT, size.cx, size.cy, owner, nullptr, instance, self);
}

template <typename Self>
Self* Attached(HWND window, UINT message, LPARAM lParam) {
  // The pointer is stored at WM_NCCREATE. Messages that arrive before it find zero user data, so
  // they get a null Self and the Procs pass them to DefWindowProcW.
  if (message == WM_NCCREATE)
    SetWindowLongPtrW(window, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
  return reinterpret_cast<Self*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

}  // namespace

void OpenInBrowser(const std::string& address) {
  ShellExecuteW(nullptr, L"open", win32::Widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// ---- splash ----

SplashWindow::SplashWindow(HINSTANCE instance) : background_(CreateSolidBrush(Colour(SplashSpec::background))) {
  // The class brush is the same one returned for WM_CTLCOLORSTATIC, so the labels and the window
  // share one background.
  Register(instance, kSplashClass, Proc, background_);
  const UINT dpi = DpiOf(nullptr);
  fonts_ = std::make_unique<Fonts>(dpi);
  // WS_EX_TOOLWINDOW keeps the splash off the taskbar. It is created at 0,0 and only centred when
  // shown.
  window_ = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, kSplashClass, L"", WS_POPUP, 0, 0,
                            Scaled(SplashSpec::width, dpi), Scaled(SplashSpec::height, dpi), nullptr, nullptr,
                            instance, this);
  Child(window_, WC_STATICW, SplashSpec::title, SS_CENTER | SS_NOPREFIX, {0, 6, SplashSpec::width, 34}, 1,
        fonts_->title(), dpi);
  Child(window_, WC_STATICW, SplashSpec::loading, SS_CENTER | SS_NOPREFIX, {0, 44, SplashSpec::width, 16}, 2,
        fonts_->normal(), dpi);
}

SplashWindow::~SplashWindow() {
  // The window goes first, while its class brush still exists.
  DestroyWindow(window_);
  DeleteObject(background_);
}

void SplashWindow::Show(bool shown) {
  if (!shown) {
    ShowWindow(window_, SW_HIDE);
    return;
  }
  CentreOnScreen(window_);
  // SW_SHOWNOACTIVATE leaves the activation where it is.
  ShowWindow(window_, SW_SHOWNOACTIVATE);
  UpdateWindow(window_);  // painted now, before the load goes on
}

LRESULT CALLBACK SplashWindow::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = Attached<SplashWindow>(window, message, lParam);
  // self is null before WM_NCCREATE. Returning the class brush with transparent text paints the
  // labels in the splash colours.
  if (message == WM_CTLCOLORSTATIC && self) {
    HDC dc = reinterpret_cast<HDC>(wParam);
    SetTextColor(dc, Colour(SplashSpec::textColour));
    SetBkMode(dc, TRANSPARENT);
    return reinterpret_cast<LRESULT>(self->background_);
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

// ---- About ----

AboutBox::AboutBox(HINSTANCE instance, HWND owner) : instance_(instance), owner_(owner) {
  Register(instance, kAboutClass, Proc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
  // It is built once here and then only hidden and shown again. Build runs again only when Show
  // finds the DPI changed.
  Build();
}

// The box at the owner's DPI; made again when the owner has moved to a
// monitor of another DPI since.
void AboutBox::Build() {
  if (window_) DestroyWindow(window_);
  // window_ stays null while the new window is created, so Proc passes the creation messages to
  // DefWindowProcW instead of Handle.
  window_ = nullptr;
  HWND window = DialogWindow(instance_, kAboutClass, AboutSpec::caption, owner_, AboutSpec::width,
                             AboutSpec::height, this, dpi_);
  // The new fonts replace the old ones only after the old window is destroyed, so no live control
  // keeps a deleted font.
  fonts_ = std::make_unique<Fonts>(dpi_);
  const HFONT normal = fonts_->normal();
  const UINT dpi = dpi_;
  Child(window, WC_STATICW, AboutSpec::product, SS_NOPREFIX, {12, 6, 300, 32}, 10, fonts_->title(), dpi);
  Child(window, WC_STATICW, AboutSpec::line, SS_NOPREFIX, {12, 40, 320, 16}, 11, normal, dpi);
  // SS_NOTIFY makes the static send STN_CLICKED, which Handle uses to open the link.
  link_ = Child(window, WC_STATICW, AboutSpec::site, SS_NOPREFIX | SS_NOTIFY, {12, 58, 200, 16}, 12, normal, dpi);
  Child(window, WC_STATICW, AboutSpec::notice, SS_NOPREFIX, {12, 76, 320, 16}, 13, normal, dpi);
  version_ = Child(window, WC_STATICW, AboutSpec::versionStart, SS_NOPREFIX, {12, 108, 220, 16}, 14, normal, dpi);
  // IDOK lets Enter, through IsDialogMessageW, reach Handle the same way as a click.
  Child(window, WC_BUTTONW, AboutSpec::ok, BS_DEFPUSHBUTTON | WS_TABSTOP, {258, 101, 76, 26}, IDOK, normal, dpi);
  window_ = window;
}

AboutBox::~AboutBox() { DestroyWindow(window_); }

void AboutBox::Show() {
  if (DpiOf(owner_) != dpi_) Build();
  // The version label is set again on every Show, including right after a rebuild.
  SetTextOf(version_, AboutVersionCaption());
  CentreOnScreen(window_);
  EnableWindow(owner_, FALSE);
  ShowWindow(window_, SW_SHOW);
  // The focus goes to the default button, so Enter closes the box at once.
  SetFocus(GetDlgItem(window_, IDOK));
}

void AboutBox::Close() {
  // The owner first, so that it gets the activation back.
  EnableWindow(owner_, TRUE);
  // The box is hidden, not destroyed; the next Show reuses it.
  ShowWindow(window_, SW_HIDE);
  SetActiveWindow(owner_);
}

LRESULT CALLBACK AboutBox::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = Attached<AboutBox>(window, message, lParam);
  return self && self->window_ ? self->Handle(message, wParam, lParam)
                               : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT AboutBox::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) Close();  // "Ok", Enter, Escape
      else if (reinterpret_cast<HWND>(lParam) == link_ && HIWORD(wParam) == STN_CLICKED)
        OpenInBrowser(WindowText(link_));  // the link opens its own caption
      return 0;
    case WM_CLOSE:
      Close();
      return 0;
    case WM_SETCURSOR:
      // wParam is the window under the cursor; only the link gets the hand cursor.
      if (reinterpret_cast<HWND>(wParam) == link_) {
        SetCursor(LoadCursorW(nullptr, IDC_HAND));
        return TRUE;
      }
      break;
    case WM_CTLCOLORSTATIC:
      // Only the link is drawn in blue on the button face. The other labels fall through to the
      // default colours.
      if (reinterpret_cast<HWND>(lParam) == link_) {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, RGB(0, 0, 255));
        SetBkMode(dc, TRANSPARENT);
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(window_, message, wParam, lParam);
}

// ---- Setup ----

namespace {
// Layout in 96-DPI units. The width is 108 + 170 + 12 = 290, the buttons sit at 12 + 6 × 30 + 6 =
// 198, and the height is 198 + 26 + 12 = 236.
constexpr int kRow = 30, kLabelWidth = 90, kListX = 108, kListWidth = 170;
constexpr int kSetupWidth = kListX + kListWidth + 12;
constexpr int kButtonsY = 12 + 6 * kRow + 6;
constexpr int kSetupHeight = kButtonsY + 26 + 12;
}  // namespace

SetupDialog::SetupDialog(HINSTANCE instance, HWND owner) : instance_(instance), owner_(owner) {
  Register(instance, kSetupClass, Proc, reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1));
}

SetupDialog::~SetupDialog() {
  if (window_) DestroyWindow(window_);
}

void SetupDialog::Open(int channel, const SerialSettings& current) {
  // Only one setup dialog exists at a time; an Open while one is up is ignored.
  if (window_) return;
  channel_ = channel;
  current_ = current;
  // DialogWindow overwrites this with the owner's DPI.
  UINT dpi = 96;
  window_ = DialogWindow(instance_, kSetupClass, kSetupCaption, owner_, kSetupWidth, kSetupHeight, this, dpi);
  fonts_ = std::make_unique<Fonts>(dpi);
  const HFONT font = fonts_->normal();
  const std::array<SetupList, 6> lists = SetupLists(current);
  for (size_t i = 0; i < lists.size(); ++i) {
    const SetupList& list = lists[i];
    // Row i sits at 12 + 30 i; the label drops 4 units to line up with the combo text.
    const int y = 12 + static_cast<int>(i) * kRow;
    Child(window_, WC_STATICW, list.caption, SS_LEFT | SS_NOPREFIX, {12, y + 4, kLabelWidth, 16},
          static_cast<int>(200 + i), font, dpi);
    // An editable list takes typed text; the others only allow choices. The 240-unit height
    // includes the part that drops down.
    HWND box = Child(window_, WC_COMBOBOXW, "",
                     (list.editable ? CBS_DROPDOWN | CBS_AUTOHSCROLL : CBS_DROPDOWNLIST) | WS_VSCROLL | WS_TABSTOP,
                     {kListX, y, kListWidth, 240}, static_cast<int>(100 + i), font, dpi);
    for (const std::string& item : list.items)
      SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::Widen(item).c_str()));
    SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(list.selected), 0);
    lists_[i] = box;
  }
  // The two buttons are right-aligned to the list column: OK spans 118 to 194 and Cancel spans 202
  // to 278, leaving 12 units to the edge at 290.
  Child(window_, WC_BUTTONW, "OK", BS_DEFPUSHBUTTON | WS_TABSTOP, {kListX + kListWidth - 160, kButtonsY, 76, 26},
        IDOK, font, dpi);
  Child(window_, WC_BUTTONW, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, {kListX + kListWidth - 76, kButtonsY, 76, 26},
        IDCANCEL, font, dpi);
  CentreOnScreen(window_);
  EnableWindow(owner_, FALSE);
  ShowWindow(window_, SW_SHOW);
  SetFocus(lists_[0]);
}

void SetupDialog::Close(bool ok) {
  std::optional<SerialSettings> chosen;
  if (ok) {
    std::array<std::string, 6> texts;
    for (size_t i = 0; i < lists_.size(); ++i) {
      const LRESULT selected = SendMessageW(lists_[i], CB_GETCURSEL, 0, 0);
      // The low two style bits hold the combo type, where CBS_DROPDOWN is 2 and CBS_DROPDOWNLIST
      // is 3. Editable lists, or lists with no selection, are read from the window text.
      if ((GetWindowLongW(lists_[i], GWL_STYLE) & 3) == CBS_DROPDOWN || selected == CB_ERR) {
        texts[i] = WindowText(lists_[i]);  // typed, or as shown
      } else {
        // The buffer has room for the terminating null and is then cut to the length actually
        // copied.
        std::wstring item(static_cast<size_t>(SendMessageW(lists_[i], CB_GETLBTEXTLEN, selected, 0)) + 1, L'\0');
        item.resize(static_cast<size_t>(
            SendMessageW(lists_[i], CB_GETLBTEXT, selected, reinterpret_cast<LPARAM>(item.data()))));
        texts[i] = win32::Narrow(item);
      }
    }
    // SetupResult may return empty, which FormLogic receives just as it would receive a cancel.
    chosen = SetupResult(current_, texts);
  }
  EnableWindow(owner_, TRUE);
  // window_ is cleared before the destroy so that Proc stops calling Handle for the dying window.
  // FormLogic is called last, after the dialog is gone, so it may open it again.
  HWND window = window_;
  window_ = nullptr;
  DestroyWindow(window);
  SetActiveWindow(owner_);
  if (logic_) logic_->SerialSetupClosed(channel_, chosen);
}

LRESULT CALLBACK SetupDialog::Proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* self = Attached<SetupDialog>(window, message, lParam);
  // Messages are compared against window_, which is set only after creation and cleared before
  // destruction, so only a live dialog reaches Handle.
  return self && self->window_ == window ? self->Handle(message, wParam, lParam)
                                         : DefWindowProcW(window, message, wParam, lParam);
}

LRESULT SetupDialog::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      // Combo notifications also arrive as WM_COMMAND, with ids 100 to 105, and are ignored here.
      // Only OK keeps the choices.
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) Close(LOWORD(wParam) == IDOK);
      return 0;
    case WM_CLOSE:
      Close(false);
      return 0;
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

}  // namespace tarvex::settings::win32view
