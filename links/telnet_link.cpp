#include "links/telnet_link.h"

#include <algorithm>
#include <array>
#include <asio.hpp>
#include <deque>

#include "links/telnet_protocol.h"

namespace tarvex {

using asio::ip::tcp;

struct TelnetLink::Session {
  explicit Session(asio::io_context& loop) : socket(loop), resolver(loop), timer(loop), unsentTimer(loop) {}
  tcp::socket socket;
  tcp::resolver resolver;
  asio::steady_timer timer;        // connect deadline, then the login's waits
  asio::steady_timer unsentTimer;  // output the peer has not taken for too long
  TelnetProtocol protocol;
  bool open = false;
  bool closed = false;  // set by Close; handlers still pending then do nothing
  bool reading = false;  // a read is under way
  std::array<char, 65536> buffer{};

  // Writes in order, one at a time; each entry is a write of its own.
  std::deque<std::string> out;
  std::size_t unsent = 0;  // bytes in `out`
  bool writing = false;

  // While the connect or login runs, its end (a loss included) goes here
  // instead of to OnClosed.
  DoneHandler starting;
  std::function<void()> whenSent;  // once `out` is empty
};

namespace {

// An empty host would resolve to this machine; no address is no peer.
std::string CheckAddress(const std::string& host, int port) {
  if (host.empty()) return "A host is required";
  if (port < 0 || port > 65535) return "Invalid port " + std::to_string(port);
  return {};
}

std::string Duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

template <typename F>
F Take(F& f) {
  F taken = std::move(f);
  f = nullptr;
  return taken;
}

}  // namespace

TelnetLink::TelnetLink(asio::io_context& loop) : loop_(loop) {}

TelnetLink::~TelnetLink() { Close(); }

bool TelnetLink::Connected() const { return session_ && session_->open; }

void TelnetLink::Connect(DoneHandler done) {
  Close();
  if (std::string error = CheckAddress(host_, port_); !error.empty()) {
    asio::post(loop_, [done, error] { done(error); });
    return;
  }
  auto s = std::make_shared<Session>(loop_);
  s->protocol = TelnetProtocol(limits_.maxAnswers);
  session_ = s;
  s->starting = std::move(done);
  s->timer.expires_after(limits_.connectDeadline);
  s->timer.async_wait([this, s](const asio::error_code& ec) {
    if (ec || s->closed || s->open) return;
    Lost(s, asio::error_code(asio::error::timed_out).message());
  });
  s->resolver.async_resolve(host_, std::to_string(port_), [this, s](const asio::error_code& ec,
                                                                     const tcp::resolver::results_type& endpoints) {
    if (s->closed) return;  // closed meanwhile; `this` may be gone
    if (ec) return Lost(s, ec.message());
    asio::async_connect(s->socket, endpoints, [this, s](const asio::error_code& ec2, const tcp::endpoint&) {
      if (s->closed) return;
      if (ec2) return Lost(s, ec2.message());
      s->timer.cancel();
      asio::error_code ignored;
      // Each character of a login goes out at once, in a segment of its own.
      s->socket.set_option(tcp::no_delay(true), ignored);
      if (std::string error = ApplyTcpLiveness(s->socket.native_handle(), limits_.liveness); !error.empty())
        return Lost(s, error);
      s->open = true;
      if (onConnect_) onConnect_();
      if (s->closed) return;
      Read(s);
      if (DoneHandler started = Take(s->starting)) started({});
    });
  });
}

void TelnetLink::ConnectAndLogIn(TelnetLogin login, DoneHandler done) {
  Connect([this, login = std::move(login), done](const std::string& error) {
    if (!error.empty()) return done(error);
    SessionPtr s = session_;
    s->starting = done;  // a loss during the login ends it
    LoginStep(s, login, 0);
  });
}

// Step 0 waits and sends the user, step 1 waits and sends the password,
// then the login ends once everything is out.
void TelnetLink::LoginStep(const SessionPtr& s, const TelnetLogin& login, int step) {
  s->timer.expires_after(login.wait);
  s->timer.async_wait([this, s, login, step](const asio::error_code& ec) {
    if (ec || s->closed) return;
    try {
      SendText(step == 0 ? login.user() : login.password());
      SendChar('\r');
    } catch (const std::exception& e) {
      return Lost(s, e.what());
    }
    if (s->closed) return;  // the output overflowed
    if (step == 0) return LoginStep(s, login, 1);
    auto finish = [s] {
      if (DoneHandler done = Take(s->starting)) done({});
    };
    if (s->out.empty()) finish();
    else s->whenSent = finish;
  });
}

void TelnetLink::PauseReading() { paused_ = true; }

void TelnetLink::ResumeReading() {
  if (!paused_) return;
  paused_ = false;
  if (session_ && session_->open && !session_->reading) Read(session_);
}

void TelnetLink::Read(const SessionPtr& s) {
  if (paused_) return;
  s->reading = true;
  s->socket.async_read_some(asio::buffer(s->buffer), [this, s](const asio::error_code& ec, std::size_t n) {
    if (s->closed) return;  // closed meanwhile; `this` may be gone
    s->reading = false;
    if (ec) return Lost(s, ec == asio::error::eof ? "the peer closed the connection" : ec.message());
    std::string answers;
    std::string data = s->protocol.Receive(std::string_view(s->buffer.data(), n), answers);
    // NUL bytes never reach a channel's buffer, whichever link brought them.
    data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
    std::string overflow = answers.empty() ? std::string() : Queue(s, std::move(answers));
    // Reading goes on even if the handler throws; the data is out of the
    // buffer already.
    if (overflow.empty()) Read(s);
    // The bytes taken off the socket reach the handler whatever happens to
    // the answers.
    try {
      if (onData_) onData_(data);
    } catch (...) {
      if (!overflow.empty()) Lost(s, overflow);
      throw;
    }
    if (!overflow.empty()) Lost(s, overflow);
  });
}

// Adds one write; returns why the peer counts as lost, or empty.
std::string TelnetLink::Queue(const SessionPtr& s, std::string bytes) {
  s->unsent += bytes.size();
  s->out.push_back(std::move(bytes));
  if (s->unsent > limits_.maxUnsent)
    return "the peer does not read: more than " + std::to_string(limits_.maxUnsent) + " bytes to send are waiting";
  if (!s->writing) WriteNext(s);
  return {};
}

void TelnetLink::WriteNext(const SessionPtr& s) {
  s->writing = true;
  // Restarted by every completed write: it measures time without progress.
  s->unsentTimer.expires_after(limits_.maxUnsentAge);
  s->unsentTimer.async_wait([this, s](const asio::error_code& ec) {
    if (ec || s->closed || !s->writing) return;
    Lost(s, "the peer does not read: nothing sent for " + Duration(limits_.maxUnsentAge));
  });
  asio::async_write(s->socket, asio::buffer(s->out.front()), [this, s](const asio::error_code& ec, std::size_t) {
    if (s->closed) return;
    if (ec) return Lost(s, ec.message());
    s->unsent -= s->out.front().size();
    s->out.pop_front();
    if (!s->out.empty()) return WriteNext(s);
    s->writing = false;
    s->unsentTimer.cancel();
    if (auto sent = Take(s->whenSent)) sent();
  });
}

void TelnetLink::SendChar(char c) {
  if (!Connected()) throw TelnetError("Not Connected");
  SessionPtr s = session_;
  std::string bytes(1, c);
  if (c == '\r' && !s->protocol.CommandSeen()) bytes += '\n';
  if (std::string overflow = Queue(s, std::move(bytes)); !overflow.empty()) Lost(s, overflow);
}

void TelnetLink::SendText(std::string_view text) {
  for (char c : text) SendChar(c);
}

void TelnetLink::Lost(const SessionPtr& s, const std::string& message) {
  if (s->closed) return;  // already reported
  DoneHandler starting = Take(s->starting);
  Close();
  if (starting) starting(message);
  else if (onClosed_) onClosed_(message);
}

void TelnetLink::Close() {
  if (!session_) return;
  SessionPtr s = std::move(session_);
  session_.reset();
  s->open = false;
  s->closed = true;
  s->starting = nullptr;
  s->whenSent = nullptr;
  asio::error_code ignored;
  s->resolver.cancel();
  s->timer.cancel();
  s->unsentTimer.cancel();
  s->socket.shutdown(tcp::socket::shutdown_both, ignored);
  s->socket.close(ignored);
}

}  // namespace tarvex
