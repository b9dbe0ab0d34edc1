// A PBX that calls the collector, reduced to its socket: a TCP client that
// connects from a chosen local address (127.0.0.2 stands for a stranger on
// the network, 127.0.0.1 or ::1 for the PBX), sends bytes and notices when
// the collector closes the connection.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace tarvex::test {

class TcpCaller {
 public:
  // Connects from `from` (an IP address; port chosen by the system) to
  // `to`:`port`. Throws with the system's reason on failure.
  TcpCaller(const std::string& from, const std::string& to, int port);
  ~TcpCaller();
  TcpCaller(const TcpCaller&) = delete;
  TcpCaller& operator=(const TcpCaller&) = delete;

  // All bytes to the kernel; throws when the connection is gone.
  void Send(std::string_view bytes);
  // Waits until the other side has closed the connection (end of stream or
  // reset); false when it is still open after `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace tarvex::test
