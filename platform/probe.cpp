#include "platform/probe.h"

#include <atomic>

namespace tarvex {
namespace {

// A machine without an ICMP facility would otherwise repeat the same error
// at every upload tick and every update check.
std::atomic<bool> facilityErrorReported{false};

void ReportMissingFacility(const std::string& reason, const ProbeErrorSink& onError) {
  if (!onError || facilityErrorReported.exchange(true)) return;
  onError("Reachability probe: no ICMP facility (" + reason +
          "); every probe counts as unanswered. Run the program as root, or allow ping sockets for its "
          "group with the sysctl net.ipv4.ping_group_range");
}

}  // namespace

std::string FormatIpv4(const Ipv4Address& address) {
  return std::to_string(address[0]) + "." + std::to_string(address[1]) + "." + std::to_string(address[2]) + "." +
         std::to_string(address[3]);
}

std::array<bool, kProbeRequests> SendProbeRequests(const std::string& target, const IcmpEchoOpener& open,
                                                   const ProbeErrorSink& onError) {
  std::array<bool, kProbeRequests> answered{};
  std::string error;
  std::unique_ptr<IcmpEcho> icmp = open(error);
  if (!icmp) {
    ReportMissingFacility(error, onError);
    return answered;
  }
  const Ipv4Address address = ResolveHostAddress(target);
  // All three go out even when the first is answered.
  for (auto& a : answered) a = icmp->Echo(address, kEchoTimeout);
  return answered;
}

bool ProbeInternet(const std::string& target, const ProbeErrorSink& onError) {
  return SendProbeRequests(target, OpenIcmpEcho, onError)[kProbeRequests - 1];
}

bool ProbeInternetAlwaysTrue(const std::string& target, const ProbeErrorSink& onError) {
  SendProbeRequests(target, OpenIcmpEcho, onError);
  return true;
}

}  // namespace tarvex
