// TCP liveness on Winsock: keepalive times through SIO_KEEPALIVE_VALS (the
// probe count is the system's own, 10 since Vista), the limit on
// unacknowledged data through TCP_MAXRT (whole seconds).
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include "links/tcp_liveness.h"
#include "platform/win32_text.h"

#ifndef TCP_MAXRT
#define TCP_MAXRT 5
#endif

namespace tarvex {

std::error_code HoldListeningPort(int socket) {
  const BOOL on = TRUE;
  if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                 sizeof on) == 0)
    return {};
  return std::error_code(WSAGetLastError(), std::system_category());
}

std::string ApplyTcpLiveness(int socket, const TcpLiveness& l) {
  const auto s = static_cast<SOCKET>(socket);
  tcp_keepalive keepalive{};
  keepalive.onoff = 1;
  keepalive.keepalivetime = static_cast<ULONG>(std::chrono::milliseconds(l.keepAliveIdle).count());
  keepalive.keepaliveinterval = static_cast<ULONG>(std::chrono::milliseconds(l.keepAliveInterval).count());
  DWORD returned = 0;
  if (WSAIoctl(s, SIO_KEEPALIVE_VALS, &keepalive, sizeof keepalive, nullptr, 0, &returned, nullptr, nullptr) != 0)
    return "Cannot watch the connection for a dead peer: " + win32::ErrorText(static_cast<DWORD>(WSAGetLastError()));
  const int maxRetransmitSeconds = static_cast<int>(std::max<long long>(1, l.userTimeout.count() / 1000));
  // A system without TCP_MAXRT (Wine has none) still has the keepalive
  // probes, which find a silent dead peer; only unacknowledged sends wait
  // for the system's own retransmission limit there.
  if (setsockopt(s, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&maxRetransmitSeconds),
                 sizeof maxRetransmitSeconds) != 0 &&
      WSAGetLastError() != WSAENOPROTOOPT)
    return "Cannot watch the connection for a dead peer: " + win32::ErrorText(static_cast<DWORD>(WSAGetLastError()));
  return {};
}

}  // namespace tarvex
