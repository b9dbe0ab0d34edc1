// A PBX's telnet link: a TCP connection with the telnet protocol layer in
// front of it (commands removed, negotiation answered, terminal "dumb").
//
// Every member runs on the loop's thread; handlers are called there too.
// Nothing blocks that thread: connecting, the login's waits and every write
// go through the loop, so one link never holds another or a stop.
//
// A dead or stalled peer is noticed: TCP keepalive and a limit on
// unacknowledged data (TelnetLimits::liveness) end a connection whose peer
// is gone, even while it prints nothing; output the peer does not take
// (TelnetLimits::maxUnsent, maxUnsentAge) ends the connection too. Each of
// these is reported like a peer that closed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "links/tcp_liveness.h"

namespace asio {
class io_context;
}

namespace tarvex {

class TelnetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Limits of a link. The defaults are the service's; tests shorten them.
struct TelnetLimits {
  // With the defaults a dead peer is noticed about two minutes after the
  // last thing it sent or acknowledged.
  TcpLiveness liveness;
  // Output (answers, login) not yet taken by the system. Negotiation and
  // a login are a few dozen bytes; more than this owed at once, or nothing
  // taken for maxUnsentAge, is a peer that does not read.
  std::size_t maxUnsent = 16384;
  std::chrono::milliseconds maxUnsentAge{60000};
  // Negotiation answers per connection; requests beyond go unanswered.
  std::size_t maxAnswers = 256;
  // Name lookup and connect give up after this ("Connection timed out").
  // A PBX on a network answers within a second; this still allows for the
  // system's SYN retries at 1, 3 and 7 s.
  std::chrono::milliseconds connectDeadline{10000};
};

// The login: after connecting wait, send the user name and CR, wait,
// send the password and CR; no prompt is looked for.
struct TelnetLogin {
  // Read when they are sent; an error they throw ends the login.
  std::function<std::string()> user;
  std::function<std::string()> password;
  std::chrono::milliseconds wait{4000};  // after connecting, and between user and password
};

class TelnetLink {
 public:
  // Data with telnet commands and NUL bytes removed; may be empty (an
  // arrival that held only commands).
  using DataHandler = std::function<void(std::string_view data)>;
  using ConnectHandler = std::function<void()>;
  // The connection was lost after its start had ended; the link is closed.
  using ClosedHandler = std::function<void(const std::string& message)>;
  // The end of a connect or login: empty, or the reason it failed (the
  // link is then closed).
  using DoneHandler = std::function<void(const std::string& error)>;

  explicit TelnetLink(asio::io_context& loop);
  ~TelnetLink();
  TelnetLink(const TelnetLink&) = delete;
  TelnetLink& operator=(const TelnetLink&) = delete;

  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(int port) { port_ = port; }
  // For the next connection.
  void SetLimits(const TelnetLimits& limits) { limits_ = limits; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  void OnData(DataHandler handler) { onData_ = std::move(handler); }
  // Fired when the connection is up, before anything is read.
  void OnConnect(ConnectHandler handler) { onConnect_ = std::move(handler); }
  void OnClosed(ClosedHandler handler) { onClosed_ = std::move(handler); }

  // Connects (closing any connection before), fires OnConnect and reads
  // from then on; `done` follows. Not called when Close comes first.
  void Connect(DoneHandler done);
  // Connect, then the login; reads all along. `done` follows once the
  // password and its CR have been handed to the system, or with the reason
  // the connect or login failed (a connection lost meanwhile included).
  void ConnectAndLogIn(TelnetLogin login, DoneHandler done);

  // Sends one character in a write of its own. CR goes out as CR LF unless
  // the peer has sent a telnet command since the connection was made.
  // Throws TelnetError("Not Connected") when the link is not open.
  void SendChar(char c);
  // SendChar for each character.
  void SendText(std::string_view text);

  // Back-pressure: while paused nothing more is read (at most the read
  // already under way still arrives), so the peer's own buffers hold its
  // data and TCP slows it down. Holds across reconnections until resumed.
  void PauseReading();
  void ResumeReading();

  bool Connected() const;
  void Close();

 private:
  struct Session;
  using SessionPtr = std::shared_ptr<Session>;
  void Read(const SessionPtr& s);
  std::string Queue(const SessionPtr& s, std::string bytes);
  void WriteNext(const SessionPtr& s);
  void LoginStep(const SessionPtr& s, const TelnetLogin& login, int step);
  void Lost(const SessionPtr& s, const std::string& message);

  asio::io_context& loop_;
  std::string host_;
  int port_ = 23;
  TelnetLimits limits_;
  bool paused_ = false;
  SessionPtr session_;
  DataHandler onData_;
  ConnectHandler onConnect_;
  ClosedHandler onClosed_;
};

}  // namespace tarvex
