/*
 * Builds the same settings form as a native Win32 window and serves it to the form logic through
 * the FormView and ConnectionView calls. The constructor registers a form class and a page class,
 * sizes the window for its monitor's DPI and creates every control from the spec tables; the tab
 * control brings eight page windows, each holding its channel's controls. Each control has an
 * index in controls_, found by ControlRef in byRef_ and by handle in byHwnd_. The pages pass their
 * controls' notifications up, and Command turns them into logic calls. Other threads post work
 * through a mutex-guarded queue. Attach comes before Show, which posts kShown so that the load
 * starts from the message loop.
 */
#include "form_window.h"

#include <commctrl.h>

#include <cwctype>
#include <utility>

#include "platform/win32_text.h"
#include "settings_core/shell.h"
#include "shell_windows.h"

namespace tarvex::settings::win32view {
namespace {

// One kRunPosted message is posted for each queued item, and RunPosted takes one item per message.
constexpr UINT kRunPosted = WM_APP + 1;
constexpr UINT kShown = WM_APP + 2;
constexpr int kFirstId = 100;  // below it: IDOK, IDCANCEL of the dialog keys
constexpr const wchar_t* kFormClass = L"TarvexSettingsForm";
constexpr const wchar_t* kPageClass = L"TarvexSettingsPage";
// No WS_CLIPCHILDREN: group boxes are transparent, the form paints behind them.
constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kFormExStyle = WS_EX_CONTROLPARENT;

// The edit control ends its lines with CR LF.
std::wstring TerminalChars(const std::string& text) {
  std::wstring out;
  for (wchar_t c : win32::Widen(text)) {
    // Example: "a\nb" becomes "a\r\nb".
    if (c == L'\n') out += L'\r';
    out += c;
  }
  return out;
}

void ScrollToEnd(HWND edit) {
  const int length = GetWindowTextLengthW(edit);
  // Selecting the empty range at the end puts the caret there; EM_SCROLLCARET and SB_BOTTOM then
  // bring the last line into view.
  SendMessageW(edit, EM_SETSEL, static_cast<WPARAM>(length), length);
  SendMessageW(edit, EM_SCROLLCARET, 0, 0);
  SendMessageW(edit, WM_VSCROLL, SB_BOTTOM, 0);
}

std::wstring DateTimeText(std::chrono::system_clock::time_point when) {
  // From the system clock's epoch (1970) to FILETIME's (1601), in 100 ns.
  const auto ticks = std::chrono::duration_cast<std::chrono::duration<long long, std::ratio<1, 10000000>>>(
                         when.time_since_epoch())
                         .count() +
                     116444736000000000LL;
  // FILETIME holds the 64-bit count in two halves: a count of 0x100000002 gives a low part of 2
  // and a high part of 1.
  FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)}, local{};
  SYSTEMTIME t{};
  // The time is converted to local time before it is split into fields, then formatted in the
  // user's short date and time forms.
  FileTimeToLocalFileTime(&utc, &local);
  FileTimeToSystemTime(&local, &t);
  wchar_t date[80] = {}, time[80] = {};
  GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &t, nullptr, date, 80);
  GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, time, 80);
  return std::wstring(date) + L" " + time;
}

}  // namespace

FormWindow::FormWindow(HINSTANCE instance)
    : instance_(instance), queue_(std::make_shared<Queue>()), black_(CreateSolidBrush(RGB(0, 0, 0))) {
  WNDCLASSEXW form{};
  form.cbSize = sizeof form;
  form.lpfnWndProc = FormProc;
  form.hInstance = instance;
  form.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  form.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
  form.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  form.lpszClassName = kFormClass;
  RegisterClassExW(&form);
  // The page class copies the form's settings and changes only its procedure, icon and name.
  WNDCLASSEXW page = form;
  page.lpfnWndProc = PageProc;
  page.hIcon = nullptr;
  page.lpszClassName = kPageClass;
  RegisterClassExW(&page);

  dpi_ = DpiOf(nullptr);
  const SIZE outer = OuterSize(kClientWidth, kClientHeight, kFormStyle, kFormExStyle, dpi_);
  // this goes in as the creation parameter; FormProc stores it on WM_NCCREATE so that later
  // messages reach Handle.
  window_ = CreateWindowExW(kFormExStyle, kFormClass, win32::Widen(kFormCaption).c_str(), kFormStyle, CW_USEDEFAULT,
                            CW_USEDEFAULT, outer.cx, outer.cy, nullptr, nullptr, instance, this);
  // Posts from other threads can reach the window only from here on.
  queue_->window = window_;
  // The monitor the window landed on may have another DPI than the system's.
  if (UINT dpi = DpiOf(window_); dpi != dpi_) {
    dpi_ = dpi;
    const SIZE size = OuterSize(kClientWidth, kClientHeight, kFormStyle, kFormExStyle, dpi_);
    SetWindowPos(window_, nullptr, 0, 0, size.cx, size.cy, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Fonts are made at the final DPI, before Build creates and sizes the controls.
  fonts_ = std::make_unique<Fonts>(dpi_);
  Build();
}

FormWindow::~FormWindow() {
  {
    // The queue is emptied under its lock before the window goes, so pending kRunPosted messages
    // find nothing, and Poster lambdas still held elsewhere drop their work.
    std::lock_guard lock(queue_->mutex);
    queue_->window = nullptr;
    queue_->work.clear();
  }
  if (IsWindow(window_)) DestroyWindow(window_);
  DeleteObject(black_);
}

PostFunction FormWindow::Poster() {
  // The lambda holds the queue, not the form, so it may outlive the form and be called from any
  // thread; once the window is gone it does nothing.
  return [queue = queue_](std::function<void()> work) {
    std::lock_guard lock(queue->mutex);
    if (!queue->window) return;
    queue->work.push_back(std::move(work));
    PostMessageW(queue->window, kRunPosted, 0, 0);
  };
}

void FormWindow::Post(std::function<void()> work) { Poster()(std::move(work)); }

void FormWindow::RunPosted() {
  std::function<void()> work;
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->work.empty()) return;
    work = std::move(queue_->work.front());
    queue_->work.pop_front();
  }
  // The work runs outside the lock, so it may itself post more.
  work();
}

void FormWindow::Attach(FormLogic* logic, SplashWindow* splash, AboutBox* about, SetupDialog* setup) {
  logic_ = logic;
  splash_ = splash;
  about_ = about;
  setup_ = setup;
}

void FormWindow::Show(int showCommand) {
  CentreOnScreen(window_);
  ShowWindow(window_, showCommand);
  UpdateWindow(window_);
  // The load runs from the message loop, once every window exists.
  PostMessageW(window_, kShown, 0, 0);
}

bool FormWindow::Mnemonic(wchar_t letter) {
  const int channel = ActiveChannel();
  for (const Control& c : controls_) {
    const ControlSpec& spec = *c.spec;
    // Letters are compared in upper case, so a and A match; controls without a mnemonic are
    // skipped.
    if (!spec.mnemonic || std::towupper(static_cast<wchar_t>(spec.mnemonic)) != std::towupper(letter)) continue;
    // Common controls (channel 0) always qualify, page controls only on the visible channel, and
    // disabled controls are passed over.
    if ((c.ref.channel != 0 && c.ref.channel != channel) || !IsWindowEnabled(c.hwnd)) continue;
    if (spec.kind == ControlKind::Label) {
      // A label's mnemonic moves the focus to the field it names, on the label's own channel.
      HWND field = Hwnd({spec.labelFor, c.ref.channel});
      if (!IsWindowEnabled(field)) continue;
      SetFocus(field);
    } else if (spec.kind == ControlKind::Button || spec.kind == ControlKind::CheckBox) {
      SetFocus(c.hwnd);
      // BM_CLICK presses the button as a user click would, so the usual command path runs.
      SendMessageW(c.hwnd, BM_CLICK, 0, 0);
    } else {
      continue;
    }
    // The first control that matches wins.
    return true;
  }
  return false;
}

// ---- building ----

void FormWindow::Add(const ControlSpec& spec, int channel, HWND parent) {
  // Ids count from 100 in order of creation, so the fifth control gets 104.
  const int id = kFirstId + static_cast<int>(controls_.size());
  HWND hwnd = spec.kind == ControlKind::Pages ? nullptr : CreateControl(spec, parent, id, *fonts_, dpi_);
  if (spec.kind == ControlKind::Pages) {
    tabs_ = CreateControl(spec, parent, id, *fonts_, dpi_);
    hwnd = tabs_;
    // The eight tabs get the page captions in channel order at positions 0 to 7.
    for (int n = 1; n <= 8; ++n) {
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      std::wstring caption = win32::Widen(PageCaption(n));
      item.pszText = caption.data();
      SendMessageW(tabs_, TCM_INSERTITEMW, static_cast<WPARAM>(n - 1), reinterpret_cast<LPARAM>(&item));
    }
  }
  // Both lookups store the index the control is about to take in controls_.
  byRef_[{static_cast<int>(spec.id), channel}] = controls_.size();
  byHwnd_[hwnd] = controls_.size();
  controls_.push_back({{spec.id, channel}, &spec, hwnd});
  // Only the tab control goes on to build pages; its own entry is recorded first, so the page
  // controls get later ids.
  if (spec.kind != ControlKind::Pages) return;
  // The pages follow the tab control in the tab order, each with its own
  // controls; only the active page is visible.
  HWND after = tabs_;
  for (int n = 1; n <= 8; ++n) {
    HWND page = CreateWindowExW(WS_EX_CONTROLPARENT, kPageClass, win32::Widen(PageCaption(n)).c_str(),
                                WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 10, 10, window_, nullptr, instance_, this);
    // Each page is placed after the one before it in the z-order, which sets the tab order: tab
    // control, page 1, page 2 and so on.
    SetWindowPos(page, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = page;
    pages_[static_cast<size_t>(n - 1)] = page;
    // The recursion adds the page's controls with channel n and the page as their parent.
    for (const ControlSpec& pageSpec : PageControls()) Add(pageSpec, n, page);
  }
}

void FormWindow::Build() {
  for (const ControlSpec& spec : CommonControls()) Add(spec, 0, window_);
  for (const Control& c : controls_) {
    if (c.spec->kind == ControlKind::DropDown) {
      for (std::string_view item : c.spec->items)
        SendMessageW(c.hwnd, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::Widen(item).c_str()));
      // This runs after every Add, so page controls are filled too; each list starts at
      // InitialIndex for its own reference.
      SendMessageW(c.hwnd, CB_SETCURSEL, static_cast<WPARAM>(InitialIndex(c.ref)), 0);
    }
    // Zero asks for the edit control's largest text limit instead of its default one.
    if (c.spec->kind == ControlKind::Terminal) SendMessageW(c.hwnd, EM_SETLIMITTEXT, 0, 0);
  }
  tooltip_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                             CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, window_, nullptr, instance_, nullptr);
  Layout();
  // Channel 1 is shown first, matching the tab control's first tab.
  ShowPage(1);
}

// Places everything at the window's DPI: at creation and when the window
// moves to a monitor of another DPI.
void FormWindow::Layout() {
  for (const Control& c : controls_) {
    Place(c.hwnd, WindowRect(*c.spec), dpi_);
    // Step markers use the large font, the terminal uses the fixed one, and everything else uses
    // the normal font; TRUE redraws at once.
    HFONT font = c.spec->kind == ControlKind::StepMarker ? fonts_->large()
                 : c.spec->kind == ControlKind::Terminal ? fonts_->fixed()
                                                         : fonts_->normal();
    SendMessageW(c.hwnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  // Each page fills the tab control's display area.
  RECT area;
  GetClientRect(tabs_, &area);
  // FALSE turns the tab control's client rectangle into its display area below the tabs.
  SendMessageW(tabs_, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
  // A RECT is two points, so both corners move together into form coordinates.
  MapWindowPoints(tabs_, window_, reinterpret_cast<POINT*>(&area), 2);
  for (HWND page : pages_)
    SetWindowPos(page, nullptr, area.left, area.top, area.right - area.left, area.bottom - area.top,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  // The pages follow the tab control in the tab order, so they lie below it:
  // the tab control keeps to its tabs and frame and leaves the page area to
  // them.
  RECT outer, inner = area;
  GetClientRect(tabs_, &outer);
  // The same area, back in the tab control's coordinates, becomes the hole in its region.
  MapWindowPoints(window_, tabs_, reinterpret_cast<POINT*>(&inner), 2);
  HRGN frame = CreateRectRgnIndirect(&outer);
  HRGN hole = CreateRectRgnIndirect(&inner);
  CombineRgn(frame, frame, hole, RGN_DIFF);
  DeleteObject(hole);
  SetWindowRgn(tabs_, frame, TRUE);  // the system owns the region now
}

void FormWindow::ShowPage(int channel) {
  // Exactly one page is visible: channel 2 shows page 2 and hides the other seven.
  for (int n = 1; n <= 8; ++n) ShowWindow(pages_[static_cast<size_t>(n - 1)], n == channel ? SW_SHOW : SW_HIDE);
}

// ---- events ----

LRESULT CALLBACK FormWindow::FormProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    auto* self = static_cast<FormWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    // Messages before WM_NCCREATE find no pointer and go to DefWindowProcW.
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    self->window_ = window;
  }
  auto* self = reinterpret_cast<FormWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  return self ? self->Handle(message, wParam, lParam) : DefWindowProcW(window, message, wParam, lParam);
}

// A page passes what its controls report on to the form.
LRESULT CALLBACK FormWindow::PageProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORBTN:
      // Pages have no handling of their own; the form answers for them, so control colours and
      // commands work the same on every page.
      return SendMessageW(GetParent(window), message, wParam, lParam);
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

LRESULT FormWindow::Handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case kRunPosted:
      RunPosted();
      return 0;
    case kShown:
      if (logic_) logic_->Shown();
      return 0;
    case WM_COMMAND:
      // A zero lParam means a menu or accelerator command, which has no control to look up.
      if (lParam) Command(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
      return 0;  // IDOK and IDCANCEL (Enter, Escape) close nothing here
    case WM_NOTIFY: {
      const auto* header = reinterpret_cast<const NMHDR*>(lParam);
      if (header->hwndFrom == tabs_ && header->code == TCN_SELCHANGE)
        ShowPage(static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0)) + 1);
      return 0;
    }
    case WM_CTLCOLORSTATIC:
      return Colour(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_DPICHANGED: {
      // The high word carries the new vertical DPI.
      dpi_ = HIWORD(wParam);
      const auto* suggested = reinterpret_cast<const RECT*>(lParam);
      // The old fonts go only once no control uses them any more.
      std::unique_ptr<Fonts> old = std::exchange(fonts_, std::make_unique<Fonts>(dpi_));
      SetWindowPos(window_, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                   suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      Layout();
      return 0;
    }
    case WM_ACTIVATE:
      // As a dialog does: the focus comes back to the control that had it.
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        // Only a focus inside the form is remembered.
        if (focus && IsChild(window_, focus)) focus_ = focus;
      } else {
        // Without a remembered control, the first tab stop gets the focus.
        SetFocus(focus_ && IsWindow(focus_) ? focus_ : GetNextDlgTabItem(window_, nullptr, FALSE));
      }
      return 0;
    case WM_CLOSE:
      DestroyWindow(window_);
      return 0;
    case WM_DESTROY: {
      std::lock_guard lock(queue_->mutex);
      queue_->window = nullptr;
      queue_->work.clear();
      // Ending the form ends the message loop.
      PostQuitMessage(0);
      return 0;
    }
    default:
      return DefWindowProcW(window_, message, wParam, lParam);
  }
}

LRESULT FormWindow::Colour(HDC dc, HWND control) {
  auto it = byHwnd_.find(control);
  if (it != byHwnd_.end()) {
    const ControlKind kind = controls_[it->second].spec->kind;
    if (kind == ControlKind::Terminal) {
      SetTextColor(dc, RGB(255, 255, 255));
      SetBkColor(dc, RGB(0, 0, 0));
      // The terminal draws white on black, and black_ stays owned by the form.
      return reinterpret_cast<LRESULT>(black_);
    }
    // Step markers keep the shared background below and change only their text colour.
    if (kind == ControlKind::StepMarker) SetTextColor(dc, kMarkerColour);
  }
  // Labels, groups and check boxes on the window's own colour.
  SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
  return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
}

void FormWindow::Command(HWND control, WORD code) {
  auto it = byHwnd_.find(control);
  // Notifications from unknown handles, or from before Attach, are dropped.
  if (it == byHwnd_.end() || !logic_) return;
  const Control& c = controls_[it->second];
  switch (c.spec->kind) {
    case ControlKind::Button:
      if (code == BN_CLICKED) logic_->Clicked(c.ref);
      break;
    case ControlKind::CheckBox:
      if (code == BN_CLICKED) {
        // Two states for the user; grey only ever comes from the load.
        const bool checked = SendMessageW(control, BM_GETCHECK, 0, 0) == BST_CHECKED;
        // The box is toggled here: checked becomes unchecked, while unchecked and grey both become
        // checked.
        SendMessageW(control, BM_SETCHECK, checked ? BST_UNCHECKED : BST_CHECKED, 0);
        logic_->Changed(c.ref);
      }
      break;
    case ControlKind::DropDown:
      // Only the user's choice comes as CBN_SELCHANGE; SetIndex reports its own.
      if (code == CBN_SELCHANGE) {
        logic_->Changed(c.ref);
        // Changed goes first, so the logic sees the new index before it acts on the pick.
        logic_->Picked(c.ref);
      }
      break;
    case ControlKind::Edit:
    case ControlKind::Password:
      // settingByProgram_ holds back the EN_CHANGE that SetText causes, and SetText then reports
      // the change once itself.
      if (code == EN_CHANGE && !settingByProgram_) logic_->Changed(c.ref);
      break;
    default:
      break;
  }
}

void FormWindow::Changed(const ControlRef& ref) {
  if (logic_) logic_->Changed(ref);
}

// ---- FormView ----

const FormWindow::Control& FormWindow::Find(const ControlRef& ref) const {
  // at throws for a reference that has no control.
  return controls_.at(byRef_.at({static_cast<int>(ref.id), ref.channel}));
}

std::string FormWindow::Text(const ControlRef& field) const { return WindowText(Hwnd(field)); }

void FormWindow::SetText(const ControlRef& field, const std::string& text) {
  settingByProgram_ = true;
  SetTextOf(Hwnd(field), text);
  settingByProgram_ = false;
  // The change is reported here, since the control's own notice was held back above.
  Changed(field);
}

void FormWindow::SetPlaceholder(const ControlRef& field, const std::string& text) {
  SendMessageW(Hwnd(field), EM_SETCUEBANNER, FALSE, reinterpret_cast<LPARAM>(win32::Widen(text).c_str()));
}

void FormWindow::SetTip(const ControlRef& control, const std::string& text) {
  std::wstring tip = win32::Widen(text);
  TTTOOLINFOW info{};
  info.cbSize = sizeof info;
  info.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
  info.hwnd = window_;
  info.uId = reinterpret_cast<UINT_PTR>(Hwnd(control));
  SendMessageW(tooltip_, TTM_DELTOOLW, 0, reinterpret_cast<LPARAM>(&info));
  if (tip.empty()) return;
  info.lpszText = tip.data();
  SendMessageW(tooltip_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&info));
}

void FormWindow::SetCaption(const ControlRef& control, const std::string& text) {
  const Control& c = Find(control);
  SetWindowTextW(c.hwnd, CaptionWithMnemonic(text, c.spec->mnemonic).c_str());
}

int FormWindow::Index(const ControlRef& list) const {
  const LRESULT i = SendMessageW(Hwnd(list), CB_GETCURSEL, 0, 0);
  // No selection (CB_ERR) becomes -1.
  return i == CB_ERR ? -1 : static_cast<int>(i);
}

void FormWindow::SetIndex(const ControlRef& list, int index) {
  SendMessageW(Hwnd(list), CB_SETCURSEL, static_cast<WPARAM>(index), 0);
  // Setting the index by message raises no CBN_SELCHANGE, so the change is reported here.
  Changed(list);
}

void FormWindow::SetCatalogue(const ControlRef& list, std::shared_ptr<const CatalogueList> entries) {
  const ControlSpec& spec = Spec(list.id);
  // Channel 0 fills the list on all eight pages, first 1 and last 8; channel 3 gives 3 for both
  // first and last.
  const int first = list.channel == 0 ? 1 : list.channel, last = list.channel == 0 ? 8 : list.channel;
  for (int n = first; n <= last; ++n) {
    // Each list has a twin: the list shows the entries' names, and the twin shows their ids at the
    // same positions.
    for (ControlId id : {spec.id, spec.twin}) {
      HWND box = Hwnd({id, n});
      const bool names = id == spec.id;
      size_t bytes = 0;
      // Each string's size plus one for its terminator is added up and used as the storage
      // estimate.
      for (const CatalogueEntry& e : *entries) bytes += (names ? e.name : e.id).size() + 1;
      // Redrawing waits until every entry is in, and then the box is repainted once.
      SendMessageW(box, WM_SETREDRAW, FALSE, 0);
      SendMessageW(box, CB_RESETCONTENT, 0, 0);
      SendMessageW(box, CB_INITSTORAGE, entries->size(), static_cast<LPARAM>(bytes * sizeof(wchar_t)));
      for (const CatalogueEntry& e : *entries)
        SendMessageW(box, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(win32::Widen(names ? e.name : e.id).c_str()));
      // No entry is selected after a refill.
      SendMessageW(box, CB_SETCURSEL, static_cast<WPARAM>(-1), 0);
      SendMessageW(box, WM_SETREDRAW, TRUE, 0);
      InvalidateRect(box, nullptr, TRUE);
    }
  }
}

Check FormWindow::CheckState(const ControlRef& box) const {
  switch (SendMessageW(Hwnd(box), BM_GETCHECK, 0, 0)) {
    case BST_CHECKED:
      return Check::Checked;
    case BST_INDETERMINATE:
      return Check::Grey;
    default:
      return Check::Unchecked;
  }
}

void FormWindow::SetCheck(const ControlRef& box, Check state) {
  SendMessageW(Hwnd(box), BM_SETCHECK,
               state == Check::Checked ? BST_CHECKED : state == Check::Grey ? BST_INDETERMINATE : BST_UNCHECKED, 0);
  // BM_SETCHECK raises no BN_CLICKED, so the change is reported here.
  Changed(box);
}

void FormWindow::Enable(const ControlRef& control, bool enabled) {
  if (control.id == ControlId::Pagetab) {
    // The whole channel area: the tabs and every page.
    EnableWindow(tabs_, enabled);
    for (HWND page : pages_) EnableWindow(page, enabled);
    return;
  }
  EnableWindow(Hwnd(control), enabled);
}

int FormWindow::ActiveChannel() const { return static_cast<int>(SendMessageW(tabs_, TCM_GETCURSEL, 0, 0)) + 1; }

void FormWindow::ShowMessage(MessageKind kind, const std::string& text) {
  // Shown from the message loop: the caller's handler ends first, and the
  // box's own loop keeps the window painting.
  Post([this, kind, text] {
    // The text is copied into the work item, so the caller's string need not outlive the call.
    MessageBoxW(window_, win32::Widen(text).c_str(), win32::Widen(kAppTitle).c_str(),
                MB_OK | (kind == MessageKind::Error ? MB_ICONERROR : MB_ICONINFORMATION));
  });
}

void FormWindow::ShowSplash(bool shown) {
  if (splash_) splash_->Show(shown);
}

void FormWindow::OpenSerialSetup(int channel, const SerialSettings& current) {
  if (setup_) setup_->Open(channel, current);
}

void FormWindow::ShowAbout() {
  if (about_) about_->Show();
}

void FormWindow::OpenAddress(const std::string& address) { OpenInBrowser(address); }

void FormWindow::LoadFinished(bool) {
  // The fields were disabled while loading: the focus goes to the first one.
  HWND focus = GetFocus();
  // The focus moves only when it is outside the form or on a disabled control.
  if (!focus || !IsChild(window_, focus) || !IsWindowEnabled(focus))
    SetFocus(GetNextDlgTabItem(window_, nullptr, FALSE));
}

// ---- ConnectionView ----

void FormWindow::SetLed(Led led, bool lit) {
  constexpr ControlId lights[] = {ControlId::ComLed1, ControlId::ComLed2, ControlId::ComLed3, ControlId::ComLed4,
                                  ControlId::ComLed5};
  // The Led value indexes the five lights in order.
  SetLight(Hwnd({lights[static_cast<int>(led)]}), lit);
}

void FormWindow::SetTerminal(const std::string& text) {
  HWND terminal = Hwnd({ControlId::Memo1});
  // The whole text is replaced, then the view scrolls to the last line.
  SetWindowTextW(terminal, TerminalChars(text).c_str());
  ScrollToEnd(terminal);
}

void FormWindow::AppendTerminal(const std::string& text) {
  HWND terminal = Hwnd({ControlId::Memo1});
  const int length = GetWindowTextLengthW(terminal);
  SendMessageW(terminal, EM_SETSEL, static_cast<WPARAM>(length), length);
  // Inserting at an empty selection at the end adds the text without resetting what is already
  // there.
  SendMessageW(terminal, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(TerminalChars(text).c_str()));
  ScrollToEnd(terminal);
}

void FormWindow::ShowArrival(std::chrono::system_clock::time_point when) {
  // The local date and time text is narrowed for ArrivalCaption and then widened again for the
  // label.
  SetWindowTextW(Hwnd({ControlId::Label11}),
                 win32::Widen(ArrivalCaption(win32::Narrow(DateTimeText(when)))).c_str());
}

}  // namespace tarvex::settings::win32view
