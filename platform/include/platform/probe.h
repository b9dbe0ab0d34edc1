// The internet reachability probe: three ICMP echo requests to the probe
// target (the setting ProbeTarget), one after the other, each waiting up to
// 3000 ms. Both programs link it. The probe never ends the process: when the
// system offers no ICMP facility every request counts as unanswered and the
// reason is reported once per process.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvex {

// An IPv4 address, 4 bytes in network byte order; all zero means "no address".
using Ipv4Address = std::array<std::uint8_t, 4>;

inline constexpr int kProbeRequests = 3;
inline constexpr std::size_t kEchoDataBytes = 32;
inline constexpr std::chrono::milliseconds kEchoTimeout{3000};

// A host name or dotted IPv4 text to its first IPv4 address; 0.0.0.0 when it
// cannot be resolved. Never throws.
Ipv4Address ResolveHostAddress(const std::string& host);

// "a.b.c.d".
std::string FormatIpv4(const Ipv4Address& address);

// Receives the probe's error message (no ICMP facility). The service writes
// it to its activity log at level 1.
using ProbeErrorSink = std::function<void(const std::string& message)>;

// True exactly when the third of the three requests was answered.
bool ProbeInternet(const std::string& target, const ProbeErrorSink& onError = {});

// Sends the same three requests and returns true whatever their answers.
bool ProbeInternetAlwaysTrue(const std::string& target, const ProbeErrorSink& onError = {});

// The platform seam: one open ICMP echo facility.
class IcmpEcho {
 public:
  virtual ~IcmpEcho() = default;
  // Sends one echo request with kEchoDataBytes of data; true when its reply
  // arrived within `timeout`. A request that cannot be sent, or one to
  // 0.0.0.0, is unanswered. Never throws.
  virtual bool Echo(const Ipv4Address& target, std::chrono::milliseconds timeout) = 0;
};

// Opens the system's ICMP facility (a raw socket when privileged, otherwise
// a datagram ping socket). Returns nullptr and sets `error` when neither can
// be had.
std::unique_ptr<IcmpEcho> OpenIcmpEcho(std::string& error);

using IcmpEchoOpener = std::function<std::unique_ptr<IcmpEcho>(std::string& error)>;

// The three requests of a probe through the facility `open` gives; element k
// tells whether request k was answered. Both probes above are this with
// OpenIcmpEcho.
std::array<bool, kProbeRequests> SendProbeRequests(const std::string& target, const IcmpEchoOpener& open,
                                                   const ProbeErrorSink& onError);

}  // namespace tarvex
