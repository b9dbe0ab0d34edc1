// A pair of connected pseudo-terminals made by socat, standing in for a
// serial cable: the product opens PortPath(), the test talks through the
// peer end. Stop() makes both ends disappear (a USB adapter pulled out),
// Start() brings them back under the same paths.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace tarvex::test {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  // The device path the product opens (a symbolic link to /dev/pts/N).
  std::string PortPath() const { return dir_ / "port"; }

  // Bytes into the peer end: they come out of the port end.
  void Write(std::string_view bytes);
  // What the product wrote to the port end, waiting up to `wait` for the
  // first byte and then for as long as more keeps coming.
  std::string Read(std::chrono::milliseconds wait);

  void Stop();
  void Start();
  bool Running() const { return socat_ != nullptr; }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> socat_;
  int peer_ = -1;
};

// Another program holding a port the way the collector and the settings
// application do (an exclusive flock on the device), while the object
// lives. Returns once the lock is held.
class PortHolder {
 public:
  explicit PortHolder(const std::string& devicePath);
  ~PortHolder();
  PortHolder(const PortHolder&) = delete;
  PortHolder& operator=(const PortHolder&) = delete;

 private:
  std::unique_ptr<ChildProcess> flock_;
};

}  // namespace tarvex::test
