// Runs a piece of a test in a child process with a network namespace of its
// own: only a loopback interface, whose kernel settings the test may change
// (make it silent to pings, allow ping sockets) without touching the host.
// Needs root, as the probe's raw socket does.
#pragma once

#include <functional>
#include <string>

namespace tarvex::test {

// Whether this process may make network namespaces (root, or at least
// CAP_SYS_ADMIN and CAP_NET_ADMIN); tests that need them skip without.
bool NetworkNamespacesAvailable();

// Forks, moves the child into a new network namespace with its loopback
// interface up, runs `body` there and hands back the text it returned.
// Throws when the namespace cannot be made or the child dies; the text
// "child failed: ..." comes back when `body` throws.
std::string RunInOwnNetworkNamespace(const std::function<std::string()>& body);

// Inside such a namespace: whether the kernel answers echo requests
// (net.ipv4.icmp_echo_ignore_all inverted).
void SetEchoAnswered(bool answered);

// Inside such a namespace: which groups may open datagram ping sockets
// (net.ipv4.ping_group_range); "1 0" allows none.
void SetPingGroupRange(const std::string& range);

// Inside such a namespace: the loopback interface up or down. Down, the
// connections on it go silent: no segment, FIN or RST gets through, as
// when a cable is pulled.
void SetLoopbackUp(bool up);

}  // namespace tarvex::test
