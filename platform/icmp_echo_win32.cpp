// ICMP echo through the system's ICMP helper (IcmpCreateFile,
// IcmpSendEcho), which needs no administrator rights; host lookup through
// Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <cstring>

#include "platform/probe.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

// Winsock is started for the life of the lookup, as the system wants it
// started before any use.
class WinsockUse {
 public:
  WinsockUse() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~WinsockUse() {
    if (ok_) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  bool Ok() const { return ok_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

class IcmpHelperEcho : public IcmpEcho {
 public:
  explicit IcmpHelperEcho(HANDLE handle) : handle_(handle) {}
  ~IcmpHelperEcho() override { IcmpCloseHandle(handle_); }
  IcmpHelperEcho(const IcmpHelperEcho&) = delete;
  IcmpHelperEcho& operator=(const IcmpHelperEcho&) = delete;

  bool Echo(const Ipv4Address& target, std::chrono::milliseconds timeout) override {
    if (target == Ipv4Address{}) return false;
    IPAddr address;
    std::memcpy(&address, target.data(), 4);
    char data[kEchoDataBytes];
    std::memset(data, 'T', sizeof data);
    // Room for one reply record and the echoed data.
    char reply[sizeof(ICMP_ECHO_REPLY) + kEchoDataBytes + 8];
    const DWORD replies = IcmpSendEcho(handle_, address, data, static_cast<WORD>(sizeof data), nullptr, reply,
                                       static_cast<DWORD>(sizeof reply), static_cast<DWORD>(timeout.count()));
    return replies > 0 && reinterpret_cast<const ICMP_ECHO_REPLY*>(reply)->Status == IP_SUCCESS;
  }

 private:
  HANDLE handle_;
};

}  // namespace

std::unique_ptr<IcmpEcho> OpenIcmpEcho(std::string& error) {
  HANDLE handle = IcmpCreateFile();
  if (handle == INVALID_HANDLE_VALUE) {
    error = "IcmpCreateFile: " + win32::ErrorText(GetLastError());
    return nullptr;
  }
  return std::make_unique<IcmpHelperEcho>(handle);
}

Ipv4Address ResolveHostAddress(const std::string& host) {
  Ipv4Address address{};
  WinsockUse winsock;
  if (!winsock.Ok() || host.empty()) return address;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return address;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      std::memcpy(address.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace tarvex
