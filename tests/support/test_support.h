// Basic fixtures: a private temporary folder, a private settings store,
// environment overrides and child processes.
#pragma once

#include <chrono>
#include <thread>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::test {

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A settings store of the test's own: TARVEX_SETTINGS points into a
// temporary folder while the object lives.
class PrivateSettings {
 public:
  PrivateSettings();
  std::string file() const { return dir_ / "settings"; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs a program to its end with the given standard input and extra
// environment; fails the test if it runs past `timeout`.
ProcessResult RunProgram(const std::vector<std::string>& argv, const std::string& input = {},
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// Path of a program built by the project ("tarvexctl" -> build/bin/tarvexctl).
std::string BuiltProgram(const std::string& name);

// A TCP port free right now on every address.
int FreePort();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);

// A time point of the local clock (daylight saving time as the date has it).
std::chrono::system_clock::time_point LocalAt(int year, int month, int day, int hour, int minute, int second);

// The bytes of one complete zlib stream; throws if the stream is damaged,
// incomplete or followed by other bytes.
std::string Inflate(const std::string& zlibStream);

// Polls `condition` until it holds or `timeout` passes; returns its last value.
template <typename Condition>
bool WaitFor(Condition condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace tarvex::test
