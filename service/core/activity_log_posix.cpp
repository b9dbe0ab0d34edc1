// The activity log's system parts on Linux: syslog, the environment's time
// locale, appends with O_APPEND.
#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <ctime>
#include <locale.h>

#include "core/activity_log.h"
#include "log_platform.h"

namespace tarvex {

void SyslogEventSink::Report(std::string_view ident, int level, std::string_view message) {
  int priority;
  switch (level) {
    case 0: priority = LOG_INFO; break;
    case 1: priority = LOG_ERR; break;
    case 2: priority = LOG_WARNING; break;
    default: return;
  }
  // openlog sets the ident for the whole process: without the lock another
  // thread's openlog or closelog could come between it and syslog. openlog
  // keeps the ident pointer, so the text must outlive the call.
  static std::mutex lock;
  static std::string identText;
  std::lock_guard guard(lock);
  identText = ident;
  openlog(identText.c_str(), LOG_PID, LOG_DAEMON);
  syslog(priority, "%.*s", static_cast<int>(message.size()), message.data());
  closelog();
}

std::string FormatLogStamp(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&t, &local);
  // The environment's time locale, as the system's short date and long time
  // formats are on the desktop.
  static locale_t timeLocale = [] {
    locale_t l = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    return l ? l : newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }();
  char date[128], time[128];
  strftime_l(date, sizeof date, "%x", &local, timeLocale);
  if (local.tm_hour == 0 && local.tm_min == 0 && local.tm_sec == 0) return date;
  strftime_l(time, sizeof time, "%X", &local, timeLocale);
  return std::string(date) + " " + time;
}

std::int64_t AppendLogLine(const std::string& path, const std::string& line) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  // One write per line: with O_APPEND a line is never split by another
  // process's line either.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const std::int64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
  ::close(fd);
  return size;
}

void RotateLogFiles(const std::string& path, int keep) {
  for (int k = keep - 1; k >= 1; --k)
    ::rename((path + "." + std::to_string(k)).c_str(), (path + "." + std::to_string(k + 1)).c_str());
  ::rename(path.c_str(), (path + ".1").c_str());
}

}  // namespace tarvex
