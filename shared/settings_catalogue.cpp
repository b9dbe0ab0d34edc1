/*
 * Holds the one table of known setting names and answers lookups against it. A stored name, which
 * may end in a channel digit, is matched to its entry by prefix and suffix. A read falls back to
 * the entry's default only when nothing at all is stored under the name. Values are parsed as
 * strict integers, and channel-numbered names are built by appending the number.
 */
#include "shared/settings_catalogue.h"

#include <array>
#include <cctype>
#include <charconv>

#include "shared/settings_store.h"

namespace tarvex {
namespace {

// Order matters: FindSetting returns the first entry that fits, so a name listed both plain and
// per channel (FirstSetting, PBXType) resolves by its suffix. "PBXType" meets the plain entry,
// while "PBXType1" skips it because its rest is not empty and meets the per-channel one.
constexpr std::array kCatalogue = {
    SettingInfo{"AccID", false, false, "", "account key sent with every upload"},
    SettingInfo{"Login", false, false, "", "1 when the account is validated"},
    SettingInfo{"PackageLevel", false, false, "", "service tier 1..4, selects the cadence"},
    SettingInfo{"FirstSetting", false, false, "", "not empty once channels are configured"},
    SettingInfo{"FirstSetting", true, false, "", "written by the settings form"},
    SettingInfo{"DebugLog", false, false, "", "1 switches the activity log on"},
    SettingInfo{"DebugOutPutType", false, false, "", "1 writes the activity log to Log/App/Logs.log"},
    SettingInfo{"AppPath", false, false, "", "the service's own directory, written at start"},
    SettingInfo{"Pass", false, true, "", "service logon password (unused on Linux)"},
    SettingInfo{"PBXVendor", true, false, "", "catalogue id of the channel's vendor"},
    SettingInfo{"PBXType", true, false, "", "catalogue id of the channel's PBX model"},
    SettingInfo{"PBXType", false, false, "", "model of channel 1 when PBXType1 is empty"},
    SettingInfo{"PBXID", true, false, "", "the channel's PBX number"},
    SettingInfo{"PBXEnable", true, false, "", "1 opens the channel at start"},
    SettingInfo{"ConType", true, false, "", "0 serial port, 1 telnet"},
    SettingInfo{"ConIP", true, false, "", "telnet host"},
    SettingInfo{"ConPort", true, false, "", "telnet TCP port"},
    SettingInfo{"ConUser", true, false, "", "telnet user name"},
    SettingInfo{"ConPassword", true, true, "", "telnet password"},
    SettingInfo{"ProbeTarget", false, false, "8.8.8.8", "address pinged to tell whether the internet is reachable"},
    SettingInfo{"S3AccessKey", false, false, "", "storage access key id"},
    SettingInfo{"S3SecretKey", false, true, "", "storage secret access key"},
    SettingInfo{"S3Endpoint0", false, false, "https://s3.amazonaws.com", "storage endpoint, region row 0"},
    SettingInfo{"S3Endpoint1", false, false, "https://s3.us-west-2.amazonaws.com", "storage endpoint, region row 1"},
    SettingInfo{"S3Endpoint2", false, false, "https://s3.us-west-1.amazonaws.com", "storage endpoint, region row 2"},
    SettingInfo{"S3Endpoint3", false, false, "https://s3.eu-west-1.amazonaws.com", "storage endpoint, region row 3"},
    SettingInfo{"S3Endpoint4", false, false, "https://s3.ap-southeast-1.amazonaws.com", "storage endpoint, region row 4"},
    SettingInfo{"S3Endpoint5", false, false, "https://s3.ap-southeast-2.amazonaws.com", "storage endpoint, region row 5"},
    SettingInfo{"S3Endpoint6", false, false, "https://s3.ap-northeast-1.amazonaws.com", "storage endpoint, region row 6"},
    SettingInfo{"S3Endpoint7", false, false, "https://s3.sa-east-1.amazonaws.com", "storage endpoint, region row 7"},
    SettingInfo{"UpdateSite", false, false, "https://update.halvorn.com", "update site base address; stored empty, the hourly check is not armed"},
    SettingInfo{"UpdatePublicKey", false, false, "", "publisher's Ed25519 public key (base64 of 32 bytes) that every update must be signed with; empty: updates are not signature-checked"},
    SettingInfo{"CatalogueURL", false, false, "https://catalogue.halvorn.com/api/", "PBX catalogue web API base address"},
};

// A single digit from 1 to kChannelCount: with 8 channels "3" and "8" pass, but "0", "9" and "10"
// do not.
bool IsChannelSuffix(std::string_view s) {
  return s.size() == 1 && s[0] >= '1' && s[0] <= '0' + kChannelCount;
}

}  // namespace

std::span<const SettingInfo> SettingsCatalogue() { return kCatalogue; }

// Matches by prefix, so "ConPassword3" finds ConPassword with rest "3". A name that only begins
// like a known one, such as "ConIPX", fits no entry, because its rest is neither empty nor a
// channel digit, and gives nullptr.
const SettingInfo* FindSetting(std::string_view storedName) {
  for (const auto& info : kCatalogue) {
    if (!storedName.starts_with(info.name)) continue;
    std::string_view rest = storedName.substr(info.name.size());
    if (info.perChannel ? IsChannelSuffix(rest) : rest.empty()) return &info;
  }
  return nullptr;
}

std::string ReadSettingOrDefault(std::string_view storedName) {
  // HasSetting is true for a value stored empty, so that value is returned as it is and the
  // default never replaces it.
  if (HasSetting(storedName)) return ReadSetting(storedName);
  const SettingInfo* info = FindSetting(storedName);
  // An unknown name and a known name without a default both give an empty string.
  return info ? std::string(info->defaultValue) : std::string();
}

int StrToInt(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);  // from_chars takes no '+'
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Rejects empty text, a lone "+", trailing characters ("12a") and values outside int (from_chars
  // reports result_out_of_range). It also rejects "+-3", which would parse once the '+' is
  // stripped. "+12" gives 12, and leading zeros pass: "007" gives 7.
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
      (digits[0] == '-' && text[0] == '+'))
    throw SettingsError("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

// The number is not range-checked: ChannelSetting("ConIP", 12) gives "ConIP12", a name FindSetting
// does not recognise.
std::string ChannelSetting(std::string_view name, int channel) {
  return std::string(name) + std::to_string(channel);
}

}  // namespace tarvex
