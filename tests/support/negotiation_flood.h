// A telnet peer that never reads: it floods option requests (IAC DO x)
// into each connection while keeping its own receive buffer tiny, so that
// the client's answers have nowhere to go. It accepts every new connection
// the same way, on a loopback port. With a total it sends that many bytes
// to each connection and then goes silent, still not reading.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace tarvex::test {

class NegotiationFlood {
 public:
  // total: bytes of requests per connection; 0 floods without end.
  explicit NegotiationFlood(std::size_t total = 0);
  ~NegotiationFlood();
  NegotiationFlood(const NegotiationFlood&) = delete;
  NegotiationFlood& operator=(const NegotiationFlood&) = delete;

  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  void Run();

  std::size_t total_;
  int port_ = 0;
  int listen_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace tarvex::test
