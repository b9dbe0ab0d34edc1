// Every setting name the system knows, declared once: its kind, its
// default, and whether it exists once per channel (<n> = 1..8). The
// service, the settings application and tarvexctl all read this table and
// parse values with the one set of parsers below.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex {

enum class SettingKind {
  Number,  // a decimal integer
  Flag,    // a decimal integer: on when it is 1, off for any other number
  Text,    // any bytes
  Secret,  // any bytes, masked wherever values are shown
};

struct SettingInfo {
  std::string_view name;          // without the channel number
  bool perChannel = false;        // PBXType<n> and friends
  SettingKind kind = SettingKind::Text;
  std::string_view defaultValue;  // what an empty value stands for
  std::string_view meaning;

  bool secret() const { return kind == SettingKind::Secret; }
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

// The values of ConType<n>: how a channel reaches its PBX.
constexpr int kConTypeSerial = 0;  // "COM PORT"
constexpr int kConTypeTelnet = 1;  // "TCP/IP": the collector calls the PBX
constexpr int kConTypeListen = 2;  // "TCP/IP LISTEN": the PBX calls the collector

// Strict decimal parse of a setting: optional sign and digits only, within
// 32 bits. Throws SettingsError "'<text>' is not a valid integer value".
int StrToInt(std::string_view text);

// The catalogue's default of a Number setting that has one (std::logic_error
// otherwise).
int DefaultNumber(std::string_view name);

// The stored text of a Number setting: nullopt when empty (not set), else
// StrToInt.
std::optional<int> ParseNumber(std::string_view text);
// The stored text of a Flag setting: off when empty, else on exactly when
// the number is 1 ("1" and "01" are on, "0" and "2" off). Throws as StrToInt.
bool ParseFlag(std::string_view text);

// StrToInt of the stored text of `storedName`; the error names the setting.
int ParseStoredInt(std::string_view storedName, std::string_view text);

// Read and parse a stored Number or Flag setting; an error names the
// setting. The name must be one the
// catalogue declares with that kind (std::logic_error otherwise).
std::optional<int> ReadNumberSetting(std::string_view storedName);
bool ReadFlagSetting(std::string_view storedName);

// An account key the service accepts. It names the account's objects and
// may end up in paths, so it holds no "/" and no "..".
bool ValidAccountId(std::string_view accId);

// Checks a value before it is stored under the name: Number and Flag values
// must parse (an empty value is "not set" and passes), a ConPort<n> must be
// a TCP port, and an AccID must be valid. Throws SettingsError naming the setting and what it takes.
void CheckSettingValue(std::string_view storedName, std::string_view value);

}  // namespace tarvex
