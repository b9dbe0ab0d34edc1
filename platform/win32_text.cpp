/*
 * Converts between UTF-8 and UTF-16 strings and turns a Win32 error code into readable text. Each
 * conversion calls the system twice: once without a buffer to learn the length, then again to fill
 * a string of exactly that size.
 */
#include "platform/win32_text.h"

namespace tarvex::win32 {

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  // The explicit length means the input needs no terminator, and the result carries none.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

std::string ErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n ? Narrow(std::wstring_view(buffer, n)) : std::string();
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes the system allocate the buffer, so it is released with
  // LocalFree.
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // System messages end in a line break, trimmed above; an unknown code gives, for example,
  // "system error 5".
  return text.empty() ? "system error " + std::to_string(code) : text;
}

}  // namespace tarvex::win32
