// The activity log's system parts on Windows: the event log, the user's
// short date and long time formats, appends through the Win32 file API.
#include <windows.h>

#include <ctime>
#include <map>
#include <mutex>

#include "core/activity_log.h"
#include "log_platform.h"
#include "platform/win32_text.h"

namespace tarvex {

// Each source is registered at its first event and kept until the sink ends.
struct EventLogEventSink::Sources {
  std::mutex lock;
  std::map<std::string, HANDLE, std::less<>> handles;

  ~Sources() {
    for (auto& [name, handle] : handles) DeregisterEventSource(handle);
  }
  HANDLE Of(std::string_view name) {
    std::lock_guard guard(lock);
    if (auto it = handles.find(name); it != handles.end()) return it->second;
    HANDLE h = RegisterEventSourceW(nullptr, win32::Widen(name).c_str());
    if (h) handles.emplace(std::string(name), h);
    return h;
  }
};

EventLogEventSink::EventLogEventSink() : sources_(std::make_unique<Sources>()) {}
EventLogEventSink::~EventLogEventSink() = default;

void EventLogEventSink::Report(std::string_view ident, int level, std::string_view message) {
  WORD type;
  switch (level) {
    case 0: type = EVENTLOG_INFORMATION_TYPE; break;
    case 1: type = EVENTLOG_ERROR_TYPE; break;
    case 2: type = EVENTLOG_WARNING_TYPE; break;
    default: return;
  }
  const bool activityLog = ident == kActivityLogIdent;
  DWORD id = 0;
  if (activityLog) id = level == 0 ? 2 : level == 1 ? 4 : 3;
  // The program's own source is its file name.
  const std::string source = activityLog || ident != kProgramIdent ? std::string(ident) : std::string(ident) + ".exe";
  HANDLE handle = sources_->Of(source);
  if (!handle) return;  // the message is lost, as a full log loses it
  const std::wstring text = win32::Widen(message);
  const wchar_t* strings[] = {text.c_str()};
  ReportEventW(handle, type, 0, id, nullptr, 1, 0, strings, nullptr);
}

std::string FormatLogStamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(local.tm_year + 1900);
  st.wMonth = static_cast<WORD>(local.tm_mon + 1);
  st.wDay = static_cast<WORD>(local.tm_mday);
  st.wDayOfWeek = static_cast<WORD>(local.tm_wday);
  st.wHour = static_cast<WORD>(local.tm_hour);
  st.wMinute = static_cast<WORD>(local.tm_min);
  st.wSecond = static_cast<WORD>(local.tm_sec);
  wchar_t date[128] = L"", time[128] = L"";
  GetDateFormatW(LOCALE_USER_DEFAULT, DATE_SHORTDATE, &st, nullptr, date, 128);
  if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0) return win32::Narrow(date);
  GetTimeFormatW(LOCALE_USER_DEFAULT, 0, &st, nullptr, time, 128);
  return win32::Narrow(date) + " " + win32::Narrow(time);
}

std::int64_t AppendLogLine(const std::string& path, const std::string& line) {
  const std::wstring wide = win32::Widen(path);
  // A reparse point of that name is not written through.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return -1;
  // FILE_APPEND_DATA alone: every write lands at the end, also when another
  // process appends at the same time.
  HANDLE h = CreateFileW(wide.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return -1;
  DWORD written = 0;
  WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  LARGE_INTEGER size{};
  const std::int64_t result = GetFileSizeEx(h, &size) ? size.QuadPart : -1;
  CloseHandle(h);
  return result;
}

void RotateLogFiles(const std::string& path, int keep) {
  const auto numbered = [&](int k) { return win32::Widen(path + "." + std::to_string(k)); };
  for (int k = keep - 1; k >= 1; --k) MoveFileExW(numbered(k).c_str(), numbered(k + 1).c_str(), MOVEFILE_REPLACE_EXISTING);
  MoveFileExW(win32::Widen(path).c_str(), numbered(1).c_str(), MOVEFILE_REPLACE_EXISTING);
}

}  // namespace tarvex
