// Liveness of a PBX's TCP connection: a peer that vanishes without closing
// (cable pulled, power cut, a NAT dropping the connection) must not leave a
// link waiting for data forever, while a PBX that merely prints nothing on
// a live connection must never be dropped.
//
// Keepalive probes go out after `idle` seconds without traffic and then
// every `interval`; a live peer acknowledges each one, which resets the
// clock. The user timeout ends the connection once nothing has been
// acknowledged for `userTimeout`, whether the unanswered segment was a probe
// or data we sent. With the defaults a dead connection fails after about
// 135 s (well inside three minutes); the probes also keep NAT and firewall
// state alive.
#pragma once

#include <chrono>
#include <system_error>

namespace tarvex {

struct SocketLiveness {
  std::chrono::seconds idle{45};
  std::chrono::seconds interval{15};
  // Unanswered probes before the connection fails when the user timeout
  // does not end it first.
  int probes{6};
  std::chrono::milliseconds userTimeout{135000};
};

// Switches keepalive on for a connected TCP socket (a native descriptor)
// with the given timing. Returns the first option the system refused, with
// its reason; the socket stays usable either way.
std::error_code ApplySocketLiveness(int socket, const SocketLiveness& liveness = {});

}  // namespace tarvex
