// Drives another program's windows from outside, as an accessibility tool
// or a person would: windows are found by title, controls by class, caption
// and the label beside or above them, and worked with window messages.
// Nothing here knows the program's code.
//
// One command per line on standard input, arguments separated by tabs
// (escapes \t \n \\); one answer per line: "ok" and values, or "fail" and
// the reason, escaped the same way. Text is UTF-8 on both sides.
//
//   window TITLE [MS]        waits for a visible top-level window; it becomes the
//                            current one. Answers its client width, height and its
//                            screen rectangle left, top, right, bottom
//   count TITLE              visible top-level windows with that title
//   tabs                     captions of the current window's tab control
//   tab CAPTION              clicks that tab
//   set LABEL TEXT           types TEXT into the field of that label
//   get LABEL                text of the field (a list: its selected item)
//   enabled LABEL            0 or 1: whether the field of that label takes input
//   items LABEL              items of the drop-down list of that label
//   choose LABEL ITEM        picks ITEM in the drop-down list of that label
//   wait-text LABEL PART MS  waits until the field's text contains PART
//   checked CAPTION          0, 1 or 2 (grey): the check box with that caption
//   toggle CAPTION           clicks that check box
//   click CAPTION [K]        clicks the K-th (from the top, 1 first) visible
//                            push button with that caption
//   key return|escape|tab|alt+X  presses the key(s) on the window's focused control
//   focused                  class, text and label of the control that has the focus
//   light CAPTION            text of the control directly above the caption
//                            (a status light says "On" or "Off")
//   wait-light CAPTION TEXT MS
//   statics                  the texts of the current window's visible labels
//   close                    closes the current window as its close box does
//   message [MS]             waits for a message box of the current window's
//                            program and answers its text
//   dismiss                  presses the message box's OK
//   reg NAME                 the settings value NAME in the registry's 32-bit
//                            view: its type number and its bytes in hex
//   quit
#include <windows.h>
#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

std::wstring Widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

std::string Escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out += c;
  }
  return out;
}

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char c = s[++i];
      out += c == 't' ? '\t' : c == 'n' ? '\n' : c == 'r' ? '\r' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Failure {
  std::string why;
};

std::wstring TextOf(HWND h) {
  // WM_GETTEXT is carried across processes by the system.
  LRESULT n = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
  std::wstring text(static_cast<size_t>(n) + 1, L'\0');
  n = SendMessageW(h, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::wstring ClassOf(HWND h) {
  wchar_t name[128] = {};
  GetClassNameW(h, name, 128);
  return name;
}

// A caption as a person reads it: without the mnemonic's "&" and the
// surrounding blanks.
std::wstring Plain(const std::wstring& caption) {
  std::wstring out;
  for (size_t i = 0; i < caption.size(); ++i) {
    if (caption[i] == L'&' && i + 1 < caption.size()) ++i;
    out += caption[i];
  }
  size_t b = out.find_first_not_of(L' '), e = out.find_last_not_of(L' ');
  return b == std::wstring::npos ? std::wstring() : out.substr(b, e - b + 1);
}

BOOL CALLBACK Collect(HWND window, LPARAM list) {
  reinterpret_cast<std::vector<HWND>*>(list)->push_back(window);
  return TRUE;
}

// The top-level windows (parent null), or every window inside `parent`.
std::vector<HWND> Windows(HWND parent) {
  std::vector<HWND> all;
  if (parent) EnumChildWindows(parent, Collect, reinterpret_cast<LPARAM>(&all));
  else EnumWindows(Collect, reinterpret_cast<LPARAM>(&all));
  return all;
}

bool Poll(DWORD ms, const std::function<bool()>& done) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    if (done()) return true;
    if (GetTickCount64() > end) return false;
    Sleep(20);
  }
}

// Memory inside the driven program, for the control messages whose
// structures the system does not carry across processes.
class RemoteMemory {
 public:
  RemoteMemory(HWND window, size_t size) : size_(size) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    process_ = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
    if (!process_) throw Failure{"cannot open the program's process"};
    address_ = VirtualAllocEx(process_, nullptr, size, MEM_COMMIT, PAGE_READWRITE);
    if (!address_) throw Failure{"cannot reserve memory in the program"};
  }
  ~RemoteMemory() {
    VirtualFreeEx(process_, address_, 0, MEM_RELEASE);
    CloseHandle(process_);
  }
  void* address() const { return address_; }
  void Write(const void* data, size_t n, size_t offset = 0) {
    WriteProcessMemory(process_, static_cast<char*>(address_) + offset, data, n, nullptr);
  }
  void Read(void* data, size_t n, size_t offset = 0) {
    ReadProcessMemory(process_, static_cast<char*>(address_) + offset, data, n, nullptr);
  }

 private:
  HANDLE process_ = nullptr;
  void* address_ = nullptr;
  size_t size_;
};

struct Control {
  HWND h;
  std::wstring cls;
  std::wstring text;
  RECT r;  // on the screen
};

class Driver {
 public:
  std::string Run(const std::vector<std::string>& a) {
    const std::string& c = a[0];
    auto arg = [&](size_t i) -> std::wstring {
      if (i >= a.size()) throw Failure{"missing argument " + std::to_string(i)};
      return Widen(a[i]);
    };
    auto ms = [&](size_t i, DWORD fallback) {
      return i < a.size() ? static_cast<DWORD>(std::stoul(a[i])) : fallback;
    };
    if (c == "window") return Window(arg(1), ms(2, 20000));
    if (c == "count") return std::to_string(TopLevel(arg(1)).size());
    if (c == "tabs") return Tabs();
    if (c == "tab") return ClickTab(arg(1));
    if (c == "set") return SetField(arg(1), arg(2));
    if (c == "get") return Escape(Narrow(FieldText(Field(arg(1)))));
    if (c == "enabled") return IsWindowEnabled(Field(arg(1))) ? "1" : "0";
    if (c == "items") return Items(arg(1));
    if (c == "choose") return Choose(arg(1), arg(2));
    if (c == "wait-text") return WaitText(arg(1), arg(2), ms(3, 20000));
    if (c == "checked") return std::to_string(SendMessageW(Button(arg(1), 1, true), BM_GETCHECK, 0, 0));
    if (c == "toggle") {
      PostMessageW(Enabled(Button(arg(1), 1, true), a[1]), BM_CLICK, 0, 0);
      return {};
    }
    if (c == "click") {
      PostMessageW(Enabled(Button(arg(1), a.size() > 2 ? std::stoi(a[2]) : 1, false), a[1]), BM_CLICK, 0, 0);
      return {};
    }
    if (c == "key") return Key(a.at(1));
    if (c == "focused") {
      GUITHREADINFO info{};
      info.cbSize = sizeof info;
      GetGUIThreadInfo(GetWindowThreadProcessId(Current(), nullptr), &info);
      if (!info.hwndFocus) return "\t\t";
      std::wstring label;
      for (const Control& l : Controls())
        if (IsClass(l, L"Static") && !Plain(l.text).empty() && Field(Plain(l.text), false) == info.hwndFocus)
          label = Plain(l.text);
      std::wstring text = Plain(FieldText(info.hwndFocus));
      if (_wcsicmp(ClassOf(info.hwndFocus).c_str(), WC_TABCONTROLW) == 0)  // the active tab's caption
        text = TabCaptions(info.hwndFocus).at(static_cast<size_t>(SendMessageW(info.hwndFocus, TCM_GETCURSEL, 0, 0)));
      return Escape(Narrow(ClassOf(info.hwndFocus))) + "\t" + Escape(Narrow(text)) +
             "\t" + Escape(Narrow(label));
    }
    if (c == "light") return Escape(Narrow(TextOf(Above(arg(1)))));
    if (c == "wait-light") {
      HWND light = Above(arg(1));
      const std::wstring want = arg(2);
      if (!Poll(ms(3, 20000), [&] { return TextOf(light) == want; }))
        throw Failure{"the light above " + a[1] + " shows " + Narrow(TextOf(light))};
      return {};
    }
    if (c == "statics") {
      std::string out;
      for (const Control& s : Controls())
        if (IsClass(s, L"Static")) out += (out.empty() ? "" : "\t") + Escape(Narrow(s.text));
      return out;
    }
    if (c == "close") {
      PostMessageW(Current(), WM_CLOSE, 0, 0);
      return {};
    }
    if (c == "message") return Message(ms(1, 20000));
    if (c == "dismiss") return Dismiss();
    if (c == "reg") return Registry(arg(1));
    throw Failure{"unknown command " + c};
  }

 private:
  std::vector<HWND> TopLevel(const std::wstring& title) {
    std::vector<HWND> found;
    for (HWND h : Windows(nullptr))
      if (IsWindowVisible(h) && TextOf(h) == title) found.push_back(h);
    return found;
  }

  std::string Window(const std::wstring& title, DWORD wait) {
    std::vector<HWND> found;
    if (!Poll(wait, [&] { return !(found = TopLevel(title)).empty(); }))
      throw Failure{"no window \"" + Narrow(title) + "\""};
    window_ = found.front();
    RECT client{}, outer{};
    GetClientRect(window_, &client);
    GetWindowRect(window_, &outer);
    char out[160];
    std::snprintf(out, sizeof out, "%ld\t%ld\t%ld\t%ld\t%ld\t%ld", client.right, client.bottom, outer.left,
                  outer.top, outer.right, outer.bottom);
    return out;
  }

  HWND Current() {
    if (!window_ || !IsWindow(window_)) throw Failure{"no current window"};
    return window_;
  }

  // Every visible control of the current window.
  std::vector<Control> Controls() {
    std::vector<Control> all;
    for (HWND h : Windows(Current())) {
      if (!IsWindowVisible(h)) continue;
      Control c{h, ClassOf(h), TextOf(h), {}};
      GetWindowRect(h, &c.r);
      all.push_back(c);
    }
    return all;
  }

  static bool IsClass(const Control& c, const wchar_t* cls) { return _wcsicmp(c.cls.c_str(), cls) == 0; }

  std::vector<Control> Labels(const std::vector<Control>& all, const std::wstring& caption) {
    std::vector<Control> labels;
    for (const Control& c : all)
      if (IsClass(c, L"Static") && Plain(c.text) == Plain(caption)) labels.push_back(c);
    if (labels.empty()) throw Failure{"no label \"" + Narrow(caption) + "\""};
    return labels;
  }

  // The field that a label names: the nearest edit or list directly to its
  // right on the same line, or directly below it.
  HWND Field(const std::wstring& label, bool must = true) {
    const std::vector<Control> all = Controls();
    HWND best = nullptr;
    long bestDistance = 0;
    for (const Control& l : Labels(all, label)) {
      for (const Control& c : all) {
        if (!IsClass(c, L"Edit") && !IsClass(c, L"ComboBox")) continue;
        long distance = -1;
        const long middle = (l.r.top + l.r.bottom) / 2;
        if (c.r.left >= l.r.right - 4 && middle >= c.r.top && middle <= c.r.bottom) distance = c.r.left - l.r.right;
        else if (c.r.top >= l.r.bottom - 4 && c.r.left < l.r.right && c.r.right > l.r.left)
          distance = c.r.top - l.r.bottom;
        if (distance >= 0 && (!best || distance < bestDistance)) {
          best = c.h;
          bestDistance = distance;
        }
      }
    }
    if (!best && must) throw Failure{"no field beside or below the label \"" + Narrow(label) + "\""};
    return best;
  }

  // The control directly above a caption (a status light above its name).
  HWND Above(const std::wstring& caption) {
    const std::vector<Control> all = Controls();
    HWND best = nullptr;
    long bestDistance = 0;
    for (const Control& l : Labels(all, caption))
      for (const Control& c : all) {
        if (c.h == l.h || c.r.bottom > l.r.top + 2 || c.r.right <= l.r.left || c.r.left >= l.r.right) continue;
        long distance = l.r.top - c.r.bottom;
        if (!best || distance < bestDistance) {
          best = c.h;
          bestDistance = distance;
        }
      }
    if (!best) throw Failure{"nothing above \"" + Narrow(caption) + "\""};
    return best;
  }

  static HWND Enabled(HWND control, const std::string& name) {
    if (!IsWindowEnabled(control)) throw Failure{"\"" + name + "\" is disabled"};
    return control;
  }

  HWND Button(const std::wstring& caption, int index, bool checkBox) {
    std::vector<Control> found;
    for (const Control& c : Controls()) {
      if (!IsClass(c, L"Button") || Plain(c.text) != Plain(caption)) continue;
      const LONG type = GetWindowLongW(c.h, GWL_STYLE) & BS_TYPEMASK;
      const bool isCheck = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
      const bool isPush = type == BS_PUSHBUTTON || type == BS_DEFPUSHBUTTON;
      if (checkBox ? isCheck : isPush) found.push_back(c);
    }
    std::sort(found.begin(), found.end(), [](const Control& x, const Control& y) { return x.r.top < y.r.top; });
    if (index < 1 || static_cast<size_t>(index) > found.size())
      throw Failure{"no button \"" + Narrow(caption) + "\" number " + std::to_string(index)};
    return found[static_cast<size_t>(index - 1)].h;
  }

  HWND TabControl() {
    for (const Control& c : Controls())
      if (IsClass(c, WC_TABCONTROLW)) return c.h;
    throw Failure{"no tab control"};
  }

  std::vector<std::wstring> TabCaptions(HWND tabs) {
    std::vector<std::wstring> captions;
    const int count = static_cast<int>(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0));
    constexpr int kChars = 256;
    RemoteMemory remote(tabs, sizeof(TCITEMW) + kChars * sizeof(wchar_t));
    for (int i = 0; i < count; ++i) {
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = reinterpret_cast<wchar_t*>(static_cast<char*>(remote.address()) + sizeof(TCITEMW));
      item.cchTextMax = kChars;
      remote.Write(&item, sizeof item);
      SendMessageW(tabs, TCM_GETITEMW, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(remote.address()));
      wchar_t text[kChars] = {};
      remote.Read(text, sizeof text - sizeof(wchar_t), sizeof(TCITEMW));
      captions.emplace_back(text);
    }
    return captions;
  }

  std::string Tabs() {
    std::string out;
    for (const std::wstring& c : TabCaptions(TabControl())) out += (out.empty() ? "" : "\t") + Escape(Narrow(c));
    return out;
  }

  // A click on the tab, as the mouse gives it.
  std::string ClickTab(const std::wstring& caption) {
    HWND tabs = TabControl();
    const std::vector<std::wstring> captions = TabCaptions(tabs);
    auto it = std::find(captions.begin(), captions.end(), caption);
    if (it == captions.end()) throw Failure{"no tab \"" + Narrow(caption) + "\""};
    const auto index = static_cast<WPARAM>(it - captions.begin());
    RemoteMemory remote(tabs, sizeof(RECT));
    SendMessageW(tabs, TCM_GETITEMRECT, index, reinterpret_cast<LPARAM>(remote.address()));
    RECT r{};
    remote.Read(&r, sizeof r);
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    SendMessageW(tabs, WM_LBUTTONDOWN, MK_LBUTTON, at);
    SendMessageW(tabs, WM_LBUTTONUP, 0, at);
    if (!Poll(2000, [&] { return SendMessageW(tabs, TCM_GETCURSEL, 0, 0) == static_cast<LRESULT>(index); }))
      throw Failure{"the tab \"" + Narrow(caption) + "\" did not become active"};
    return {};
  }

  std::wstring FieldText(HWND field) {
    if (_wcsicmp(ClassOf(field).c_str(), L"ComboBox") != 0) return TextOf(field);
    const LRESULT i = SendMessageW(field, CB_GETCURSEL, 0, 0);
    if (i == CB_ERR) return {};
    return ItemText(field, static_cast<WPARAM>(i));
  }

  std::wstring ItemText(HWND list, WPARAM i) {
    std::wstring text(static_cast<size_t>(SendMessageW(list, CB_GETLBTEXTLEN, i, 0)) + 1, L'\0');
    const LRESULT n = SendMessageW(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
    text.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return text;
  }

  std::string SetField(const std::wstring& label, const std::wstring& text) {
    HWND field = Field(label);
    if (!IsWindowEnabled(field)) throw Failure{"the field \"" + Narrow(label) + "\" is disabled"};
    SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
    return {};
  }

  std::string Items(const std::wstring& label) {
    HWND list = Field(label);
    std::string out;
    const LRESULT count = SendMessageW(list, CB_GETCOUNT, 0, 0);
    for (LRESULT i = 0; i < count; ++i)
      out += (i ? "\t" : "") + Escape(Narrow(ItemText(list, static_cast<WPARAM>(i))));
    return out;
  }

  // A pick from the list, reported to the window as the user's choice.
  std::string Choose(const std::wstring& label, const std::wstring& item) {
    HWND list = Field(label);
    if (!IsWindowEnabled(list)) throw Failure{"the list \"" + Narrow(label) + "\" is disabled"};
    const LRESULT i = SendMessageW(list, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                   reinterpret_cast<LPARAM>(item.c_str()));
    if (i == CB_ERR) throw Failure{"the list \"" + Narrow(label) + "\" has no item \"" + Narrow(item) + "\""};
    SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(i), 0);
    PostMessageW(GetParent(list), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(list), CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(list));
    return {};
  }

  std::string WaitText(const std::wstring& label, const std::wstring& part, DWORD wait) {
    HWND field = Field(label);
    std::wstring text;
    if (!Poll(wait, [&] { return (text = FieldText(field)).find(part) != std::wstring::npos; }))
      throw Failure{"the field \"" + Narrow(label) + "\" shows \"" + Narrow(text) + "\""};
    return Escape(Narrow(text));
  }

  std::string Key(const std::string& name) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    GetGUIThreadInfo(GetWindowThreadProcessId(Current(), nullptr), &info);
    HWND target = info.hwndFocus ? info.hwndFocus : Current();
    if (name.size() == 5 && name.starts_with("alt+")) {  // a mnemonic, as Alt and the letter give it
      PostMessageW(target, WM_SYSCHAR, static_cast<WPARAM>(name[4]), static_cast<LPARAM>(1 | (1u << 29)));
      return {};
    }
    const WPARAM vk = name == "return" ? VK_RETURN : name == "escape" ? VK_ESCAPE : name == "tab" ? VK_TAB : 0;
    if (!vk) throw Failure{"unknown key " + name};
    PostMessageW(target, WM_KEYDOWN, vk, 1);
    PostMessageW(target, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
    return {};
  }

  // A message box that belongs to the current window's program.
  HWND FindMessageBox() {
    DWORD pid = 0;
    GetWindowThreadProcessId(Current(), &pid);
    for (HWND h : Windows(nullptr)) {
      DWORD owner = 0;
      GetWindowThreadProcessId(h, &owner);
      if (owner == pid && IsWindowVisible(h) && ClassOf(h) == L"#32770" && GetDlgItem(h, 0xFFFF)) return h;
    }
    return nullptr;
  }

  std::string Message(DWORD wait) {
    HWND box = nullptr;
    if (!Poll(wait, [&] { return (box = FindMessageBox()) != nullptr; })) throw Failure{"no message box"};
    return Escape(Narrow(TextOf(box))) + "\t" + Escape(Narrow(TextOf(GetDlgItem(box, 0xFFFF))));
  }

  std::string Dismiss() {
    HWND box = FindMessageBox();
    if (!box) throw Failure{"no message box"};
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    if (!Poll(5000, [&] { return !IsWindow(box); })) throw Failure{"the message box stays"};
    return {};
  }

  std::string Registry(const std::wstring& name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Halvorn\\TARVEX", 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
      throw Failure{"no settings key"};
    DWORD type = 0, size = 0;
    LSTATUS rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size);
    std::vector<BYTE> data(size);
    if (rc == ERROR_SUCCESS) rc = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS) throw Failure{"no value " + Narrow(name)};
    std::string out = std::to_string(type) + "\t";
    char hex[3];
    for (DWORD i = 0; i < size; ++i) {
      std::snprintf(hex, sizeof hex, "%02x", data[i]);
      out += hex;
    }
    return out;
  }

  HWND window_ = nullptr;
};

bool ReadLine(std::string& line) {
  line.clear();
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  char c;
  DWORD got = 0;
  while (ReadFile(in, &c, 1, &got, nullptr) && got == 1) {
    if (c == '\n') return true;
    if (c != '\r') line += c;
  }
  return !line.empty();
}

void WriteLine(const std::string& text) {
  const std::string line = text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

}  // namespace

int main() {
  Driver driver;
  std::string line;
  while (ReadLine(line)) {
    std::vector<std::string> args;
    size_t start = 0;
    for (;;) {
      const size_t tab = line.find('\t', start);
      args.push_back(Unescape(line.substr(start, tab - start)));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    if (args[0] == "quit") break;
    try {
      WriteLine("ok\t" + driver.Run(args));
    } catch (const Failure& f) {
      WriteLine("fail\t" + Escape(f.why));
    } catch (const std::exception& e) {
      WriteLine("fail\t" + Escape(e.what()));
    }
  }
  return 0;
}
