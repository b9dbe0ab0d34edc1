/*
 * Turns on TCP keepalive for a socket, then sets the idle time, the probe interval, the probe
 * count and the user timeout from SocketLiveness as TCP options.
 */
#include "service/capture/socket_liveness.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace tarvex {
namespace {

std::error_code Set(int socket, int level, int option, int value) {
  if (::setsockopt(socket, level, option, &value, sizeof value) != 0) return {errno, std::system_category()};
  return {};
}

int Whole(long long value) { return static_cast<int>(value); }

}  // namespace

std::error_code ApplySocketLiveness(int socket, const SocketLiveness& liveness) {
  // All five setsockopt calls run while the list is built, before the loop checks any of them: a
  // refused option never stops the later ones, and the first failure in list order is returned.
  for (std::error_code ec : {Set(socket, SOL_SOCKET, SO_KEEPALIVE, 1),
                             Set(socket, IPPROTO_TCP, TCP_KEEPIDLE, Whole(liveness.idle.count())),
                             Set(socket, IPPROTO_TCP, TCP_KEEPINTVL, Whole(liveness.interval.count())),
                             Set(socket, IPPROTO_TCP, TCP_KEEPCNT, liveness.probes),
                             Set(socket, IPPROTO_TCP, TCP_USER_TIMEOUT, Whole(liveness.userTimeout.count()))})
    if (ec) return ec;
  return {};
}

}  // namespace tarvex
