// The settings store: named string values shared by the collector service,
// the settings application and tarvexctl.
//
// On Linux the store is one text file (TARVEX_SETTINGS, default
// /etc/tarvex/settings; format in settings_file_format.h), mode 0600,
// replaced whole under a lock on every write so that concurrent writers lose
// nothing and readers never see half a file. Values are byte strings; any
// byte but NUL round-trips. Comments and untouched lines keep their bytes.
// On Windows it is the registry key HKLM\SOFTWARE\Halvorn\TARVEX in the
// 32-bit view, REG_SZ values holding UTF-8 text (settings_store_win32.cpp).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex {

// A read of a value that is not a string, or a write that could not be done.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // An error about the stored value of one setting.
  SettingsError(const std::string& message, std::string setting)
      : std::runtime_error(message), setting_(std::move(setting)) {}
  // The setting whose stored value is at fault; empty when the error is not
  // about one value.
  const std::string& Setting() const { return setting_; }

 private:
  std::string setting_;
};

// The store in use: $TARVEX_SETTINGS, else the system default (on Windows
// the registry key's full name).
std::string SettingsFilePath();

// The stored value, or empty text when the value, the file or the right to
// read it is missing. Throws SettingsError "Invalid data type for '<name>'"
// for a value stored with a non-string type.
std::string ReadSetting(std::string_view name);

// Whether a value of that name is stored at all (an empty value counts).
bool HasSetting(std::string_view name);

// Stores the value (cut at its first NUL byte), creating the file and its
// directory when missing. Throws SettingsError when the store cannot be
// written or the name cannot be stored (empty, '=', ':', control bytes).
void WriteSetting(std::string_view name, std::string_view value);

// Name and value pairs, stored in this order.
using SettingValues = std::vector<std::pair<std::string, std::string>>;

// Stores several values as one replacement of the store: a reader (the
// service starting) sees all of them or none. Errors as WriteSetting.
void WriteSettings(const SettingValues& values);

// Removes a value; removing an absent value is no error.
void DeleteSetting(std::string_view name);

// Every string value by name (typed values are left out).
std::map<std::string, std::string> ReadAllSettings();

// The files a write creates beside the store: the lock that orders writers
// and the temporary file that replaces the store.
std::string StoreLockPath(const std::string& storePath);
std::string StoreTempPath(const std::string& storePath);

// Says what is wrong when the store exists but the caller may not read it
// (no administrator rights on Windows, not root on Linux); empty otherwise.
std::string SettingsAccessProblem();

#ifdef _WIN32
// Gives the registry key (created when missing) the access list that
// secrets need: full control for SYSTEM and Administrators, nobody else,
// nothing inherited. A key that a write creates gets it from the start.
// Throws SettingsError when the list cannot be set.
void ProtectSettingsStore();
#endif

// True when the calling process is a 32-bit process under WOW64; always
// false on Linux, which has no 32-bit registry view to redirect to.
bool RunsUnderWow64();

}  // namespace tarvex
