// A scriptable peer for telnet links on a loopback TCP port, standing in
// for a PBX's telnet interface: it greets each client with fixed bytes
// (negotiation, or nothing for a peer that never speaks telnet), records
// what the client sends, and can send, hang up, stop and come back.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace tarvex::test {

class LoopbackTelnetPeer {
 public:
  // Listens on 127.0.0.1:`port` (0: a free port the system picks).
  explicit LoopbackTelnetPeer(std::string greeting = {}, int port = 0);
  ~LoopbackTelnetPeer();
  LoopbackTelnetPeer(const LoopbackTelnetPeer&) = delete;
  LoopbackTelnetPeer& operator=(const LoopbackTelnetPeer&) = delete;

  int Port() const { return port_; }

  // Bytes to the connected client; false when there is none.
  bool Send(std::string_view bytes);
  // What the current client has sent (reset by each new connection).
  std::string Received() const;
  // Waits until the current client has sent `needle`.
  bool WaitReceived(std::string_view needle, std::chrono::milliseconds timeout) const;
  // Number of connections accepted so far.
  int Connections() const;
  bool WaitConnections(int count, std::chrono::milliseconds timeout) const;

  void DropClient();  // hangs up on the client
  void Stop();        // hangs up and stops listening: the port refuses
  void Start();       // listens again on the same port

 private:
  void Run();
  void Wake();

  std::string greeting_;
  int port_ = 0;
  int listen_ = -1;
  int client_ = -1;
  int wake_[2] = {-1, -1};
  bool stopping_ = false;
  bool dropRequested_ = false;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string received_;
  int connections_ = 0;
};

}  // namespace tarvex::test
