/*
 * Declares every known setting once, with its stored name, whether it is stored per channel (name
 * plus a one-digit suffix), its kind, default text and meaning. It also turns stored text into
 * numbers and flags. FindSetting maps a stored name back to its row, and the default, number and
 * flag readers all go through it, so a name missing from the table has no default and cannot be
 * read typed. Bad stored text raises SettingsError, which NamingSetting re-throws with the
 * setting's name; asking a helper about a name declared with another kind raises std::logic_error.
 */
#include "config/settings_catalogue.h"

#include <array>
#include <cctype>
#include <charconv>
#include <stdexcept>

#include "config/settings_store.h"
#include "config/upload_regions.h"

namespace tarvex {
namespace {

using K = SettingKind;

// A name may appear twice, once global and once per channel: the two rows match disjoint stored
// names (with a suffix or without), so FindSetting finds at most one. Defaults are text even for
// numbers. Row n of the region table gives S3Endpoint<n> its default.
constexpr std::array kCatalogue = {
    SettingInfo{"AccID", false, K::Text, "", "account key sent with every upload"},
    SettingInfo{"Login", false, K::Flag, "", "1 when the account is validated"},
    SettingInfo{"PackageLevel", false, K::Number, "", "service tier 1..4, selects the cadence"},
    SettingInfo{"FirstSetting", false, K::Text, "", "not empty once channels are configured"},
    SettingInfo{"FirstSetting", true, K::Text, "", "written by the settings form"},
    SettingInfo{"DebugLog", false, K::Flag, "", "1 switches the activity log on"},
    SettingInfo{"DebugOutPutType", false, K::Flag, "", "1 writes the activity log to Log/App/Logs.log"},
    SettingInfo{"AppPath", false, K::Text, "", "the service's own directory, written at start"},
    SettingInfo{"Pass", false, K::Secret, "", "service logon password (unused on Linux)"},
    SettingInfo{"PBXVendor", true, K::Text, "", "catalogue id of the channel's vendor"},
    SettingInfo{"PBXType", true, K::Number, "", "catalogue id of the channel's PBX model"},
    SettingInfo{"PBXType", false, K::Number, "", "model of channel 1 when PBXType1 is empty"},
    SettingInfo{"PBXID", true, K::Number, "", "the channel's PBX number"},
    SettingInfo{"PBXEnable", true, K::Flag, "", "1 opens the channel at start"},
    SettingInfo{"ConType", true, K::Number, "", "0 serial port, 1 telnet, 2 listen for the PBX's call"},
    SettingInfo{"ConIP", true, K::Text, "", "telnet host; when listening, the only PBX address let in"},
    SettingInfo{"ConPort", true, K::Number, "", "telnet TCP port, or the port to listen on"},
    SettingInfo{"ListenAddress", true, K::Text, "", "when listening, the local IP address to listen on; empty: every address"},
    SettingInfo{"ConUser", true, K::Text, "", "telnet user name"},
    SettingInfo{"ConPassword", true, K::Secret, "", "telnet password"},
    SettingInfo{"RawBufferLimit", false, K::Number, "4194304", "bytes of a channel's current minute kept in memory; past it they are in the raw file and the buffer starts again"},
    SettingInfo{"RawBacklogLimit", false, K::Number, "33554432", "bytes per channel kept in memory while the disk takes none; past it TCP links stop reading and serial data is dropped"},
    SettingInfo{"ProbeTarget", false, K::Text, "8.8.8.8", "address pinged to tell whether the internet is reachable"},
    SettingInfo{"S3AccessKey", false, K::Text, "", "storage access key id"},
    SettingInfo{"S3SecretKey", false, K::Secret, "", "storage secret access key"},
    SettingInfo{"S3Endpoint0", false, K::Text, kRegionRows[0].endpoint, "storage endpoint, region row 0"},
    SettingInfo{"S3Endpoint1", false, K::Text, kRegionRows[1].endpoint, "storage endpoint, region row 1"},
    SettingInfo{"S3Endpoint2", false, K::Text, kRegionRows[2].endpoint, "storage endpoint, region row 2"},
    SettingInfo{"S3Endpoint3", false, K::Text, kRegionRows[3].endpoint, "storage endpoint, region row 3"},
    SettingInfo{"S3Endpoint4", false, K::Text, kRegionRows[4].endpoint, "storage endpoint, region row 4"},
    SettingInfo{"S3Endpoint5", false, K::Text, kRegionRows[5].endpoint, "storage endpoint, region row 5"},
    SettingInfo{"S3Endpoint6", false, K::Text, kRegionRows[6].endpoint, "storage endpoint, region row 6"},
    SettingInfo{"S3Endpoint7", false, K::Text, kRegionRows[7].endpoint, "storage endpoint, region row 7"},
    SettingInfo{"UploadConcurrency", false, K::Number, "16", "compressed files uploaded at once (1 to 64), each over a connection of its own; 1 sends one after the other"},
    SettingInfo{"UpdateSite", false, K::Text, "https://update.halvorn.com", "update site base address; stored empty, the hourly check is not armed"},
    SettingInfo{"UpdatePublicKey", false, K::Text, TARVEX_PUBLISHER_KEY, "publisher's Ed25519 public key (base64 of 32 bytes) that every update must be signed with; the build's key when not stored; stored empty or none built in: no self-update"},
    SettingInfo{"UpdateAllowHttp", false, K::Flag, "", "1 lets a plain http:// update site be used (a private or test site); signatures are checked all the same"},
    SettingInfo{"CatalogueURL", false, K::Text, "https://catalogue.halvorn.com/api/", "PBX catalogue web API base address"},
};

// Only one character counts, from '1' to '0' + kChannelCount, so "0", "01" and two-digit suffixes
// never name a channel.
bool IsChannelSuffix(std::string_view s) {
  return s.size() == 1 && s[0] >= '1' && s[0] <= '0' + kChannelCount;
}

}  // namespace

std::span<const SettingInfo> SettingsCatalogue() { return kCatalogue; }

// A row matches when the stored name is its name followed by exactly what the row allows.
// "PBXType1" leaves "1", which only the per-channel row takes; "PBXType" leaves nothing, which
// only the global row takes; "AccID2" matches no row and gives nullptr.
const SettingInfo* FindSetting(std::string_view storedName) {
  for (const auto& info : kCatalogue) {
    if (!storedName.starts_with(info.name)) continue;
    std::string_view rest = storedName.substr(info.name.size());
    if (info.perChannel ? IsChannelSuffix(rest) : rest.empty()) return &info;
  }
  return nullptr;
}

// A stored value wins even when empty, which is how a stored empty UpdateSite disarms the check.
// Only an absent value falls back to the default, and an unknown name gives empty text.
std::string ReadSettingOrDefault(std::string_view storedName) {
  if (HasSetting(storedName)) return ReadSetting(storedName);
  const SettingInfo* info = FindSetting(storedName);
  return info ? std::string(info->defaultValue) : std::string();
}

// The whole text must be a decimal int: from_chars skips no blanks and stops at the first
// non-digit, so " 7", "7x" and values past int's range fail. One leading '+' is allowed ("+7"
// gives 7), but "+-7" is refused by the last test. The message names only the text; callers add
// the setting.
int StrToInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes no '+'
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits[0] == '-' && text[0] == '+'))
    throw SettingsError("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

// Meant for table defaults only, so a missing row, a non-number row or an empty default is a
// programming error (logic_error). Example: "UploadConcurrency" gives 16.
int DefaultNumber(std::string_view name) {
  const SettingInfo* info = FindSetting(name);
  if (!info || info->kind != SettingKind::Number || info->defaultValue.empty())
    throw std::logic_error("setting " + std::string(name) + " has no default number");
  return StrToInt(info->defaultValue);
}

// Empty text means unset and gives nullopt; other text must parse or throw.
std::optional<int> ParseNumber(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return StrToInt(text);
}

// Empty and "0" are off and only the number 1 is on, so "+1" is on and "2" off; non-numeric text
// throws.
bool ParseFlag(std::string_view text) { return !text.empty() && StrToInt(text) == 1; }

namespace {

// Runs `parse` of the value stored under `storedName`; its error names the
// setting.
template <typename Parse>
auto NamingSetting(std::string_view storedName, Parse parse) {
  try {
    return parse();
  } catch (const SettingsError& e) {
    // Same message, but Setting() now names the value. Other exception types, such as ReadKind's
    // logic_error, pass through unchanged.
    throw SettingsError(e.what(), std::string(storedName));
  }
}

// The stored value of a setting declared with `kind`.
std::string ReadKind(std::string_view storedName, SettingKind kind) {
  // Reading a Text setting as a number, or an uncatalogued name, is a caller's mistake, not bad
  // stored data.
  const SettingInfo* info = FindSetting(storedName);
  if (!info || info->kind != kind)
    throw std::logic_error("setting " + std::string(storedName) + " is not declared with this kind");
  return ReadSetting(storedName);
}

}  // namespace

// Unlike ReadNumberSetting, empty text throws here, since StrToInt refuses it.
int ParseStoredInt(std::string_view storedName, std::string_view text) {
  return NamingSetting(storedName, [&] { return StrToInt(text); });
}

std::optional<int> ReadNumberSetting(std::string_view storedName) {
  return NamingSetting(storedName, [&] { return ParseNumber(ReadKind(storedName, SettingKind::Number)); });
}

bool ReadFlagSetting(std::string_view storedName) {
  return NamingSetting(storedName, [&] { return ParseFlag(ReadKind(storedName, SettingKind::Flag)); });
}

// Refuses '/' and ".." anywhere in the id; the empty id passes.
bool ValidAccountId(std::string_view accId) {
  return accId.find('/') == std::string_view::npos && accId.find("..") == std::string_view::npos;
}

// AccID has its own rule. Otherwise only Number and Flag rows are tested, and Text, Secret and
// unknown names pass as they are. Empty text passes as unset.
void CheckSettingValue(std::string_view storedName, std::string_view value) {
  if (storedName == "AccID" && !ValidAccountId(value))
    throw SettingsError("AccID must not hold \"/\" or \"..\": the service would not validate the account");
  const SettingInfo* info = FindSetting(storedName);
  if (!info || (info->kind != SettingKind::Number && info->kind != SettingKind::Flag)) return;
  std::optional<int> number;
  try {
    number = ParseNumber(value);
  } catch (const SettingsError& e) {
    // A flag passes this check with any integer, such as "2", which ParseFlag then reads as off.
    const char* takes = info->kind == SettingKind::Flag ? " takes 1 (on) or 0 (off): " : " takes a decimal number: ";
    throw SettingsError(std::string(storedName) + takes + e.what());
  }
  // A port the service could neither call nor listen on stops its start-up.
  if (info->name == "ConPort" && number && (*number < 1 || *number > 65535))
    throw SettingsError(std::string(storedName) + " takes a TCP port, 1 to 65535: '" + std::string(value) +
                        "' is none");
}

// Does no range check: ("ConPort", 12) gives "ConPort12", which FindSetting does not recognise.
std::string ChannelSetting(std::string_view name, int channel) {
  return std::string(name) + std::to_string(channel);
}

}  // namespace tarvex
