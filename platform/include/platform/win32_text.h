// Text at the Windows API: the programs keep UTF-8 in std::string, the
// system's wide functions take UTF-16.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace tarvex::win32 {

std::wstring Widen(std::string_view text);
std::string Narrow(std::wstring_view text);

// The system's message for an error code ("Access is denied."), without
// its line end; the number when the system has no text.
std::string ErrorText(DWORD code);

}  // namespace tarvex::win32
