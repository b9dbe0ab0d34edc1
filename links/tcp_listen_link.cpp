#include "links/tcp_listen_link.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <system_error>

namespace tarvex {

using asio::ip::tcp;

namespace listen_log {
std::string Try(const std::string& portText, const std::string& allowedPeer) {
  return "Try Listen on Port " + portText + " for " + allowedPeer;
}
std::string Listening(int port) { return "TCP/IP Listening on Port " + std::to_string(port); }
std::string Error(const std::string& reason) { return "TCP/IP Listen Error = " + reason; }
std::string Connected(const std::string& address) { return "Connected TCP/IP LISTEN mode from " + address; }
std::string Closed(const std::string& reason) { return "TCP/IP Connection Closed = " + reason; }
std::string Refused(const std::string& address) { return "TCP/IP Connection Refused from " + address; }
}  // namespace listen_log

namespace {

constexpr auto kRefusalQuiet = std::chrono::minutes(1);
constexpr size_t kRefusedRemembered = 4096;
// Connections the kernel may hold before the link accepts them, and ones
// from the PBX's address accepted but waiting for their turn: one PBX needs
// no more than a few.
constexpr int kListenBacklog = 4;
constexpr size_t kMaxWaiting = 4;

// An IPv4 peer reaching a dual-stack socket shows as ::ffff:a.b.c.d.
asio::ip::address Unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

std::string Trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Errors of one incoming connection that Linux reports through accept();
// the listening socket itself is fine.
bool ConnectionError(const std::error_code& ec) {
  for (std::errc e : {std::errc::connection_aborted, std::errc::connection_reset, std::errc::network_down,
                      std::errc::network_unreachable, std::errc::host_unreachable, std::errc::no_protocol_option,
                      std::errc::operation_not_supported, std::errc::protocol_error, std::errc::timed_out,
                      std::errc::operation_not_permitted, std::errc::interrupted,
                      std::errc::resource_unavailable_try_again})
    if (ec == e) return true;
  return false;
}

}  // namespace

struct TcpListenLink::Allowed {
  asio::ip::address address;

  bool Admits(const asio::ip::address& peer) const {
    if (peer.is_v4() || address.is_v4()) return peer == address;
    // A link-local address given without its interface matches on any.
    const auto p = peer.to_v6(), a = address.to_v6();
    return p.to_bytes() == a.to_bytes() && (a.scope_id() == 0 || a.scope_id() == p.scope_id());
  }
};

struct TcpListenLink::ReplaceTimer {
  explicit ReplaceTimer(asio::io_context& loop) : timer(loop) {}
  asio::steady_timer timer;
};

struct TcpListenLink::Acceptor {
  explicit Acceptor(asio::io_context& loop) : socket(loop) {}
  tcp::acceptor socket;
  bool closed = false;  // handlers still pending then do nothing
};

struct TcpListenLink::Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  std::string address;
  bool closed = false;
  bool reading = false;  // a read is under way
  std::array<char, 65536> buffer{};
};

TcpListenLink::TcpListenLink(asio::io_context& loop, SteadyNow now)
    : loop_(loop), now_(std::move(now)), replaceTimer_(std::make_unique<ReplaceTimer>(loop)) {}

TcpListenLink::~TcpListenLink() { Close(); }

std::string AllowedPeerProblem(const std::string& address) {
  const std::string text = Trimmed(address);
  if (text.empty()) return "The PBX's IP address is required: only the PBX may connect";
  std::error_code ec;
  (void)asio::ip::make_address(text, ec);
  if (ec) return "'" + text + "' is not an IP address: give the PBX's IP address, such as 192.168.1.20";
  return {};
}

void TcpListenLink::SetAllowedPeer(const std::string& address) {
  if (std::string problem = AllowedPeerProblem(address); !problem.empty()) throw ListenError(problem);
  const std::string text = Trimmed(address);
  allowed_ = std::make_unique<Allowed>(Allowed{Unmapped(asio::ip::make_address(text))});
  allowedText_ = text;
}

std::string ListenAddressProblem(const std::string& address) {
  const std::string text = Trimmed(address);
  std::error_code ec;
  if (!text.empty()) (void)asio::ip::make_address(text, ec);
  if (!ec) return {};
  return "'" + text + "' is not an IP address of this machine to listen on; leave it empty for every address";
}

void TcpListenLink::SetLocalAddress(const std::string& address) {
  if (std::string problem = ListenAddressProblem(address); !problem.empty()) throw ListenError(problem);
  localText_ = Trimmed(address);
}

// ---------------------------------------------------------------- listening

namespace {

// Opens, binds and listens on `local` (unspecified: every address);
// `noFamily` tells that the failure means this machine cannot listen on its
// protocol at all (no IPv6, no dual stack).
std::error_code OpenOn(tcp::acceptor& acceptor, const asio::ip::address& local, int port, bool& noFamily) {
  std::error_code ec;
  noFamily = true;
  const tcp protocol = local.is_v6() ? tcp::v6() : tcp::v4();
  acceptor.open(protocol, ec);
  // One socket for both families: IPv4 peers arrive as IPv4-mapped.
  if (!ec && local == asio::ip::address(asio::ip::address_v6::any()))
    acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) return ec;
  ec = HoldListeningPort(static_cast<int>(acceptor.native_handle()));
  if (!ec) acceptor.bind(tcp::endpoint(local, static_cast<unsigned short>(port)), ec);
  if (ec) {
    noFamily = ec == std::errc::address_not_available && local.is_unspecified();
    return ec;
  }
  noFamily = false;
  acceptor.listen(kListenBacklog, ec);
  return ec;
}

}  // namespace

void TcpListenLink::Listen() {
  CloseAcceptor();
  if (port_ < 0 || port_ > 65535) throw ListenError("Invalid port " + std::to_string(port_));
  if (!allowed_) throw ListenError("The PBX's IP address is required: only the PBX may connect");
  auto acceptor = std::make_shared<Acceptor>(loop_);
  bool noFamily = false;
  const asio::ip::address local =
      localText_.empty() ? asio::ip::address(asio::ip::address_v6::any()) : asio::ip::make_address(localText_);
  std::error_code ec = OpenOn(acceptor->socket, local, port_, noFamily);
  if (ec && noFamily) {
    std::error_code ignored;
    acceptor->socket.close(ignored);
    ec = OpenOn(acceptor->socket, asio::ip::address_v4::any(), port_, noFamily);
  }
  if (ec) {
    std::error_code ignored;
    acceptor->socket.close(ignored);
    throw ListenError("Cannot listen on " + (localText_.empty() ? std::string() : localText_ + " ") + "port " +
                      std::to_string(port_) + ": " + ec.message());
  }
  acceptor_ = acceptor;
  Accept(acceptor);
}

void TcpListenLink::Accept(const std::shared_ptr<Acceptor>& acceptor) {
  acceptor->socket.async_accept([this, acceptor](const std::error_code& ec, tcp::socket socket) {
    if (acceptor->closed) return;  // closed meanwhile; `this` may be gone
    if (ec && !ConnectionError(ec)) {
      // Out of descriptors or memory, or the socket broke: accepting again
      // at once would spin. The caller listens again after a wait.
      const std::string reason = "Accepting on port " + std::to_string(LocalPort()) + " failed: " + ec.message();
      CloseAcceptor();
      if (onListenError_) onListenError_(reason);
      return;
    }
    if (!ec) Accepted(std::make_shared<Connection>(std::move(socket)));
    if (!acceptor->closed) Accept(acceptor);
  });
}

void TcpListenLink::CloseAcceptor() {
  if (!acceptor_) return;
  acceptor_->closed = true;
  std::error_code ignored;
  acceptor_->socket.close(ignored);
  acceptor_.reset();
}

// ---------------------------------------------------------------- connections

void TcpListenLink::Accepted(std::shared_ptr<Connection> connection) {
  std::error_code ec;
  const tcp::endpoint remote = connection->socket.remote_endpoint(ec);
  if (ec) return;  // gone before we looked; closed with `connection`
  const asio::ip::address peer = Unmapped(remote.address());
  connection->address = peer.to_string();
  if (!allowed_->Admits(peer)) {
    connection->socket.close(ec);
    Refuse(connection->address);
    return;
  }
  // Without these options the connection is still worth reading, and a
  // PBX that comes back after vanishing calls again and replaces it.
  (void)ApplyTcpLiveness(connection->socket.native_handle(), liveness_);

  if (connection_) {
    if (successors_.size() >= kMaxWaiting) {
      connection->socket.close(ec);
      Refuse(connection->address);
      return;
    }
    successors_.push_back(std::move(connection));
    if (successors_.size() == 1) ScheduleReplacement();
    return;
  }
  Live(connection);
  if (!connection->closed) Read(connection);
}

void TcpListenLink::Live(const std::shared_ptr<Connection>& connection) {
  connection_ = connection;
  liveSince_ = now_();
  if (onConnect_) onConnect_(connection->address);
}

// The current connection hands over what it holds first: when the first
// waiting connection's turn has come, the pending read is cancelled, and its
// handler drains the socket and replaces it. A paused connection has no read
// to cancel: it hands over at once.
void TcpListenLink::ScheduleReplacement() {
  auto cancelRead = [this] {
    if (!connection_->reading) return Replace({});
    replaceDue_ = true;
    std::error_code ignored;
    connection_->socket.cancel(ignored);
  };
  const auto now = now_();
  const auto due = liveSince_ + replaceInterval_;
  if (now >= due) return cancelRead();
  replaceTimer_->timer.expires_after(due - now);
  replaceTimer_->timer.async_wait([this, cancelRead](const std::error_code& ec) {
    if (ec) return;  // cancelled: the link closed or the connection ended
    if (connection_ && !successors_.empty()) cancelRead();
  });
}

void TcpListenLink::PauseReading() { paused_ = true; }

void TcpListenLink::ResumeReading() {
  if (!paused_) return;
  paused_ = false;
  if (connection_ && !connection_->closed && !connection_->reading) Read(connection_);
}

void TcpListenLink::Read(const std::shared_ptr<Connection>& connection) {
  if (paused_) return;
  connection->reading = true;
  connection->socket.async_read_some(
      asio::buffer(connection->buffer), [this, connection](const std::error_code& ec, size_t n) {
        if (connection->closed) return;  // closed meanwhile; `this` may be gone
        connection->reading = false;
        if (n > 0 && onData_) {
          onData_(std::string_view(connection->buffer.data(), n));
          if (connection->closed) return;
        }
        std::string ended;
        if (ec == asio::error::eof) ended = "the peer closed the connection";
        else if (ec && ec != asio::error::operation_aborted) ended = ec.message();
        if (!successors_.empty() && (replaceDue_ || !ended.empty())) return Replace(ended);
        if (!ended.empty()) return End(connection, ended);
        Read(connection);
      });
}

// The current connection's pending read has completed: what is left in its
// socket goes out first, then the first waiting connection takes over.
// `endedReason` is set when the current connection had ended by itself.
void TcpListenLink::Replace(std::string endedReason) {
  replaceDue_ = false;
  replaceTimer_->timer.cancel();
  auto old = connection_;
  auto next = successors_.front();
  if (endedReason.empty()) {
    Drain(*old);
    if (old->closed) return;  // a handler closed the link
  }
  End(old, endedReason.empty() ? "replaced by a new connection from " + next->address : endedReason);
  if (next->closed) return;  // a handler closed the link
  successors_.pop_front();
  Live(next);
  if (next->closed) return;
  if (!successors_.empty()) ScheduleReplacement();
  Read(connection_);
}

// Reads what waits in the socket now, without waiting for more.
void TcpListenLink::Drain(Connection& connection) {
  std::error_code ec;
  size_t waiting = connection.socket.available(ec);
  if (!ec) connection.socket.non_blocking(true, ec);
  if (ec) return;
  while (waiting > 0 && !connection.closed) {
    size_t n = connection.socket.read_some(
        asio::buffer(connection.buffer.data(), std::min(waiting, connection.buffer.size())), ec);
    if (ec || n == 0) return;
    waiting -= n;
    if (onData_) onData_(std::string_view(connection.buffer.data(), n));
  }
}

void TcpListenLink::End(const std::shared_ptr<Connection>& connection, const std::string& reason) {
  connection->closed = true;
  std::error_code ignored;
  connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
  connection->socket.close(ignored);
  if (connection_ == connection) connection_.reset();
  if (onClosed_) onClosed_(reason);
}

void TcpListenLink::Refuse(const std::string& address) {
  const auto now = now_();
  auto it = refused_.find(address);
  if (it != refused_.end() && now - it->second < kRefusalQuiet) return;
  if (it == refused_.end() && refused_.size() >= kRefusedRemembered) {
    std::erase_if(refused_, [&](const auto& entry) { return now - entry.second >= kRefusalQuiet; });
    if (refused_.size() >= kRefusedRemembered) return;
  }
  refused_[address] = now;
  if (onRefused_) onRefused_(address);
}

// ---------------------------------------------------------------- state

bool TcpListenLink::Listening() const { return acceptor_ != nullptr; }

bool TcpListenLink::Connected() const { return connection_ != nullptr; }

int TcpListenLink::LocalPort() const {
  if (!acceptor_) return 0;
  std::error_code ec;
  const auto local = acceptor_->socket.local_endpoint(ec);
  return ec ? 0 : local.port();
}

std::string TcpListenLink::PeerAddress() const { return connection_ ? connection_->address : std::string(); }

std::string TcpListenLink::StatusText() const {
  if (connection_) return "connected " + connection_->address;
  if (acceptor_) return "listening on port " + std::to_string(LocalPort());
  return "not listening";
}

void TcpListenLink::Close() {
  CloseAcceptor();
  replaceTimer_->timer.cancel();
  replaceDue_ = false;
  std::error_code ignored;
  for (auto& c : successors_) {
    c->closed = true;
    c->socket.close(ignored);
  }
  successors_.clear();
  if (connection_) {
    connection_->closed = true;
    connection_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    connection_->socket.close(ignored);
    connection_.reset();
  }
}

}  // namespace tarvex
