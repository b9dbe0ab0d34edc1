// File helpers, versions, digests and the process list on the Windows API.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/digest.h"
#include "platform/file_helpers.h"
#include "platform/processes.h"
#include "platform/version.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

int ProcessesNamed(const std::wstring& exe) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    count += _wcsicmp(entry.szExeFile, exe.c_str()) == 0;
  CloseHandle(snapshot);
  return count;
}

TEST(FileHelpers, SizesListingsAndWholeFiles) {
  test::TempDir dir;
  const std::string base = dir.path().string() + "\\";
  EXPECT_EQ(FileSizeOf(base + "missing.gz"), -1);
  const std::string bytes("a\0b\r\n\x1A\xFF", 7);
  WriteWholeFile(base + "a.gz", bytes);
  EXPECT_EQ(ReadWholeFile(base + "a.gz"), bytes);  // no text-mode conversion, NUL and ^Z kept
  WriteWholeFile(base + "b.gz", std::string(102401, 'x'));
  EXPECT_EQ(FileSizeOf(base + "b.gz"), 102401);

  CreateDirectoryW((dir.path() / "old").wstring().c_str(), nullptr);
  std::vector<std::string> names;
  ListFiles(base, names);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.gz", "b.gz"}));
  // A subdirectory with any further attribute is listed like a file.
  const std::wstring old = (dir.path() / "old").wstring();
  SetFileAttributesW(old.c_str(), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_ARCHIVE);
  // Wine keeps DOS attributes only where the file system stores extended
  // attributes; without them the directory stays plain.
  if (GetFileAttributesW(old.c_str()) & FILE_ATTRIBUTE_ARCHIVE) {
    ListFiles(base, names);
    EXPECT_EQ(names.size(), 5u);
    EXPECT_NE(std::find(names.begin(), names.end(), "old"), names.end());
  }

  WriteFileDurably(base + "a.gz", "new");
  EXPECT_EQ(ReadWholeFile(base + "a.gz"), "new");

  // While another program holds the file, the exclusive read fails.
  HANDLE other = CreateFileW((dir.path() / "b.gz").wstring().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_THROW(ReadWholeFile(base + "b.gz"), FileError);
  EXPECT_EQ(FileSizeOf(base + "b.gz"), 102401);  // from the directory, not the file
  CloseHandle(other);
  EXPECT_THROW(ReadWholeFile(base + "missing.gz"), FileError);
}

TEST(Digests, KnownVectorsThroughTheSystemLibrary) {
  test::TempDir dir;
  const std::string empty = dir / "empty";
  WriteWholeFile(empty, "");
  EXPECT_EQ(FileMd5Hex(empty), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5Hex("The quick brown fox jumps over the lazy dog"), "9E107D9D372BB6826BD81D3542A419D6");
  EXPECT_EQ(HexLower(DigestOf(DigestKind::Sha256, "abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  EXPECT_EQ(HexLower(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Base64(DigestOf(DigestKind::Md5, "")), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(Versions, ReadFromTheVersionResource) {
  EXPECT_EQ(OwnVersionString(), TARVEX_PROJECT_VERSION);
  EXPECT_EQ(VersionString(ReadFileVersion(test::BuiltProgram("tarvex_stand_in.exe"))), "1.5.36.440");
  EXPECT_EQ(VersionString(ReadFileVersion(test::BuiltProgram("tarvexctl.exe"))), TARVEX_PROJECT_VERSION);
  test::TempDir dir;
  WriteWholeFile(dir / "plain.exe", "MZ not a program");
  EXPECT_THROW(ReadFileVersion(dir / "plain.exe"), FileError);
}

TEST(Processes, StartDetachedAndTerminateByName) {
  const std::string standIn = test::BuiltProgram("tarvex_stand_in.exe");
  std::string error;
  ASSERT_TRUE(StartDetached(standIn, {"serviceupdate"}, &error)) << error;
  ASSERT_TRUE(test::WaitFor([] { return ProcessesNamed(L"tarvex_stand_in.exe") == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(TerminateProcessesByName("TARVEX_STAND_IN.EXE"));  // letter case does not matter
  EXPECT_TRUE(test::WaitFor([] { return ProcessesNamed(L"tarvex_stand_in.exe") == 0; }, std::chrono::seconds(10)));
  EXPECT_FALSE(TerminateProcessesByName("tarvex_stand_in.exe"));  // nothing left to end
  EXPECT_FALSE(StartDetached(standIn + ".missing", {}, &error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace tarvex
