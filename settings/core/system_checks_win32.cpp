/*
 * Answers the system checks on Windows from the registry, the TCP owner tables and the process
 * list. The store write check only opens the store key, or its parent when the key is missing,
 * with the rights a write needs, and turns the failure status into a message. The port check
 * searches the IPv4 table before the IPv6 one and names the owner when its process can be opened;
 * the serial port list combines COM1 to COM8 with the ports the registry lists.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <filesystem>

#include "config/settings_store.h"
#include "platform/win32_text.h"
#include "settings_core/system_checks.h"

namespace tarvex::settings {
namespace {

constexpr wchar_t kStoreKey[] = L"SOFTWARE\\Halvorn\\TARVEX";
constexpr wchar_t kStoreParent[] = L"SOFTWARE";

// Why the store's key cannot be written (or created), or empty when it can.
// Nothing is created here: the store's first write makes the key with its
// access list.
std::string KeyProblem() {
  HKEY key = nullptr;
  // KEY_WOW64_32KEY selects the 32-bit registry view, also on 64-bit Windows.
  LSTATUS rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, &key);
  // A missing key is no obstacle when the parent allows creating a subkey, since the first write
  // makes the key.
  if (rc == ERROR_FILE_NOT_FOUND)
    rc = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kStoreParent, 0, KEY_CREATE_SUB_KEY | KEY_WOW64_32KEY, &key);
  if (rc == ERROR_SUCCESS) {
    ::RegCloseKey(key);
    return {};
  }
  return win32::ErrorText(static_cast<DWORD>(rc));
}

// The file name of a process's program without directory and ".exe".
std::string ProgramOf(DWORD pid) {
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!process) return {};
  // Twice MAX_PATH leaves room for longer paths; on success, size returns the characters written,
  // without the terminator.
  wchar_t path[MAX_PATH * 2];
  DWORD size = static_cast<DWORD>(std::size(path));
  std::string program;
  if (::QueryFullProcessImageNameW(process, 0, path, &size))
    program = win32::Narrow(std::filesystem::path(std::wstring(path, size)).stem().wstring());
  ::CloseHandle(process);
  return program;
}

// The process listening on `port` in one address family's table.
std::optional<DWORD> ListeningProcess(ULONG family, int port) {
  DWORD size = 0;
  std::vector<unsigned char> table;
  DWORD rc = ERROR_INSUFFICIENT_BUFFER;
  // The first call, with a one-byte buffer, reports the size needed; the loop repeats while the
  // table grows between calls.
  while (rc == ERROR_INSUFFICIENT_BUFFER) {
    table.resize(size ? size : 1);
    rc = ::GetExtendedTcpTable(table.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
  }
  if (rc != NO_ERROR) return std::nullopt;
  // dwLocalPort holds the port in network byte order in its low 16 bits, so ntohs turns it round
  // before the compare: port 80 reads as 0x5000 on a little-endian machine.
  const auto wanted = static_cast<u_short>(port);
  if (family == AF_INET) {
    const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i)
      if (::ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == wanted) return rows->table[i].dwOwningPid;
  } else {
    const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(table.data());
    for (DWORD i = 0; i < rows->dwNumEntries; ++i)
      if (::ntohs(static_cast<u_short>(rows->table[i].dwLocalPort)) == wanted) return rows->table[i].dwOwningPid;
  }
  return std::nullopt;
}

}  // namespace

std::string SettingsStoreWriteProblem() {
  const std::string problem = KeyProblem();
  if (problem.empty()) return {};
  return "The settings store " + SettingsFilePath() + " cannot be written by this user (" + problem +
         "), so no setting could be saved.\n\nStart Tarvex Collector Settings as an administrator.";
}

std::optional<PortListener> TcpPortListener(int port) {
  std::optional<DWORD> pid = ListeningProcess(AF_INET, port);
  if (!pid) pid = ListeningProcess(AF_INET6, port);
  if (!pid) return std::nullopt;
  PortListener listener;
  listener.program = ProgramOf(*pid);
  // A process we may not look into is reported as seen but unknown.
  if (!listener.program.empty()) listener.pid = static_cast<long>(*pid);
  return listener;
}

std::string ServiceStopCommand() { return "net stop tarvex"; }

std::vector<std::string> SerialPortNames() {
  std::vector<std::string> names;
  for (int i = 1; i <= 8; ++i) names.push_back("COM" + std::to_string(i));
  // The ports present now, as the serial drivers register them.
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return names;
  std::vector<std::string> present;
  for (DWORD i = 0;; ++i) {
    wchar_t valueName[256];
    DWORD nameSize = static_cast<DWORD>(std::size(valueName));
    wchar_t data[256];
    // RegEnumValueW takes the name size in characters but the data size in bytes.
    DWORD dataSize = sizeof(data);
    DWORD type = 0;
    const LSTATUS rc = ::RegEnumValueW(key, i, valueName, &nameSize, nullptr, &type, reinterpret_cast<BYTE*>(data),
                                       &dataSize);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    // A failed or non-string value is skipped, and enumeration goes on at the next index.
    if (rc != ERROR_SUCCESS || type != REG_SZ) continue;
    std::wstring port(data, dataSize / sizeof(wchar_t));
    while (!port.empty() && port.back() == L'\0') port.pop_back();
    present.push_back(win32::Narrow(port));
  }
  ::RegCloseKey(key);
  std::sort(present.begin(), present.end());
  for (const std::string& port : present)
    if (std::find(names.begin(), names.end(), port) == names.end()) names.push_back(port);
  return names;
}

}  // namespace tarvex::settings
