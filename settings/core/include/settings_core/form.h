// The main window "TARVEX Collector Settings" described once, free of any
// toolkit: every control with its kind, caption, mnemonic, place and size.
// A view (Qt on Linux, Win32 on Windows) creates its own widgets from this
// list and nothing else; the common area once, the "PBX info <n>" page once
// per channel from the one page description.
//
// Geometry is in pixels at 96 DPI (a view scales it to the screen's DPI).
// Common controls are placed in the window's client area (757 x 575), page
// controls in the client area of one page of the page control. Group boxes
// are frames drawn behind the controls inside them; the controls are not
// their children. Each list is in tab order.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarvex::settings {

enum class ControlKind {
  Group,       // a captioned frame
  Label,       // static text
  StepMarker,  // a large bold blue step number ("1", "2")
  Edit,        // single-line text field
  Password,    // single-line text field shown as "*"
  DropDown,    // drop-down list that accepts only its items
  CheckBox,    // may also show grey ("not loaded"); see FormView::SetCheck
  Button,
  Pages,       // the page control holding the eight channel pages
  Led,         // a round red status light, 18 x 18
  Terminal,    // multi-line read-only text, white on black, both scroll bars, fixed-pitch font
};

// Every control of the window. Names follow the names the rest of the
// system knows (Edit1, pagetab, Memo1, cmVendors<n>, ...).
enum class ControlId {
  // The common area.
  AccountGroup,
  AccountMarker,
  AccountLabel,
  Edit1,  // the account key
  Pagetab,
  StatusGroup,
  PortStatusLabel,
  ComLed1,  // CON
  ComLed2,  // CTS
  ComLed3,  // DSR
  ComLed4,  // Rx
  ComLed5,  // Tx
  ComLedCaption1,
  ComLedCaption2,
  ComLedCaption3,
  ComLedCaption4,
  ComLedCaption5,
  OpenButton,  // "Open": the connection test
  Label11,     // "Last Data Recevied :"
  TerminalLabel,
  Memo1,  // the terminal
  AppGroup,
  CheckBox3,           // "Write Detail Log File for Debug"
  SaveDebugLogButton,  // "Save" of the debug switch
  AboutButton,
  HelpButton,
  // One channel page; a ControlRef carries the channel number.
  PbxGroup,
  PbxMarker,
  VendorLabel,
  cmVendors,
  cmVendorsID,  // hidden twin of cmVendors: the identifiers
  ModelLabel,
  cmModels,
  cmModelsID,  // hidden twin of cmModels
  PbxIdLabel,
  cmPBXID,
  ConTypeLabel,
  cmConType,
  chkEnable,
  IpLabel,
  edtIP,
  PortLabel,
  edtPort,
  UserLabel,
  edtCon_User,
  PasswordLabel,
  edtConPass,
  ComPortButton,  // "Com Port Settings"
  SaveButton,     // the channel's "Save"
};

// A control of the window: channel 0 for the common area, 1..8 for a
// control on page "PBX info <channel>".
struct ControlRef {
  ControlId id = ControlId::AccountGroup;
  int channel = 0;
  friend bool operator==(const ControlRef&, const ControlRef&) = default;
};

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ControlSpec {
  ControlId id = ControlId::AccountGroup;
  ControlKind kind = ControlKind::Label;
  // A name a test or an accessibility tool may find the control by; page
  // controls carry the channel number after it (ControlName).
  std::string_view name = {};
  // The text shown on it or next to it: group, label, button and check-box
  // captions; empty for fields, lists, lights and the terminal (Memo1
  // starts with kTerminalStart).
  std::string_view caption = {};
  // The letter of the caption that, with Alt, presses a button, toggles a
  // check box or (for a label) moves the focus to `labelFor`; 0 for none.
  char mnemonic = 0;
  Rect rect = {};
  bool tabStop = false;
  bool hidden = false;    // never shown: the identifier twins
  bool disabled = false;  // at start
  bool centred = false;   // a label's text centred in its rectangle (else left-aligned)
  ControlId labelFor = id;  // the control a label names (itself: none)
  std::span<const std::string_view> items = {};  // the fixed items of a list
  ControlId twin = id;  // a catalogue list's hidden identifier twin (itself: none)
};

inline constexpr int kClientWidth = 757;
inline constexpr int kClientHeight = 575;
inline constexpr std::string_view kFormCaption = "TARVEX Collector Settings";
inline constexpr std::string_view kFormName = "frmSettings";
// The page control's area and the client area of one page in it: the
// place of the page controls is measured from the page's top left corner.
inline constexpr Rect kPagesRect{8, 66, 741, 194};
inline constexpr int kPageWidth = 733, kPageHeight = 164;
inline constexpr std::string_view kTerminalStart = "Waiting...";
// Label11 before the first arrival; an arrival shows it followed by " "
// and the date and time (ArrivalCaption).
inline constexpr std::string_view kArrivalCaption = "Last Data Recevied :";

// The common area, in tab order.
std::span<const ControlSpec> CommonControls();
// One channel page, in tab order; used for each of the eight channels.
std::span<const ControlSpec> PageControls();
// "PBX info <channel>".
std::string PageCaption(int channel);
// The description of a control (common or page).
const ControlSpec& Spec(ControlId id);
// The control's name: page controls end with the channel number.
std::string ControlName(const ControlRef& ref);
// The list's item selected at start: the channel's own number in cmPBXID,
// the first connection type, none elsewhere (-1).
int InitialIndex(const ControlRef& ref);

// "Last Data Recevied : <when>", with <when> the date and time of the last
// arrival as the view's locale writes them (short date, long time).
std::string ArrivalCaption(const std::string& when);

}  // namespace tarvex::settings
