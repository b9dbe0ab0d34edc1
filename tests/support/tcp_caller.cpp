/*
 * Opens one blocking TCP connection from a chosen local IP address to a remote address and port,
 * then lets a test send bytes and wait for the remote end to close. Address() turns textual IPv4
 * or IPv6 addresses into socket addresses with their lengths, and the socket's family follows the
 * local address, so both addresses need the same family.
 */
#include "tests/support/tcp_caller.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvex::test {
namespace {

sockaddr_storage Address(const std::string& ip, int port, socklen_t& length) {
  sockaddr_storage storage{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof *v6;
  } else {
    throw std::runtime_error("not an IP address: " + ip);
  }
  return storage;
}

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TcpCaller::TcpCaller(const std::string& from, const std::string& to, int port) {
  socklen_t localLength = 0, remoteLength = 0;
  // Port 0 on the local side lets the system pick the source port.
  sockaddr_storage local = Address(from, 0, localLength);
  sockaddr_storage remote = Address(to, port, remoteLength);
  fd_ = ::socket(local.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw SystemError("socket");
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), localLength) != 0) {
    // The error is built before Close() so its message uses errno from the failed call, not from
    // close.
    auto error = SystemError("cannot bind to " + from);
    Close();
    throw error;
  }
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&remote), remoteLength) != 0) {
    auto error = SystemError("cannot connect to " + to + " port " + std::to_string(port));
    Close();
    throw error;
  }
}

TcpCaller::~TcpCaller() { Close(); }

void TcpCaller::Send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns sending on a closed connection into an EPIPE error instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SystemError("send");
    done += static_cast<size_t>(n);
  }
}

bool TcpCaller::WaitClosed(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    // A poll time-out or failure loops back, and the next check of `left` returns false once time
    // is up; bytes the peer sends are read and discarded.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    // End of stream or an error such as a reset counts as closed; EINTR and EAGAIN keep waiting.
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

void TcpCaller::Close() {
  // Setting fd_ to -1 lets Close() run again, and the destructor after it, without closing twice.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tarvex::test
