// The one thing the compression tick must know about capture: whether a raw
// file is still being written. A file that is current is left alone; every
// other file in Log/Raw is a finished minute.
#pragma once

#include <string>

namespace tarvex {

class CurrentRawFiles {
 public:
  virtual ~CurrentRawFiles() = default;
  // True while `path` (compared exactly, letter case included) is a
  // channel's current raw file. Safe to call from any thread.
  virtual bool IsCurrentRawFile(const std::string& path) const = 0;
};

}  // namespace tarvex
