// A program started in the background by a test, ended with it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::test {

class ChildProcess {
 public:
  // Starts argv[0] with the extra environment; its standard output and
  // error go to files in `outputDir` (out.txt, err.txt) when given.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
               const std::string& outputDir = {});
  ~ChildProcess();  // SIGKILL if still running
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int signal) const;
  // Exit status once it ended within `timeout`; -1 when killed by a
  // signal; nullopt when it is still running.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace tarvex::test
