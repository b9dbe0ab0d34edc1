// The setting catalogue's parsers on arbitrary names and values, as
// tarvexctl and the service meet them. Input: NAME \0 VALUE. Checks:
// - a value CheckSettingValue lets be stored is one the service's strict
//   parse reads back (nothing tarvexctl saves can stop the start-up);
// - a refused value is refused with SettingsError alone, and only when the
//   service could not read it or a port is out of range;
// - a number parses back from its own text; an AccID is refused exactly
//   when ValidAccountId says so.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings_catalogue.h"
#include "config/settings_store.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t nul = input.find('\0');
  const std::string_view name = nul == std::string_view::npos ? std::string_view("PBXEnable1") : input.substr(0, nul);
  const std::string_view value = nul == std::string_view::npos ? input : input.substr(nul + 1);

  bool storable = true;
  try {
    tarvex::CheckSettingValue(name, value);
  } catch (const tarvex::SettingsError&) {
    storable = false;
  }
  if (name == "AccID") Check(storable == tarvex::ValidAccountId(value));

  const tarvex::SettingInfo* info = tarvex::FindSetting(name);
  if (info && (info->kind == tarvex::SettingKind::Number || info->kind == tarvex::SettingKind::Flag)) {
    std::optional<int> number;
    bool parsed = true;
    try {
      number = tarvex::ParseNumber(value);
      (void)tarvex::ParseFlag(value);
      (void)tarvex::ParseStoredInt(name, value.empty() ? "0" : value);
    } catch (const tarvex::SettingsError& e) {
      parsed = false;
      Check(e.Setting().empty() || e.Setting() == name);
    }
    // Storable means readable; the one other refusal is a port out of range.
    if (storable) Check(parsed);
    else Check(!parsed || (info->name == "ConPort" && number && (*number < 1 || *number > 65535)));
    if (number) Check(tarvex::StrToInt(std::to_string(*number)) == *number);
  }
  return 0;
}
