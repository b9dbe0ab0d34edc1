/*
 * Opens a loopback listener with a tiny receive buffer and a worker thread that polls a wake pipe,
 * the listener and the current client. Each accepted connection replaces and closes the previous
 * one. The thread writes a repeating block of IAC DO requests with non-blocking sends until the
 * per-connection total is reached, and it never reads. The destructor writes one byte to the wake
 * pipe to end the loop, joins the thread, then closes the descriptors.
 */
#include "tests/support/negotiation_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace tarvex::test {

NegotiationFlood::NegotiationFlood(std::size_t total) : total_(total) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listening: accepted connections inherit it, and the window
  // they offer is fixed at the handshake.
  int tiny = 1024;
  ::setsockopt(listen_, SOL_SOCKET, SO_RCVBUF, &tiny, sizeof tiny);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0)
    throw std::runtime_error("negotiation flood cannot listen: " + std::string(std::strerror(errno)));
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  thread_ = std::thread([this] { Run(); });
}

NegotiationFlood::~NegotiationFlood() {
  char c = 0;
  ssize_t unused = ::write(wake_[1], &c, 1);
  (void)unused;
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void NegotiationFlood::Run() {
  // IAC DO <option> for every option but the two that are answered WILL.
  std::string requests;
  // Each round has 246 three-byte requests (options 2 to 249 without 24), which is 738 bytes. 82
  // rounds give 60516 bytes, the first size past 60000.
  while (requests.size() < 60000)
    for (int option = 2; option < 250; ++option)
      if (option != 24) requests += {'\xff', '\xfd', static_cast<char>(option)};
  int client = -1;
  std::size_t sent = 0;
  for (;;) {
    // When there is no client or its total is reached, only two descriptors are polled. The
    // finished or absent client then never wakes the loop.
    const bool more = client >= 0 && (total_ == 0 || sent < total_);
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLOUT, 0}};
    ::poll(fds, more ? 3 : 2, -1);
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      // Non-blocking, so a full send buffer returns EAGAIN instead of stalling the thread and the
      // wake check.
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        if (client >= 0) ::close(client);
        client = fd;
        sent = 0;
        ++connections_;
      }
    }
    if (more && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      // The stream goes on where the last send stopped, whole requests.
      const std::size_t offset = sent % requests.size();
      // A send may stop mid-request. The next one resumes at that byte, so the peer still sees
      // whole requests in sequence.
      std::size_t size = requests.size() - offset;
      // With total 1000, the first send offers at most 1000 bytes, and later sends offer only what
      // remains.
      if (total_ != 0) size = std::min(size, total_ - sent);
      ssize_t n = ::send(client, requests.data() + offset, size, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // EAGAIN only means the peer's window is full. Any other error drops the client, and the
      // loop waits for the next connection.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ::close(client);
        client = -1;
      }
    }
  }
  if (client >= 0) ::close(client);
}

}  // namespace tarvex::test
