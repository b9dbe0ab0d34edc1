/*
 * Serves one TCP client at a time on a loopback port from a background thread, sending the fixed
 * greeting to each new connection and collecting what the client sends. The thread blocks in poll
 * on a wake pipe, the listener and the current client; other threads change state under mutex_ and
 * write a byte to the pipe to wake it, and the thread announces every change on changed_ so the
 * wait helpers can block. A new connection closes the previous client and resets the received
 * bytes. Stop() joins the thread and closes every descriptor, and Start() listens again on the
 * port first chosen.
 */
#include "tests/support/telnet_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarvex::test {
namespace {

// Returns false instead of throwing, so a vanished client only makes Send report failure.
bool WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

LoopbackTelnetPeer::LoopbackTelnetPeer(std::string greeting, int port) : greeting_(std::move(greeting)), port_(port) {
  Start();
}

LoopbackTelnetPeer::~LoopbackTelnetPeer() { Stop(); }

void LoopbackTelnetPeer::Start() {
  // A joinable thread means the peer is already listening.
  if (thread_.joinable()) return;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_, 4) != 0)
    throw std::runtime_error("loopback telnet peer cannot listen: " + std::string(std::strerror(errno)));
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  // With port 0 the system picks the port; storing it makes a later Start() bind that same number.
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Reset so a restarted thread does not exit on its first check.
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
}

void LoopbackTelnetPeer::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard guard(mutex_);
    stopping_ = true;
  }
  // The pipe byte breaks the thread out of its blocking poll so it sees stopping_.
  Wake();
  thread_.join();
  ::close(listen_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  listen_ = wake_[0] = wake_[1] = -1;
}

void LoopbackTelnetPeer::Wake() {
  char c = 0;
  ssize_t unused = ::write(wake_[1], &c, 1);
  (void)unused;
}

void LoopbackTelnetPeer::Run() {
  for (;;) {
    int client;
    {
      std::lock_guard guard(mutex_);
      // Stop and drop share the hang-up; clearing dropRequested_ and notifying releases the wait
      // in DropClient().
      if (stopping_ || dropRequested_) {
        if (client_ >= 0) ::close(client_);
        client_ = -1;
        dropRequested_ = false;
        changed_.notify_all();
        if (stopping_) return;
      }
      // The descriptor is copied so poll can run without holding the lock.
      client = client_;
    }
    pollfd fds[3] = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}, {client, POLLIN, 0}};
    ::poll(fds, client >= 0 ? 3 : 2, -1);
    // Drains pending wake bytes; their values do not matter.
    if (fds[0].revents & POLLIN) {
      char buf[16];
      ssize_t unused = ::read(wake_[0], buf, sizeof buf);
      (void)unused;
    }
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        std::lock_guard guard(mutex_);
        if (client_ >= 0) ::close(client_);
        client_ = fd;
        received_.clear();
        ++connections_;
        // The greeting goes out under the lock, so it reaches the client before anything a test
        // passes to Send().
        WriteAll(fd, greeting_);
        changed_.notify_all();
        // Restarts the loop because fds[2] refers to the client just replaced.
        continue;
      }
    }
    if (client >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
      char buf[65536];
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      std::lock_guard guard(mutex_);
      // A zero or failed recv means the client hung up, so its descriptor is closed and client_
      // cleared.
      if (n > 0) {
        received_.append(buf, static_cast<size_t>(n));
      } else if (client_ == client) {
        ::close(client_);
        client_ = -1;
      }
      changed_.notify_all();
    }
  }
}

bool LoopbackTelnetPeer::Send(std::string_view bytes) {
  std::lock_guard guard(mutex_);
  // Sending under the lock keeps the thread from closing or replacing client_ during the write.
  return client_ >= 0 && WriteAll(client_, bytes);
}

std::string LoopbackTelnetPeer::Received() const {
  std::lock_guard guard(mutex_);
  return received_;
}

bool LoopbackTelnetPeer::WaitReceived(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate is checked before waiting, so a needle already received returns true at once.
  return changed_.wait_for(lock, timeout, [&] { return received_.find(needle) != std::string::npos; });
}

int LoopbackTelnetPeer::Connections() const {
  std::lock_guard guard(mutex_);
  return connections_;
}

bool LoopbackTelnetPeer::WaitConnections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return connections_ >= count; });
}

void LoopbackTelnetPeer::DropClient() {
  {
    std::lock_guard guard(mutex_);
    dropRequested_ = true;
  }
  Wake();
  std::unique_lock lock(mutex_);
  // Waits up to five seconds for the thread to hang up, and returns either way.
  changed_.wait_for(lock, std::chrono::seconds(5), [&] { return !dropRequested_; });
}

}  // namespace tarvex::test
