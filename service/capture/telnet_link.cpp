/*
 * Runs the TCP side of a PBX telnet link on asio. Each connection lives in a shared Session that
 * holds the socket, the resolver, the telnet protocol state and the read buffer. Connect or
 * ConnectAsync makes a Session; Serve or the async read loop reads into it; Deliver passes the
 * bytes through the protocol, writes back its answers and hands the remaining data on. Close marks
 * the Session closed and drops it, while queued handlers keep it alive through their own
 * shared_ptr and return when they see the mark.
 */
#include "service/capture/telnet_link.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <asio.hpp>

#include "service/capture/telnet_protocol.h"

namespace tarvex {

using asio::ip::tcp;

struct TelnetLink::Session {
  explicit Session(asio::io_context& loop) : socket(loop), resolver(loop) {}
  tcp::socket socket;
  tcp::resolver resolver;
  TelnetProtocol protocol;
  bool open = false;
  bool closed = false;  // set by Close; handlers still pending then do nothing
  std::array<char, 65536> buffer{};
};

namespace {

// An empty host would resolve to this machine; no address is no peer.
void CheckAddress(const std::string& host, int port) {
  if (host.empty()) throw TelnetError("A host is required");
  // Port 0 passes this check.
  if (port < 0 || port > 65535) throw TelnetError("Invalid port " + std::to_string(port));
}

}  // namespace

TelnetLink::TelnetLink(asio::io_context& loop) : loop_(loop) {}

TelnetLink::~TelnetLink() { Close(); }

bool TelnetLink::Connected() const { return session_ && session_->open; }

// Any previous session is closed first; session_ is set only after the connection is made, so a
// throw leaves the link without one. A refused no_delay is not treated as a failure.
void TelnetLink::Connect() {
  Close();
  CheckAddress(host_, port_);
  auto session = std::make_shared<Session>(loop_);
  asio::error_code ec;
  auto endpoints = session->resolver.resolve(host_, std::to_string(port_), ec);
  if (ec) throw TelnetError(ec.message());
  asio::connect(session->socket, endpoints, ec);
  if (ec) throw TelnetError(ec.message());
  // Each character of a login goes out at once, in a segment of its own.
  session->socket.set_option(tcp::no_delay(true), ec);
  session->open = true;
  session_ = session;
  if (onConnect_) onConnect_();
}

void TelnetLink::ConnectAsync(std::function<void(const std::string& error)> done) {
  Close();
  try {
    CheckAddress(host_, port_);
  } catch (const TelnetError& e) {
    // The failure is reported through the loop, as the later failures are, so `done` never runs
    // inside ConnectAsync itself.
    asio::post(loop_, [done, message = std::string(e.what())] { done(message); });
    return;
  }
  auto session = std::make_shared<Session>(loop_);
  // session_ is set before resolving so Close can cancel the pending resolve or connect;
  // Connected() stays false because open is still false.
  session_ = session;
  session->resolver.async_resolve(
      host_, std::to_string(port_),
      [this, session, done](const asio::error_code& ec, const tcp::resolver::results_type& endpoints) {
        if (session->closed) return;  // closed meanwhile; `this` may be gone
        if (ec) {
          session_.reset();
          done(ec.message());
          return;
        }
        asio::async_connect(session->socket, endpoints,
                            [this, session, done](const asio::error_code& ec2, const tcp::endpoint&) {
                              if (session->closed) return;
                              if (ec2) {
                                session_.reset();
                                done(ec2.message());
                                return;
                              }
                              asio::error_code ignored;
                              session->socket.set_option(tcp::no_delay(true), ignored);
                              session->open = true;
                              if (onConnect_) onConnect_();
                              // onConnect_ may have closed the link; then no read is started and
                              // `done` is not called.
                              if (session->closed) return;
                              StartReading();
                              done({});
                            });
      });
}

// Polls the socket with the time left, reads what is ready and delivers it, until the period ends
// or the link closes; a poll timeout or error only rechecks the time. Example: a period of 2000 ms
// with data after 500 ms leaves about 1500 ms for the next poll.
void TelnetLink::Serve(std::chrono::milliseconds period) {
  auto end = std::chrono::steady_clock::now() + period;
  while (Connected()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // The local copy keeps the Session alive while Deliver may close the link and reset session_.
    auto session = session_;
    pollfd pfd{session->socket.native_handle(), POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready <= 0) continue;
    asio::error_code ec;
    size_t n = session->socket.read_some(asio::buffer(session->buffer), ec);
    if (ec) {
      Closed(ec == asio::error::eof ? "the peer closed the connection" : ec.message());
      return;
    }
    Deliver(session, std::string_view(session->buffer.data(), n));
  }
}

// Each completion reads once and then re-arms itself, so at most one read is pending; the
// handler's own shared_ptr keeps the Session valid after Close.
void TelnetLink::StartReading() {
  auto session = session_;
  if (!session || !session->open) return;
  session->socket.async_read_some(asio::buffer(session->buffer), [this, session](const asio::error_code& ec,
                                                                                 size_t n) {
    if (session->closed) return;  // closed meanwhile; `this` may be gone
    if (ec) {
      Closed(ec == asio::error::eof ? "the peer closed the connection" : ec.message());
      return;
    }
    Deliver(session, std::string_view(session->buffer.data(), n));
    // Deliver or the data handler may have closed the link, and re-arming would then read on a
    // closed socket.
    if (!session->closed) StartReading();
  });
}

// The protocol's answers are written back, blocking, before the data is passed on; if that write
// fails, the link closes and the data of this arrival is dropped.
void TelnetLink::Deliver(const std::shared_ptr<Session>& session, std::string_view bytes) {
  std::string answers;
  std::string data = session->protocol.Receive(bytes, answers);
  if (!answers.empty()) {
    asio::error_code ec;
    asio::write(session->socket, asio::buffer(answers), ec);
    if (ec) {
      Closed(ec.message());
      return;
    }
  }
  // NUL bytes never reach a channel's buffer, whichever link brought them.
  data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
  if (onData_) onData_(data);
}

void TelnetLink::SendChar(char c) {
  if (!Connected()) throw TelnetError("Not Connected");
  char out[2] = {c, '\n'};
  // Example: SendText("ab\r") sends 'a', then 'b', then CR LF as one write, as long as the peer
  // has sent no telnet command.
  size_t n = (c == '\r' && !session_->protocol.CommandSeen()) ? 2 : 1;
  asio::error_code ec;
  asio::write(session_->socket, asio::buffer(out, n), ec);
  if (ec) throw TelnetError(ec.message());
}

void TelnetLink::SendText(std::string_view text) {
  for (char c : text) SendChar(c);
}

// Close runs before the handler, so the handler sees a closed link and may connect it again.
void TelnetLink::Closed(const std::string& message) {
  Close();
  if (onClosed_) onClosed_(message);
}

void TelnetLink::Close() {
  if (!session_) return;
  // The mark is set before cancelling, so handlers that complete with an abort error return at
  // their closed check instead of reporting a closure.
  session_->open = false;
  session_->closed = true;
  asio::error_code ignored;
  session_->resolver.cancel();
  session_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  session_->socket.close(ignored);
  session_.reset();
}

}  // namespace tarvex
