// The settings store in the registry, as a 32-bit program sees it.
#include <windows.h>

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "config/settings_store.h"

namespace tarvex {
namespace {

constexpr const wchar_t* kKey = L"SOFTWARE\\Halvorn\\TARVEX";

// Every test starts from a machine without the key.
struct RegistryStore : ::testing::Test {
  void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey); }
  void TearDown() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey); }

  static void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_ALL_ACCESS | KEY_WOW64_32KEY, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), size);
    RegCloseKey(key);
  }
};

TEST_F(RegistryStore, FreshMachineReadsEmptyAndFirstWriteCreatesTheKeyWithStringValues) {
  EXPECT_FALSE(RunsUnderWow64());  // a 32-bit prefix: no WOW64
  EXPECT_EQ(ReadSetting("AccID"), "");
  EXPECT_FALSE(HasSetting("AccID"));
  EXPECT_TRUE(ReadAllSettings().empty());

  WriteSetting("AccID", "ACME-42");
  WriteSettings({{"PBXType1", "7"}, {"ConUser1", "caf\xC3\xA9 \"x\""}, {"Empty", ""}});
  EXPECT_EQ(ReadSetting("AccID"), "ACME-42");
  EXPECT_EQ(ReadSetting("ConUser1"), "caf\xC3\xA9 \"x\"");
  EXPECT_TRUE(HasSetting("Empty"));
  EXPECT_EQ(ReadAllSettings().size(), 4u);

  // Another program finds a REG_SZ value in the 32-bit view of the key.
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, KEY_READ | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
  wchar_t text[64];
  DWORD type = 0, size = sizeof text;
  ASSERT_EQ(RegQueryValueExW(key, L"PBXType1", nullptr, &type, reinterpret_cast<BYTE*>(text), &size), ERROR_SUCCESS);
  RegCloseKey(key);
  EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(std::wstring(text), L"7");

  DeleteSetting("AccID");
  DeleteSetting("NeverThere");
  EXPECT_FALSE(HasSetting("AccID"));
}

TEST_F(RegistryStore, NonStringValuesFailTheReadAndExpandStringsReadAsStored) {
  const DWORD number = 1;
  SetRaw(L"PBXEnable1", REG_DWORD, &number, sizeof number);
  const wchar_t expand[] = L"%SystemRoot%\\x";
  SetRaw(L"AppPath", REG_EXPAND_SZ, expand, sizeof expand);
  const wchar_t cut[] = L"before\0after";
  SetRaw(L"Cut", REG_SZ, cut, sizeof cut);

  try {
    ReadSetting("PBXEnable1");
    ADD_FAILURE() << "a REG_DWORD value was read as text";
  } catch (const SettingsError& e) {
    EXPECT_STREQ(e.what(), "Invalid data type for 'PBXEnable1'");
  }
  EXPECT_EQ(ReadSetting("AppPath"), "%SystemRoot%\\x");
  EXPECT_EQ(ReadSetting("Cut"), "before");
  const auto all = ReadAllSettings();
  EXPECT_EQ(all.count("PBXEnable1"), 0u);
  EXPECT_EQ(all.at("AppPath"), "%SystemRoot%\\x");
}

// The key holds passwords and storage keys: whether a write creates it or
// the installation finds it made before with the parent's access list,
// SYSTEM and Administrators have full control and nobody else any access.
TEST_F(RegistryStore, TheKeyIsOpenToSystemAndAdministratorsOnly) {
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"created by a write", [] { WriteSetting("ConPassword1", "secret"); }},
      {"made before, then protected by the installation",
       [] {
         const wchar_t value[] = L"secret";
         SetRaw(L"ConPassword1", REG_SZ, value, sizeof value);
         ProtectSettingsStore();
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey);
    make();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey, 0, READ_CONTROL | KEY_WOW64_32KEY, &key), ERROR_SUCCESS);
    DWORD size = 0;
    RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, nullptr, &size);
    std::vector<BYTE> sd(size);
    ASSERT_EQ(RegGetKeySecurity(key, DACL_SECURITY_INFORMATION, sd.data(), &size), ERROR_SUCCESS);
    RegCloseKey(key);

    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd.data(), &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED) << "the parent's entries must not be inherited";
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl) << "no access list means access for everyone";
    std::vector<WELL_KNOWN_SID_TYPE> holders;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* entry = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, &entry));
      auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(entry);
      ASSERT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Mask & KEY_ALL_ACCESS, static_cast<DWORD>(KEY_ALL_ACCESS));
      PSID sid = &ace->SidStart;
      bool known = false;
      for (WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
        BYTE buffer[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof buffer;
        ASSERT_TRUE(CreateWellKnownSid(type, nullptr, buffer, &sidSize));
        if (EqualSid(sid, buffer)) {
          holders.push_back(type);
          known = true;
        }
      }
      EXPECT_TRUE(known) << "entry " << i << " grants access to someone else";
    }
    EXPECT_EQ(holders, (std::vector<WELL_KNOWN_SID_TYPE>{WinLocalSystemSid, WinBuiltinAdministratorsSid}));
    EXPECT_EQ(ReadSetting("ConPassword1"), "secret");
  }
}

}  // namespace
}  // namespace tarvex
