// Registry backend of the settings store: string values (REG_SZ) in the key
// HKEY_LOCAL_MACHINE\SOFTWARE\Halvorn\TARVEX as a 32-bit program sees it
// (the 32-bit registry view, KEY_WOW64_32KEY). Every call opens and closes
// its own key handle; nothing is cached.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "config/settings_store.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

constexpr const wchar_t* kWritePath = L"SOFTWARE\\Halvorn\\TARVEX";
constexpr const wchar_t* kWow64ReadPath = L"SOFTWARE\\Wow6432Node\\Halvorn\\TARVEX";
constexpr REGSAM kAccess = KEY_ALL_ACCESS | KEY_WOW64_32KEY;

class Key {
 public:
  Key() = default;
  ~Key() {
    if (h_) RegCloseKey(h_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  HKEY* out() { return &h_; }
  HKEY get() const { return h_; }

 private:
  HKEY h_ = nullptr;
};

// The key for reading; false when it is missing or access is refused (a
// process without administrator rights reads every value as empty).
bool OpenForRead(Key& key) {
  const wchar_t* path = RunsUnderWow64() ? kWow64ReadPath : kWritePath;
  return RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, kAccess, key.out()) == ERROR_SUCCESS;
}

// Full control (KA) for SYSTEM (SY) and Administrators (BA), on the key and
// any key below it; protected (P): nothing is inherited from the parent,
// where every user may read.
constexpr const wchar_t* kKeyAccessList = L"D:P(A;OICI;KA;;;SY)(A;OICI;KA;;;BA)";

class SecurityDescriptor {
 public:
  SecurityDescriptor() {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kKeyAccessList, SDDL_REVISION_1, &sd_, nullptr))
      throw SettingsError("Cannot make the settings key's access list: " + win32::ErrorText(GetLastError()));
  }
  ~SecurityDescriptor() { LocalFree(sd_); }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
  PSECURITY_DESCRIPTOR get() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
};

LSTATUS SetAccessList(HKEY key, const SecurityDescriptor& sd) {
  return RegSetKeySecurity(key, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd.get());
}

// Opens the key for writing, creating it with its access list when missing.
// The list is set once more on a new key: not every registry (Wine's) takes
// it from the creation.
LSTATUS CreateKey(Key& key, REGSAM access) {
  SecurityDescriptor sd;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd.get(), FALSE};
  DWORD disposition = 0;
  LSTATUS rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kWritePath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                               access | WRITE_DAC, &attributes, key.out(), &disposition);
  if (rc == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY) rc = SetAccessList(key.get(), sd);
  return rc;
}

void OpenForWrite(Key& key, std::string_view name) {
  const LSTATUS rc = CreateKey(key, kAccess);
  if (rc != ERROR_SUCCESS)
    throw SettingsError("Failed to set data for '" + std::string(name) + "': " + win32::ErrorText(static_cast<DWORD>(rc)));
}

// A string value's text up to its first NUL.
std::string StringOf(const std::vector<BYTE>& data) {
  std::wstring_view text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
  return win32::Narrow(text.substr(0, text.find(L'\0')));
}

enum class Found { No, Text, Typed };

Found Query(HKEY key, std::string_view name, std::string* value) {
  const std::wstring wideName = win32::Widen(name);
  DWORD type = 0, size = 0;
  if (RegQueryValueExW(key, wideName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return Found::No;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Found::Typed;
  // The value may grow between the two calls; ask again until it fits.
  std::vector<BYTE> data;
  LSTATUS rc;
  do {
    data.resize(size + sizeof(wchar_t));
    size = static_cast<DWORD>(data.size());
    rc = RegQueryValueExW(key, wideName.c_str(), nullptr, &type, data.data(), &size);
  } while (rc == ERROR_MORE_DATA);
  if (rc != ERROR_SUCCESS) return Found::No;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return Found::Typed;
  data.resize(size);
  if (value) *value = StringOf(data);
  return Found::Text;
}

void SetValue(HKEY key, std::string_view name, std::string_view value) {
  if (name.empty()) throw SettingsError("Failed to set data for '': a value needs a name");
  const std::wstring wideValue = win32::Widen(value.substr(0, value.find('\0')));
  const LSTATUS rc = RegSetValueExW(key, win32::Widen(name).c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(wideValue.c_str()),
                                    static_cast<DWORD>((wideValue.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS)
    throw SettingsError("Failed to set data for '" + std::string(name) + "': " + win32::ErrorText(static_cast<DWORD>(rc)));
}

}  // namespace

std::string SettingsFilePath() { return "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\TARVEX"; }

std::string ReadSetting(std::string_view name) {
  Key key;
  if (!OpenForRead(key)) return {};
  std::string value;
  if (Query(key.get(), name, &value) == Found::Typed)
    throw SettingsError("Invalid data type for '" + std::string(name) + "'");
  return value;
}

bool HasSetting(std::string_view name) {
  Key key;
  return OpenForRead(key) && Query(key.get(), name, nullptr) != Found::No;
}

void WriteSetting(std::string_view name, std::string_view value) {
  Key key;
  OpenForWrite(key, name);
  SetValue(key.get(), name, value);
}

// The registry has no write of several values at once: a reader that comes
// between two of them sees some new values and some old ones.
void WriteSettings(const SettingValues& values) {
  if (values.empty()) return;
  Key key;
  OpenForWrite(key, values.front().first);
  for (const auto& [name, value] : values) SetValue(key.get(), name, value);
}

void DeleteSetting(std::string_view name) {
  Key key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kWritePath, 0, kAccess, key.out()) != ERROR_SUCCESS) return;
  const LSTATUS rc = RegDeleteValueW(key.get(), win32::Widen(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    throw SettingsError("Cannot remove '" + std::string(name) + "': " + win32::ErrorText(static_cast<DWORD>(rc)));
}

std::map<std::string, std::string> ReadAllSettings() {
  std::map<std::string, std::string> all;
  Key key;
  if (!OpenForRead(key)) return all;
  DWORD longestName = 0, longestData = 0;
  if (RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName,
                       &longestData, nullptr, nullptr) != ERROR_SUCCESS)
    return all;
  std::vector<wchar_t> name(longestName + 1);
  std::vector<BYTE> data(longestData + sizeof(wchar_t));
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = static_cast<DWORD>(name.size()), dataSize = static_cast<DWORD>(data.size()), type = 0;
    const LSTATUS rc = RegEnumValueW(key.get(), i, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) continue;
    all[win32::Narrow(std::wstring_view(name.data(), nameSize))] =
        StringOf(std::vector<BYTE>(data.begin(), data.begin() + dataSize));
  }
  return all;
}

std::string SettingsAccessProblem() {
  Key key;
  const LSTATUS rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, RunsUnderWow64() ? kWow64ReadPath : kWritePath, 0, kAccess,
                                   key.out());
  if (rc != ERROR_ACCESS_DENIED) return {};
  return "the settings key " + SettingsFilePath() +
         " is open to administrators only: run this from a command prompt opened with \"Run as administrator\"";
}

void ProtectSettingsStore() {
  Key key;
  LSTATUS rc = CreateKey(key, KEY_WOW64_32KEY);
  if (rc == ERROR_SUCCESS) rc = SetAccessList(key.get(), SecurityDescriptor());
  if (rc != ERROR_SUCCESS)
    throw SettingsError("Cannot set the access list of " + SettingsFilePath() + ": " +
                        win32::ErrorText(static_cast<DWORD>(rc)));
}

bool RunsUnderWow64() {
  HMODULE kernel = LoadLibraryW(L"kernel32.dll");
  if (!kernel) throw SettingsError("Cannot load kernel32.dll: " + win32::ErrorText(GetLastError()));
  using IsWow64ProcessFn = BOOL(WINAPI*)(HANDLE, PBOOL);
  auto probe = reinterpret_cast<IsWow64ProcessFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  BOOL wow64 = FALSE;
  const bool ok = !probe || probe(GetCurrentProcess(), &wow64);
  const DWORD err = GetLastError();
  FreeLibrary(kernel);
  if (!ok) throw SettingsError("IsWow64Process: " + win32::ErrorText(err));
  return wow64 != FALSE;
}

}  // namespace tarvex
