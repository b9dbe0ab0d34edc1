// A telnet server the project did not write: Debian's busybox-static
// telnetd on a loopback port, running `program` on a pseudo-terminal for
// each connection. scripts/install-deps.sh unpacks it into
// /opt/tarvex-test/busybox-static (TARVEX_BUSYBOX overrides the path).
#pragma once

#include <memory>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace tarvex::test {

class BusyboxTelnetd {
 public:
  // The busybox binary, or empty when it is not there.
  static std::string Binary();

  explicit BusyboxTelnetd(const std::string& program);
  ~BusyboxTelnetd();
  BusyboxTelnetd(const BusyboxTelnetd&) = delete;
  BusyboxTelnetd& operator=(const BusyboxTelnetd&) = delete;

  int Port() const { return port_; }

 private:
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> daemon_;
};

// A free loopback TCP port (free when asked; nothing holds it).
int FreeLoopbackPort();

// Whether something listens on 127.0.0.1:port (read from /proc/net/tcp,
// so that asking does not open a connection).
bool LoopbackPortListening(int port);

}  // namespace tarvex::test
