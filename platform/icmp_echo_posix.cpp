// ICMP echo and host lookup over POSIX sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/icmp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/probe.h"

namespace tarvex {
namespace {

constexpr std::size_t kIcmpHeaderBytes = 8;

std::uint16_t Checksum(const std::uint8_t* data, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>((data[i] << 8) | data[i + 1]);
  if (n % 2) sum += static_cast<std::uint32_t>(data[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// Distinguishes the requests of concurrent probes (the service's upload and
// update threads may probe at once): a raw socket sees every echo reply.
std::uint16_t NextIdentifier() {
  static std::atomic<std::uint16_t> counter{0};
  return static_cast<std::uint16_t>(static_cast<unsigned>(::getpid()) * 31u + counter.fetch_add(1));
}

class PosixIcmpEcho : public IcmpEcho {
 public:
  PosixIcmpEcho(int fd, bool raw) : fd_(fd), raw_(raw), id_(NextIdentifier()) {}
  ~PosixIcmpEcho() override { ::close(fd_); }
  PosixIcmpEcho(const PosixIcmpEcho&) = delete;
  PosixIcmpEcho& operator=(const PosixIcmpEcho&) = delete;

  bool Echo(const Ipv4Address& target, std::chrono::milliseconds timeout) override {
    // Linux delivers 0.0.0.0 to this host, which would answer: "no address"
    // must stay unanswered.
    if (target == Ipv4Address{}) return false;
    const std::uint16_t seq = ++seq_;

    std::uint8_t packet[kIcmpHeaderBytes + kEchoDataBytes] = {};
    packet[0] = ICMP_ECHO;
    packet[4] = static_cast<std::uint8_t>(id_ >> 8);
    packet[5] = static_cast<std::uint8_t>(id_);
    packet[6] = static_cast<std::uint8_t>(seq >> 8);
    packet[7] = static_cast<std::uint8_t>(seq);
    for (std::size_t i = 0; i < kEchoDataBytes; ++i) packet[kIcmpHeaderBytes + i] = static_cast<std::uint8_t>('a' + i % 23);
    const std::uint16_t sum = Checksum(packet, sizeof packet);
    packet[2] = static_cast<std::uint8_t>(sum >> 8);
    packet[3] = static_cast<std::uint8_t>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    std::memcpy(&to.sin_addr, target.data(), 4);
    if (::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return false;

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Rounded up: a wait cut to whole milliseconds downwards would end
      // the echo before its time.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd pfd{fd_, POLLIN, 0};
      int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
      std::uint8_t reply[1500];
      sockaddr_in from{};
      socklen_t fromLen = sizeof from;
      ssize_t n = ::recvfrom(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return false;
      }
      if (std::memcmp(&from.sin_addr, target.data(), 4) != 0) continue;
      if (IsOurReply(reply, static_cast<std::size_t>(n), seq, packet + kIcmpHeaderBytes)) return true;
    }
  }

 private:
  bool IsOurReply(const std::uint8_t* data, std::size_t n, std::uint16_t seq, const std::uint8_t* payload) const {
    if (raw_) {  // a raw socket hands over the IP header too
      if (n < 20) return false;
      const std::size_t ipHeader = static_cast<std::size_t>(data[0] & 0x0F) * 4;
      if (n < ipHeader) return false;
      data += ipHeader;
      n -= ipHeader;
    }
    if (n < kIcmpHeaderBytes + kEchoDataBytes || data[0] != ICMP_ECHOREPLY || data[1] != 0) return false;
    // A ping socket's identifier is chosen by the kernel, which also routes
    // replies to their socket; only a raw socket must check it.
    if (raw_ && ((data[4] << 8) | data[5]) != id_) return false;
    if (((data[6] << 8) | data[7]) != seq) return false;
    return std::memcmp(data + kIcmpHeaderBytes, payload, kEchoDataBytes) == 0;
  }

  int fd_;
  bool raw_;
  std::uint16_t id_;
  std::uint16_t seq_ = 0;
};

}  // namespace

std::unique_ptr<IcmpEcho> OpenIcmpEcho(std::string& error) {
  int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) {
    // Only echo replies reach this socket, not every ICMP message the host gets.
    icmp_filter filter{~(1u << ICMP_ECHOREPLY)};
    ::setsockopt(fd, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    return std::make_unique<PosixIcmpEcho>(fd, true);
  }
  const int rawErr = errno;
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd >= 0) return std::make_unique<PosixIcmpEcho>(fd, false);
  error = std::string("raw socket: ") + std::strerror(rawErr) + "; ping socket: " + std::strerror(errno);
  return nullptr;
}

Ipv4Address ResolveHostAddress(const std::string& host) {
  Ipv4Address address{};
  in_addr dotted{};
  if (::inet_pton(AF_INET, host.c_str(), &dotted) == 1) {
    std::memcpy(address.data(), &dotted, 4);
    return address;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_RAW;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return address;
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addr) {
      std::memcpy(address.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      break;
    }
  }
  ::freeaddrinfo(found);
  return address;
}

}  // namespace tarvex
