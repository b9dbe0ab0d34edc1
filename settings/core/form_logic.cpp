#include "settings_core/form_logic.h"

#include "config/account_id.h"
#include "config/channel_settings.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"
#include "links/tcp_listen_link.h"
#include "platform/probe.h"
#include "settings_core/connection_session.h"
#include "settings_core/serial_port_owner.h"
#include "settings_core/shell.h"

namespace tarvex::settings {
namespace {

using I = ControlId;

// The four text fields of a page, in the order of FormLogic::fields_, with
// the settings they hold.
constexpr std::pair<ControlId, const char*> kFields[] = {
    {I::edtIP, "ConIP"}, {I::edtPort, "ConPort"}, {I::edtCon_User, "ConUser"}, {I::edtConPass, "ConPassword"}};

std::string PageName(int channel) { return "tab \"" + PageCaption(channel) + "\""; }

// Leading and trailing blanks and control characters go.
std::string TrimKey(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  return text.substr(begin, end - begin);
}

// C0 and C1 control characters (U+0000-U+001F, U+007F-U+009F) in UTF-8 text.
bool HasControlCharacter(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

struct FetchResult {
  bool reachable = true;
  CatalogueList list;
  std::vector<std::string> refused;
  std::string error;
};

// The probe, then the request; runs on a thread of its own.
template <typename Request>
FetchResult ProbeAndFetch(const std::string& probeTarget, CatalogueKind kind, Request request) {
  FetchResult r;
  r.reachable = ProbeInternetAlwaysTrue(probeTarget);
  if (!r.reachable) return r;
  try {
    r.list = request();
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  r.refused = RefuseUnstorableIds(kind, r.list);
  return r;
}

std::string StoredCatalogueUrl() {
  try {
    return ReadSettingOrDefault("CatalogueURL");
  } catch (const std::exception&) {
    // A value of the wrong type: fall back to the built-in address.
    const SettingInfo* info = FindSetting("CatalogueURL");
    return info ? std::string(info->defaultValue) : std::string();
  }
}

// The last entry whose identifier equals `id` exactly, or -1.
int LastIndexOf(const CatalogueList& list, const std::string& id) {
  for (std::size_t i = list.size(); i-- > 0;)
    if (list[i].id == id) return static_cast<int>(i);
  return -1;
}

std::optional<std::string> IdAt(const CatalogueList& list, int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= list.size()) return std::nullopt;
  return list[static_cast<std::size_t>(index)].id;
}

}  // namespace

FormLogic::FormLogic(FormView& view, SerialPortOwner& port, ConnectionSession& test)
    : view_(view),
      port_(port),
      test_(test),
      catalogueUrl_(CatalogueClient(StoredCatalogueUrl()).baseUrl()),
      vendors_(std::make_shared<CatalogueList>()),
      ui_([&view](std::function<void()> work) { view.Post(std::move(work)); }) {
  for (auto& models : models_) models = vendors_;  // empty alike
}

FormLogic::~FormLogic() = default;

std::optional<std::string> FormLogic::SelectedVendorId(int channel) const {
  return IdAt(*vendors_, view_.Index({I::cmVendors, channel}));
}

std::optional<std::string> FormLogic::SelectedModelId(int channel) const {
  return IdAt(*models_.at(channel - 1), view_.Index({I::cmModels, channel}));
}

// ---- events ----

void FormLogic::Clicked(const ControlRef& button) {
  switch (button.id) {
    case I::SaveButton: return SaveChannel();
    case I::ComPortButton: {
      const int n = view_.ActiveChannel();
      return view_.OpenSerialSetup(n, port_.Settings());
    }
    case I::SaveDebugLogButton: return SaveDebugLog();
    case I::OpenButton: return test_.Open(view_.ActiveChannel());
    case I::AboutButton: return view_.ShowAbout();
    case I::HelpButton: return view_.OpenAddress(std::string(kHelpPage));
    default: return;
  }
}

void FormLogic::Picked(const ControlRef& list) {
  if (list.id == I::cmVendors) VendorPicked(list.channel);
}

void FormLogic::Changed(const ControlRef& control) {
  StoredText* stored = nullptr;
  if (control.id == I::Edit1) stored = &accId_;
  for (std::size_t k = 0; k < std::size(kFields); ++k)
    if (control.id == kFields[k].first) stored = &fields_.at(control.channel - 1)[k];
  if (stored && stored->notLoaded()) {
    // A new text makes the field's text the value again.
    stored->Changed();
    view_.SetPlaceholder(control, {});
  }
  if (control.id == I::cmConType) ShowConnectionType(control.channel);
}

void FormLogic::SerialSetupClosed(int channel, const std::optional<SerialSettings>& chosen) {
  if (chosen) port_.ApplySettings(*chosen);
  // Stored whichever button closed the dialog.
  try {
    SaveComPortIni(port_.ComPortIni(channel), port_.Settings());
  } catch (const std::exception& e) {
    view_.ShowMessage(MessageKind::Error, std::string("Failed to store settings\n\n") + e.what());
    return;
  }
  try {
    WriteSetting(ChannelSetting("FirstSetting", channel), "1");
  } catch (const std::exception& e) {
    view_.ShowMessage(MessageKind::Error, e.what());
  }
}

// ---- load ----

void FormLogic::Shown() {
  if (shown_) return;
  shown_ = true;
  SetLoading(true);
  loadErrors_.clear();
  view_.ShowSplash(true);
  // Everything that needs no catalogue comes first: a catalogue that fails
  // leaves only vendor and model unloaded, and Save needs both picked.
  LoadStoredValues();
  FillVendors([this] { LoadStoredVendors(1); }, [this](const std::string& m) { FailLoad(m); });
}

void FormLogic::SetLoading(bool loading) {
  loading_ = loading;
  // Nothing may be saved from half-loaded fields.
  for (I id : {I::Edit1, I::Pagetab, I::SaveDebugLogButton, I::OpenButton, I::CheckBox3})
    view_.Enable({id, 0}, !loading);
}

void FormLogic::LoadStoredValues() {
  try {
    if (std::optional<std::string> text = accId_.Load(ReadSetting("AccID"), view_.Text({I::Edit1, 0})))
      view_.SetText({I::Edit1, 0}, *text);
  } catch (const std::exception& e) {
    view_.SetText({I::Edit1, 0}, {});
    accId_.MarkNotLoaded();
    view_.SetPlaceholder({I::Edit1, 0}, "(not loaded)");
    loadErrors_.push_back(NotLoadedMessage("AccID", e.what(), "the account key"));
  }
  for (int n = 1; n <= kChannelCount; ++n) LoadChannelValues(n);
  try {
    std::string debug = ReadSetting("DebugLog");
    if (!debug.empty()) view_.SetCheck({I::CheckBox3, 0}, ParseFlag(debug) ? Check::Checked : Check::Unchecked);
  } catch (const std::exception& e) {
    view_.SetCheck({I::CheckBox3, 0}, Check::Grey);
    loadErrors_.push_back(NotLoadedMessage("DebugLog", e.what(), "the debug check box"));
  }
}

// The channel's stored values that need no catalogue. A value that cannot
// be read or parsed leaves its control showing no value (no connection
// type, a grey Enable box, an empty field) and is named in the load's
// message.
void FormLogic::LoadChannelValues(int n) {
  auto load = [&](const char* setting, auto step, auto notLoaded) {
    const std::string name = ChannelSetting(setting, n);
    try {
      step(ReadSetting(name));
    } catch (const std::exception& e) {
      notLoaded();
      loadErrors_.push_back(NotLoadedMessage(name, e.what(), "it on " + PageName(n)));
    }
  };
  const ControlRef conType{I::cmConType, n};
  load("ConType", [&](const std::string& text) {
    // A type that the list does not hold shows none and is kept as stored.
    if (std::optional<int> type = ParseNumber(text))
      view_.SetIndex(conType, *type >= kConTypeSerial && *type <= kConTypeListen ? *type : -1);
  }, [&] { view_.SetIndex(conType, -1); });
  ShowConnectionType(n);
  for (std::size_t k = 0; k < std::size(kFields); ++k) {
    const ControlRef field{kFields[k].first, n};
    StoredText& stored = fields_.at(n - 1)[k];
    load(kFields[k].second, [&](const std::string& bytes) {
      if (std::optional<std::string> text = stored.Load(bytes, view_.Text(field))) view_.SetText(field, *text);
    }, [&] {
      view_.SetText(field, {});
      stored.MarkNotLoaded();
      view_.SetPlaceholder(field, "(not loaded)");
    });
  }
  const ControlRef enable{I::chkEnable, n};
  load("PBXEnable", [&](const std::string& text) {
    view_.SetCheck(enable, ParseFlag(text) ? Check::Checked : Check::Unchecked);
  }, [&] { view_.SetCheck(enable, Check::Grey); });
}

void FormLogic::LoadStoredVendors(int fromChannel) {
  for (int n = fromChannel; n <= kChannelCount; ++n) {
    std::string vendor;
    try {
      vendor = ReadSetting(ChannelSetting("PBXVendor", n));
    } catch (const std::exception& e) {
      return FailLoad(e.what());
    }
    if (vendor.empty()) continue;
    // With several equal identifiers the last one wins; with none the
    // selection stays as it was.
    if (int index = LastIndexOf(*vendors_, vendor); index >= 0) view_.SetIndex({I::cmVendors, n}, index);
    if (!SelectedVendorId(n)) {
      models_.at(n - 1) = std::make_shared<CatalogueList>();
      view_.SetCatalogue({I::cmModels, n}, models_.at(n - 1));
      return FailLoad("The PBX vendor \"" + vendor + "\" stored for channel " + std::to_string(n) +
                      " (setting PBXVendor" + std::to_string(n) + ") is not in the catalogue's vendor list. " +
                      "Pick the vendor and model on " + PageName(n) + " and press Save.");
    }
    return FillModels(
        n,
        [this, n] {
          try {
            std::string model = ReadSetting(ChannelSetting("PBXType", n));
            if (int index = model.empty() ? -1 : LastIndexOf(*models_.at(n - 1), model); index >= 0)
              view_.SetIndex({I::cmModels, n}, index);
          } catch (const std::exception& e) {
            return FailLoad(e.what());
          }
          LoadStoredVendors(n + 1);
        },
        [this](const std::string& m) { FailLoad(m); });
  }
  FinishLoad();
}

void FormLogic::FailLoad(const std::string& message) {
  loadErrors_.push_back(message);
  FinishLoad();
}

void FormLogic::FinishLoad() {
  view_.ShowSplash(false);
  SetLoading(false);
  std::string errors;
  for (const std::string& e : loadErrors_) errors += (errors.empty() ? "" : "\n\n") + e;
  if (!errors.empty()) view_.ShowMessage(MessageKind::Error, errors);
  view_.LoadFinished(errors.empty());
}

// ---- catalogue ----

void FormLogic::Report(const std::vector<std::string>& refused) {
  if (refused.empty()) return;
  std::string text;
  for (const std::string& r : refused) text += (text.empty() ? "" : "\n") + r;
  if (loading_) loadErrors_.push_back(text);
  else view_.ShowMessage(MessageKind::Error, text);
}

void FormLogic::FillVendors(Done done, Failed failed) {
  std::string target;
  try {
    target = ReadSettingOrDefault("ProbeTarget");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  ui_.Run(
      [target, url = catalogueUrl_] {
        return ProbeAndFetch(target, CatalogueKind::Vendors, [&] { return CatalogueClient(url).Vendors(); });
      },
      [this, done, failed](FetchResult r) {
        if (!r.reachable) return done();  // lists stay as they are
        // One step for all eight pages, whatever the length of the list.
        vendors_ = std::make_shared<const CatalogueList>(std::move(r.list));
        view_.SetCatalogue({I::cmVendors, 0}, vendors_);
        Report(r.refused);
        if (!r.error.empty()) return failed(r.error);
        done();
      });
}

void FormLogic::FillModels(int channel, Done done, Failed failed) {
  // Emptied at once: a Save must never pair the new vendor with an old model.
  models_.at(channel - 1) = std::make_shared<CatalogueList>();
  view_.SetCatalogue({I::cmModels, channel}, models_.at(channel - 1));
  std::optional<std::string> vendor = SelectedVendorId(channel);
  if (!vendor)
    return failed("No PBX vendor is selected on " + PageName(channel) +
                  ", so its models cannot be listed. Pick a vendor first.");
  std::string target;
  try {
    target = ReadSettingOrDefault("ProbeTarget");
  } catch (const std::exception& e) {
    return failed(e.what());
  }
  const int request = ++modelRequest_.at(channel - 1);
  ui_.Run(
      [target, url = catalogueUrl_, id = *vendor] {
        return ProbeAndFetch(target, CatalogueKind::Models, [&] { return CatalogueClient(url).Models(id); });
      },
      [this, channel, request, done, failed](FetchResult r) {
        // A later pick on the same page has overtaken this request.
        if (request != modelRequest_.at(channel - 1)) return;
        if (!r.reachable) return done();
        models_.at(channel - 1) = std::make_shared<const CatalogueList>(std::move(r.list));
        view_.SetCatalogue({I::cmModels, channel}, models_.at(channel - 1));
        Report(r.refused);
        if (!r.error.empty()) return failed(r.error);
        done();
      });
}

void FormLogic::VendorPicked(int channel) {
  FillModels(
      channel, [this, channel] { view_.ModelsFilled(channel); },
      [this](const std::string& m) { view_.ShowMessage(MessageKind::Error, m); });
}

// Captions, hints and enabled fields for the chosen connection type.
void FormLogic::ShowConnectionType(int n) {
  const bool listen = view_.Index({I::cmConType, n}) == kConTypeListen;
  view_.SetCaption({I::IpLabel, n}, listen ? "PBX IP" : "IP");
  view_.SetCaption({I::PortLabel, n}, listen ? "LISTEN PORT" : "PORT");
  view_.SetPlaceholder({I::edtIP, n}, listen ? "PBX address, e.g. 192.168.1.20" : "");
  view_.SetTip({I::edtIP, n}, listen ? "The PBX's IP address (IPv4 or IPv6): the only address allowed to connect. "
                                       "Set the PBX up to send its call records to this computer."
                                     : "");
  view_.SetPlaceholder({I::edtPort, n}, listen ? "port to listen on" : "");
  view_.SetTip({I::edtPort, n},
               listen ? "The port (1 to 65535) on which the collector listens for the PBX's connection." : "");
  // The PBX logs in nowhere: it calls in. What the fields hold is kept.
  for (I id : {I::edtCon_User, I::edtConPass, I::UserLabel, I::PasswordLabel}) view_.Enable({id, n}, !listen);
}

// ---- saving ----

void FormLogic::Refuse(const std::string& message) {
  view_.ShowMessage(MessageKind::Error, message);
  view_.SaveFinished(false);
}

// Why the chosen connection type cannot work with the fields as typed;
// empty when it can. Only "TCP/IP LISTEN" needs checking: the PBX's IP
// address and the port to listen on (1 to 65535) are required there.
std::string FormLogic::ConnectionProblem(int n) const {
  if (view_.Index({I::cmConType, n}) != kConTypeListen) return {};
  // The service's own check of the address, so that what is saved here is
  // what it accepts at start-up.
  if (std::string problem = AllowedPeerProblem(view_.Text({I::edtIP, n})); !problem.empty())
    return "TCP/IP LISTEN on " + PageName(n) + ": " + problem + ".";
  const std::string port = view_.Text({I::edtPort, n});
  std::optional<int> number;
  try {
    number = ParseNumber(port);
  } catch (const std::exception&) {
  }
  if (!number || *number < 1 || *number > 65535)
    return "TCP/IP LISTEN on " + PageName(n) + ": the port to listen on must be a number from 1 to 65535" +
           (port.empty() ? std::string() : ", not '" + port + "'") + ".";
  return {};
}

void FormLogic::SaveChannel() {
  if (saving_) return;
  const int n = view_.ActiveChannel();
  const std::optional<std::string> model = SelectedModelId(n);
  const std::optional<std::string> vendor = SelectedVendorId(n);
  if (!vendor || !model)
    return Refuse("Select the PBX vendor and the model on " + PageName(n) + " before saving. Nothing was saved.");
  const std::string key = TrimKey(view_.Text({I::Edit1, 0}));
  if (HasControlCharacter(key))
    return Refuse("The account key contains control characters (such as a tab or a line break). "
                  "Type the key again without them. Nothing was saved.");
  if (!ValidAccountId(key))
    return Refuse("The account key must not contain \"/\" or \"..\": it names the account's folder in the "
                  "storage. Type the key again as you were given it. Nothing was saved.");
  if (const std::string problem = ConnectionProblem(n); !problem.empty())
    return Refuse(problem + " Nothing was saved.");

  SettingValues values = {{ChannelSetting("PBXType", n), *model},
                          {ChannelSetting("PBXVendor", n), *vendor},
                          {ChannelSetting("PBXID", n), std::to_string(view_.Index({I::cmPBXID, n}) + 1)}};
  // A value whose stored form could not be loaded stays as it is stored.
  if (Check enable = view_.CheckState({I::chkEnable, n}); enable != Check::Grey)
    values.emplace_back(ChannelSetting("PBXEnable", n), enable == Check::Checked ? "1" : "0");
  if (int type = view_.Index({I::cmConType, n}); type >= 0)
    values.emplace_back(ChannelSetting("ConType", n), std::to_string(type));
  for (std::size_t k = 0; k < std::size(kFields); ++k)
    if (std::optional<std::string> bytes = fields_.at(n - 1)[k].Bytes(view_.Text({kFields[k].first, n})))
      values.emplace_back(ChannelSetting(kFields[k].second, n), *bytes);
  const std::optional<std::string> accId = accId_.Bytes(key);
  if (view_.Text({I::Edit1, 0}) != key) view_.SetText({I::Edit1, 0}, key);
  values.emplace_back(ChannelSetting("FirstSetting", n), "1");
  values.emplace_back("FirstSetting", "1");
  values.emplace_back("Login", "1");
  values.emplace_back("PackageLevel", "4");
  if (accId) values.emplace_back("AccID", *accId);
  Save(std::move(values));
}

void FormLogic::SaveDebugLog() {
  if (saving_) return;
  const Check debug = view_.CheckState({I::CheckBox3, 0});
  if (debug == Check::Grey)
    return Refuse("The stored DebugLog value could not be loaded. Tick or clear \"Write Detail Log File for "
                  "Debug\" first. Nothing was saved.");
  Save({{"DebugLog", debug == Check::Checked ? "1" : "0"}});
}

// One replacement of the store, off the window's thread; the Save buttons
// wait for it so that two saves cannot overtake each other.
void FormLogic::Save(SettingValues values) {
  SetSaving(true);
  ui_.Run(
      [values = std::move(values)] {
        try {
          WriteSettings(values);
        } catch (const std::exception& e) {
          return std::string(e.what());
        }
        return std::string();
      },
      [this](const std::string& error) {
        SetSaving(false);
        if (!error.empty()) view_.ShowMessage(MessageKind::Error, error);
        else view_.ShowMessage(MessageKind::Information, "Saved..");
        view_.SaveFinished(error.empty());
      });
}

void FormLogic::SetSaving(bool saving) {
  saving_ = saving;
  for (int n = 1; n <= kChannelCount; ++n) view_.Enable({I::SaveButton, n}, !saving);
  view_.Enable({I::SaveDebugLogButton, 0}, !saving);
}

}  // namespace tarvex::settings
