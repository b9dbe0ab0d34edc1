// Running programs on Windows: the process list from a Toolhelp snapshot,
// termination with TerminateProcess, detached starts with CreateProcess.
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <string_view>

#include "platform/processes.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

std::string FileNamePart(const std::string& path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The full program file of a process; empty when it cannot be asked.
std::string ProgramFileOf(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  const BOOL ok = QueryFullProcessImageNameW(process, 0, path, &size);
  CloseHandle(process);
  return ok ? win32::Narrow(std::wstring_view(path, size)) : std::string();
}

// One argument quoted as the C runtime's command-line parser reads it back.
std::wstring Quoted(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  return out + L"\"";
}

}  // namespace

bool TerminateProcessesByName(const std::string& name) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  const DWORD self = GetCurrentProcessId();
  bool result = false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self || entry.th32ProcessID == 0) continue;
    // The snapshot names the program file without its folder; a full path
    // given as `name` is matched against the process's whole program file.
    const std::string exeName = win32::Narrow(entry.szExeFile);
    bool match = EqualNoCase(FileNamePart(exeName), name) || EqualNoCase(exeName, name);
    if (!match && name.find_first_of("\\/") != std::string::npos)
      match = EqualNoCase(ProgramFileOf(entry.th32ProcessID), name);
    if (!match) continue;
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, entry.th32ProcessID);
    result = process && TerminateProcess(process, 0);
    if (process) CloseHandle(process);
  }
  CloseHandle(snapshot);
  return result;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  std::wstring commandLine = Quoted(win32::Widen(program));
  for (const std::string& a : args) commandLine += L" " + Quoted(win32::Widen(a));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(win32::Widen(program).c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                      DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &startup, &info)) {
    if (error) *error = win32::ErrorText(GetLastError());
    return false;
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return true;
}

long CurrentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace tarvex
