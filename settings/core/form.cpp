/*
 * Describes the settings window as data: one constant table of control specs for the common area,
 * which appears once, and one for a page, which is repeated for each channel. The functions here
 * turn a control identifier into its spec, its window name, its page caption and its starting
 * selection. Lookups choose a table by where the identifier falls in the ControlId order, so that
 * order decides which table is searched. Page controls share one spec across all channels and are
 * told apart only by the channel number added to their name. Vendor and model lists each have a
 * hidden twin list placed on the same rectangle.
 */
#include "settings_core/form.h"

#include <array>
#include <stdexcept>

namespace tarvex::settings {
namespace {

using K = ControlKind;
using I = ControlId;

// Twenty PBX numbers for cmPBXID, which is created disabled. InitialIndex selects entry n on
// channel n, so a channel above 20 would index past this list.
constexpr std::string_view kPbxIds[] = {"1",  "2",  "3",  "4",  "5",  "6",  "7",  "8",  "9",  "10",
                                        "11", "12", "13", "14", "15", "16", "17", "18", "19", "20"};
// Positions are the stored values: kConTypeSerial, kConTypeTelnet, kConTypeListen.
constexpr std::string_view kConTypes[] = {"COM PORT", "TCP/IP", "TCP/IP LISTEN"};

// Rows of the common area: the account group, the page control, the status
// group and the application settings, as the window is laid out top down.
constexpr ControlSpec kCommon[] = {
    {.id = I::AccountGroup, .kind = K::Group, .name = "AccountGroup", .caption = "Account Information",
     .rect = {8, 4, 741, 56}},
    {.id = I::AccountMarker, .kind = K::StepMarker, .name = "AccountMarker", .caption = "1", .rect = {18, 18, 26, 38}},
    {.id = I::AccountLabel, .kind = K::Label, .name = "AccountLabel", .caption = "Account Key", .mnemonic = 'K',
     .rect = {54, 29, 84, 17}, .labelFor = I::Edit1},
    {.id = I::Edit1, .kind = K::Edit, .name = "accountKeyEdit", .rect = {140, 26, 596, 23}, .tabStop = true},
    {.id = I::Pagetab, .kind = K::Pages, .name = "pagetab", .rect = kPagesRect, .tabStop = true},
    {.id = I::StatusGroup, .kind = K::Group, .name = "StatusGroup", .caption = "Com Port Status",
     .rect = {8, 264, 741, 250}},
    {.id = I::PortStatusLabel, .kind = K::Label, .name = "PortStatusLabel", .caption = "Port Status :",
     .rect = {20, 284, 120, 17}},
    {.id = I::ComLed1, .kind = K::Led, .name = "ComLed1", .rect = {26, 306, 18, 18}},
    {.id = I::ComLed2, .kind = K::Led, .name = "ComLed2", .rect = {66, 306, 18, 18}},
    {.id = I::ComLed3, .kind = K::Led, .name = "ComLed3", .rect = {106, 306, 18, 18}},
    {.id = I::ComLed4, .kind = K::Led, .name = "ComLed4", .rect = {146, 306, 18, 18}},
    {.id = I::ComLed5, .kind = K::Led, .name = "ComLed5", .rect = {186, 306, 18, 18}},
    {.id = I::ComLedCaption1, .kind = K::Label, .name = "ComLedCaption1", .caption = "CON",
     .rect = {15, 326, 40, 15}, .centred = true},
    {.id = I::ComLedCaption2, .kind = K::Label, .name = "ComLedCaption2", .caption = "CTS",
     .rect = {55, 326, 40, 15}, .centred = true},
    {.id = I::ComLedCaption3, .kind = K::Label, .name = "ComLedCaption3", .caption = "DSR",
     .rect = {95, 326, 40, 15}, .centred = true},
    {.id = I::ComLedCaption4, .kind = K::Label, .name = "ComLedCaption4", .caption = "Rx",
     .rect = {135, 326, 40, 15}, .centred = true},
    {.id = I::ComLedCaption5, .kind = K::Label, .name = "ComLedCaption5", .caption = "Tx",
     .rect = {175, 326, 40, 15}, .centred = true},
    {.id = I::OpenButton, .kind = K::Button, .name = "openButton", .caption = "Open", .mnemonic = 'O',
     .rect = {20, 352, 90, 26}, .tabStop = true},
    {.id = I::Label11, .kind = K::Label, .name = "Label11", .caption = kArrivalCaption, .rect = {20, 484, 286, 17}},
    {.id = I::TerminalLabel, .kind = K::Label, .name = "TerminalLabel", .caption = "Terminal ",
     .rect = {318, 284, 120, 17}},
    {.id = I::Memo1, .kind = K::Terminal, .name = "terminalView", .rect = {318, 304, 419, 198}, .tabStop = true},
    {.id = I::AppGroup, .kind = K::Group, .name = "AppGroup", .caption = "Application Settings",
     .rect = {8, 518, 741, 50}},
    {.id = I::CheckBox3, .kind = K::CheckBox, .name = "debugLogCheck", .caption = "Write Detail Log File for Debug",
     .mnemonic = 'W', .rect = {20, 539, 230, 19}, .tabStop = true},
    {.id = I::SaveDebugLogButton, .kind = K::Button, .name = "saveDebugLogButton", .caption = "Save", .mnemonic = 'v',
     .rect = {258, 535, 80, 26}, .tabStop = true},
    {.id = I::AboutButton, .kind = K::Button, .name = "aboutButton", .caption = "About", .mnemonic = 'A',
     .rect = {578, 535, 76, 26}, .tabStop = true},
    {.id = I::HelpButton, .kind = K::Button, .name = "helpButton", .caption = "Help", .mnemonic = 'H',
     .rect = {660, 535, 76, 26}, .tabStop = true},
};

// One page: the vendor, model and PBX number on the left, the connection on
// the right, the buttons below.
constexpr ControlSpec kPage[] = {
    {.id = I::PbxGroup, .kind = K::Group, .name = "PbxGroup", .caption = "PBX Information", .rect = {6, 4, 721, 154}},
    {.id = I::PbxMarker, .kind = K::StepMarker, .name = "PbxMarker", .caption = "2", .rect = {16, 22, 26, 38}},
    {.id = I::VendorLabel, .kind = K::Label, .name = "VendorLabel", .caption = "Vendor", .mnemonic = 'V',
     .rect = {50, 30, 78, 17}, .labelFor = I::cmVendors},
    {.id = I::cmVendors, .kind = K::DropDown, .name = "cmVendors", .rect = {130, 26, 176, 23}, .tabStop = true,
     .twin = I::cmVendorsID},
    {.id = I::cmVendorsID, .kind = K::DropDown, .name = "cmVendorsID", .rect = {130, 26, 176, 23}, .hidden = true},
    {.id = I::ModelLabel, .kind = K::Label, .name = "ModelLabel", .caption = "Model", .mnemonic = 'M',
     .rect = {50, 62, 78, 17}, .labelFor = I::cmModels},
    {.id = I::cmModels, .kind = K::DropDown, .name = "cmModels", .rect = {130, 58, 176, 23}, .tabStop = true,
     .twin = I::cmModelsID},
    {.id = I::cmModelsID, .kind = K::DropDown, .name = "cmModelsID", .rect = {130, 58, 176, 23}, .hidden = true},
    {.id = I::PbxIdLabel, .kind = K::Label, .name = "PbxIdLabel", .caption = "PBX ID", .rect = {50, 94, 78, 17}},
    {.id = I::cmPBXID, .kind = K::DropDown, .name = "cmPBXID", .rect = {130, 90, 176, 23}, .disabled = true,
     .items = kPbxIds},
    {.id = I::ConTypeLabel, .kind = K::Label, .name = "ConTypeLabel", .caption = "Connection Type", .mnemonic = 'T',
     .rect = {316, 30, 104, 17}, .labelFor = I::cmConType},
    {.id = I::cmConType, .kind = K::DropDown, .name = "cmConType", .rect = {422, 26, 120, 23}, .tabStop = true,
     .items = kConTypes},
    {.id = I::chkEnable, .kind = K::CheckBox, .name = "chkEnable", .caption = "Enable", .mnemonic = 'E',
     .rect = {552, 28, 100, 19}, .tabStop = true},
    {.id = I::IpLabel, .kind = K::Label, .name = "IpLabel", .caption = "IP", .mnemonic = 'I',
     .rect = {316, 62, 104, 17}, .labelFor = I::edtIP},
    {.id = I::edtIP, .kind = K::Edit, .name = "edtIP", .rect = {422, 58, 120, 23}, .tabStop = true},
    {.id = I::PortLabel, .kind = K::Label, .name = "PortLabel", .caption = "PORT", .mnemonic = 'P',
     .rect = {552, 62, 78, 17}, .labelFor = I::edtPort},
    {.id = I::edtPort, .kind = K::Edit, .name = "edtPort", .rect = {632, 58, 86, 23}, .tabStop = true},
    {.id = I::UserLabel, .kind = K::Label, .name = "UserLabel", .caption = "USER", .mnemonic = 'U',
     .rect = {316, 94, 104, 17}, .labelFor = I::edtCon_User},
    {.id = I::edtCon_User, .kind = K::Edit, .name = "edtCon_User", .rect = {422, 90, 120, 23}, .tabStop = true},
    {.id = I::PasswordLabel, .kind = K::Label, .name = "PasswordLabel", .caption = "Password", .mnemonic = 'w',
     .rect = {552, 94, 78, 17}, .labelFor = I::edtConPass},
    {.id = I::edtConPass, .kind = K::Password, .name = "edtConPass", .rect = {632, 90, 86, 23}, .tabStop = true},
    {.id = I::ComPortButton, .kind = K::Button, .name = "serialSetupButton", .caption = "Com Port Settings",
     .mnemonic = 'C', .rect = {458, 124, 140, 26}, .tabStop = true},
    {.id = I::SaveButton, .kind = K::Button, .name = "saveButton", .caption = "Save", .mnemonic = 'S',
     .rect = {606, 124, 112, 26}, .tabStop = true},
};

// Depends on the ControlId enumeration order: every identifier from PbxGroup onward is treated as
// a page control. A common control declared after PbxGroup, or a page control declared before it,
// would be looked up in the wrong table, and Spec would then throw.
bool OnPage(ControlId id) { return id >= I::PbxGroup; }

}  // namespace

// The tables are namespace-scope constexpr arrays, so the returned span stays valid for the whole
// program.
std::span<const ControlSpec> CommonControls() { return kCommon; }

std::span<const ControlSpec> PageControls() { return kPage; }

// For example, channel 3 gives "PBX info 3".
std::string PageCaption(int channel) { return "PBX info " + std::to_string(channel); }

// Searches the table that OnPage chooses from start to end and returns the first spec with a
// matching identifier.
const ControlSpec& Spec(ControlId id) {
  for (const ControlSpec& s : OnPage(id) ? PageControls() : CommonControls())
    if (s.id == id) return s;
  // This is reached only when the identifier is missing from the table its position in the
  // enumeration points to.
  throw std::logic_error("no control description");
}

// Builds the window name of one concrete control from the shared spec name.
std::string ControlName(const ControlRef& ref) {
  std::string name(Spec(ref.id).name);
  // Page controls get the channel appended, so edtIP on channel 2 becomes "edtIP2". Common
  // controls keep the bare name, and the channel is ignored for them.
  return OnPage(ref.id) ? name + std::to_string(ref.channel) : name;
}

// Gives the list position a drop-down starts on before any stored value is loaded.
int InitialIndex(const ControlRef& ref) {
  // Channel 1 gets index 0, which is "1", and channel 20 gets index 19, which is "20". The channel
  // must therefore run from 1 to 20 for the index to stay inside kPbxIds.
  if (ref.id == I::cmPBXID) return ref.channel - 1;  // channel n always carries PBX number n
  // Index 0 is the first connection type, "COM PORT".
  if (ref.id == I::cmConType) return 0;
  // Every other control starts at -1.
  return -1;
}

// Appends one space and then `when` to the fixed arrival caption. The same kArrivalCaption is also
// used as Label11's initial caption in kCommon.
std::string ArrivalCaption(const std::string& when) { return std::string(kArrivalCaption) + " " + when; }

}  // namespace tarvex::settings
