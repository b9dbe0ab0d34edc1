/*
 * Sets options on a raw POSIX socket descriptor: address reuse on the listening socket, and
 * keepalive probing plus a limit on unacknowledged data on a connection. Failures come back as an
 * error code or a message built from errno.
 */
#include "links/tcp_liveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvex {
namespace {

bool Set(int socket, int level, int name, int value) {
  return ::setsockopt(socket, level, name, &value, sizeof value) == 0;
}

}  // namespace

std::error_code HoldListeningPort(int socket) {
  if (Set(socket, SOL_SOCKET, SO_REUSEADDR, 1)) return {};
  return std::error_code(errno, std::system_category());
}

std::string ApplyTcpLiveness(int socket, const TcpLiveness& l) {
  // The chain stops at the first option that fails, so errno still names that failure when the
  // message is built below.
  const bool ok = Set(socket, SOL_SOCKET, SO_KEEPALIVE, 1) &&
                  Set(socket, IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(l.keepAliveIdle.count())) &&
                  Set(socket, IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(l.keepAliveInterval.count())) &&
                  Set(socket, IPPROTO_TCP, TCP_KEEPCNT, l.keepAliveCount) &&
                  Set(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(l.userTimeout.count()));
  if (ok) return {};
  return std::string("Cannot watch the connection for a dead peer: ") + std::strerror(errno);
}

}  // namespace tarvex
