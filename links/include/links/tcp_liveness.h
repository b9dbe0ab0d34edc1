// Socket options that make the system notice a dead TCP peer: keepalive
// probes on a silent connection and a limit on how long sent data may stay
// unacknowledged; and the listening socket's hold on its port.
#pragma once

#include <chrono>
#include <string>
#include <system_error>

namespace tarvex {

struct TcpLiveness {
  // First probe after this much silence, then one per interval; after
  // `keepAliveCount` unanswered probes the connection is dead.
  std::chrono::seconds keepAliveIdle{60};
  std::chrono::seconds keepAliveInterval{10};
  int keepAliveCount = 6;
  // Sent data (or a probe) unacknowledged this long: dead.
  std::chrono::milliseconds userTimeout{120000};
};

// Applies `liveness` to a connected TCP socket. Returns empty, or the
// reason it could not.
std::string ApplyTcpLiveness(int socket, const TcpLiveness& liveness);

// Before the bind of a listening socket: no other program may take its port.
// On Windows SO_EXCLUSIVEADDRUSE (SO_REUSEADDR there would let another socket
// bind the same port and take its connections); elsewhere SO_REUSEADDR, which
// only lets a restarted service listen again while its old connections sit
// in TIME_WAIT.
std::error_code HoldListeningPort(int socket);

}  // namespace tarvex
