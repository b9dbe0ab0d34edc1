// Every setting name the system knows, declared once: its default, whether
// it holds a secret, and whether it exists once per channel (<n> = 1..8).
// The service, the settings application and tarvexctl all read this table.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tarvex {

struct SettingInfo {
  std::string_view name;          // without the channel number
  bool perChannel = false;        // PBXType<n> and friends
  bool secret = false;            // masked wherever values are shown
  std::string_view defaultValue;  // what an empty value stands for
  std::string_view meaning;
};

std::span<const SettingInfo> SettingsCatalogue();

// The catalogue entry for a stored name ("ConPassword3" finds
// "ConPassword"), or nullptr for a name the system does not use.
const SettingInfo* FindSetting(std::string_view storedName);

// The stored value, or the catalogue's default when nothing is stored under
// the name (a value stored empty stays empty: that is how an address is
// switched off).
std::string ReadSettingOrDefault(std::string_view storedName);

// Channel-numbered name: ChannelSetting("PBXType", 3) is "PBXType3".
std::string ChannelSetting(std::string_view name, int channel);

constexpr int kChannelCount = 8;

// Strict decimal parse of a setting: optional sign and digits only, within
// 32 bits. Throws SettingsError "'<text>' is not a valid integer value".
int StrToInt(std::string_view text);

}  // namespace tarvex
