// Version stamps on Windows: the fixed file information of the program
// file's VERSIONINFO resource, as Explorer shows it.
#include <windows.h>

#include <vector>

#include "platform/file_helpers.h"
#include "platform/version.h"
#include "platform/win32_text.h"

namespace tarvex {

Version ReadFileVersion(const std::string& path) {
  const std::wstring file = win32::Widen(path);
  DWORD ignored = 0;
  // Zero means the file has no version resource or cannot be opened; the handle out-parameter is
  // not needed.
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) throw FileError("No version information in " + path + ": " + win32::ErrorText(GetLastError()));
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(file.c_str(), 0, size, info.data()))
    throw FileError("Cannot read the version information of " + path + ": " + win32::ErrorText(GetLastError()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  // The root block "\\" names the VS_FIXEDFILEINFO structure; the length check rejects a truncated
  // resource before its fields are read.
  if (!VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO))
    throw FileError("No fixed version information in " + path);
  return {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS), HIWORD(fixed->dwFileVersionLS),
          LOWORD(fixed->dwFileVersionLS)};
}

std::string ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) throw FileError("Cannot find the running program: " + win32::ErrorText(GetLastError()));
    // A result equal to the buffer size means the path was cut short, so the buffer doubles (260,
    // 520, 1040, ...) until the whole path fits.
    if (n < path.size()) {
      path.resize(n);
      return win32::Narrow(path);
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace tarvex
