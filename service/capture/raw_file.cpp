// Raw file names; the file writing is the platform's (raw_file_posix.cpp,
// raw_file_win32.cpp).
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "capture/raw_file.h"

namespace tarvex {
namespace {

bool Exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

std::string BaseName(int channel, const LocalTime& t) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.year, t.month, t.day);
  return "PBX" + std::to_string(channel) + "-" + date + std::to_string(t.MinuteOfDay());
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::string MakeRawFileName(const std::string& rawDir, int channel, const LocalTime& when) {
  return rawDir + BaseName(channel, when) + ".log";
}

std::string UnusedRawFileName(const std::string& rawDir, const std::string& gzDir, int channel,
                              const LocalTime& when) {
  const std::string base = BaseName(channel, when);
  auto taken = [&](const std::string& name) { return Exists(rawDir + name) || Exists(gzDir + name); };
  std::string name = base + ".log";
  for (int k = 2; taken(name); ++k) name = base + "-" + std::to_string(k) + ".log";
  return rawDir + name;
}

}  // namespace tarvex
