// A PBX that calls the collector: a TCP port listened on at one local
// address or at every address of the machine (IPv4, and IPv6 where the
// machine has it), taking one connection at a time, and only from the PBX's
// own address.
//
// Raw TCP: every byte passes as received, NUL and 255 included; there is no
// telnet layer. A new connection from the PBX's address replaces the
// current one (a PBX that restarted): what had reached this machine on the
// old connection is handed over first, then the old connection is closed.
// A connection replaces the live one at most once per replacement interval
// (10 s), so a peer calling again and again cannot make the channel flap;
// until its turn it waits, unread, and at most a few wait (further ones
// are closed and reported as refused). The listen backlog is small too.
// Connections from any other address are closed at once and reported at
// most once per address per minute, so a scan cannot flood the log (past
// 4096 addresses refused within a minute, further ones are closed without
// a report until older ones expire).
// Accepted connections get TCP keepalive and a user timeout (see
// tcp_liveness.h): a PBX that vanishes is noticed, a silent one is kept.
//
// Every member runs on the loop's thread; handlers are called there too.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "links/tcp_liveness.h"

namespace asio {
class io_context;
}

namespace tarvex {

class ListenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Activity-log texts of a listening channel, spelled once; the capture adds
// the channel's " (n)" and, for a listen error, when it tries again.
namespace listen_log {
// "Try Listen on Port 5000 for 192.168.1.20" (level 0), before Listen().
std::string Try(const std::string& portText, const std::string& allowedPeer);
// "TCP/IP Listening on Port 5000" (level 0), after Listen() succeeded.
std::string Listening(int port);
// "TCP/IP Listen Error = <reason>" (level 1): Listen() threw, or OnListenError.
std::string Error(const std::string& reason);
// "Connected TCP/IP LISTEN mode from 192.168.1.20" (level 0): OnConnect.
std::string Connected(const std::string& address);
// "TCP/IP Connection Closed = <reason>" (level 1): OnClosed.
std::string Closed(const std::string& reason);
// "TCP/IP Connection Refused from 10.0.0.9" (level 2): OnRefused.
std::string Refused(const std::string& address);
}  // namespace listen_log

// Why `address` cannot be the only address allowed to connect, as
// TcpListenLink::SetAllowedPeer refuses it; empty when it can be. Blanks
// and tabs around the address are ignored.
std::string AllowedPeerProblem(const std::string& address);

// Why `address` cannot be a listening channel's local address
// (ListenAddress<n>), or empty when it can: an IP address, or empty for
// every address. Shared by the service and tarvexctl.
std::string ListenAddressProblem(const std::string& address);

class TcpListenLink {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;
  // Bytes as received; never empty.
  using DataHandler = std::function<void(std::string_view data)>;
  // The PBX connected from `address` (IPv4 dotted, or IPv6 text).
  using ConnectHandler = std::function<void(const std::string& address)>;
  // The PBX's connection ended (closed by the peer, failed, found dead, or
  // replaced by a new one); the link goes on listening.
  using ClosedHandler = std::function<void(const std::string& reason)>;
  // A connection from another address was closed.
  using RefusedHandler = std::function<void(const std::string& address)>;
  // The listening socket failed and is closed; a connected PBX stays
  // connected. Listen() again, after a wait.
  using ListenErrorHandler = std::function<void(const std::string& reason)>;

  // `now` times the once-a-minute reports of refused addresses.
  explicit TcpListenLink(asio::io_context& loop, SteadyNow now = std::chrono::steady_clock::now);
  ~TcpListenLink();
  TcpListenLink(const TcpListenLink&) = delete;
  TcpListenLink& operator=(const TcpListenLink&) = delete;

  // 1..65535; 0 lets the system pick a free port (LocalPort tells which).
  void SetPort(int port) { port_ = port; }
  int Port() const { return port_; }

  // The only address allowed to connect: an IP address, IPv4 or IPv6
  // ("::ffff:10.0.0.5" is 10.0.0.5). A host name is refused, as is an empty
  // text: the check must not depend on what a name server answers. Throws
  // ListenError with a message for the administrator.
  void SetAllowedPeer(const std::string& address);
  const std::string& AllowedPeer() const { return allowedText_; }

  // The local address to listen on, an IP address; empty (the default):
  // every address. Throws ListenError with a message for the administrator.
  void SetLocalAddress(const std::string& address);

  // The least time a live connection stays before a newer one replaces it.
  void SetReplaceInterval(std::chrono::milliseconds interval) { replaceInterval_ = interval; }

  void SetLiveness(const TcpLiveness& liveness) { liveness_ = liveness; }

  void OnData(DataHandler handler) { onData_ = std::move(handler); }
  void OnConnect(ConnectHandler handler) { onConnect_ = std::move(handler); }
  void OnClosed(ClosedHandler handler) { onClosed_ = std::move(handler); }
  void OnRefused(RefusedHandler handler) { onRefused_ = std::move(handler); }
  void OnListenError(ListenErrorHandler handler) { onListenError_ = std::move(handler); }

  // Opens the port on every address and accepts from now on. A connected
  // PBX stays connected. Throws ListenError naming the port and the
  // system's reason ("Cannot listen on port 5000: Address already in use").
  void Listen();

  bool Listening() const;
  bool Connected() const;
  // The port listened on; 0 while not listening.
  int LocalPort() const;
  // The connected PBX's address; empty while none is connected.
  std::string PeerAddress() const;
  // For the service's status: "connected 192.168.1.20",
  // "listening on port 5000" or "not listening".
  std::string StatusText() const;

  // Back-pressure, as TelnetLink's: while paused the PBX's connection is
  // not read (at most the read under way still arrives; a PBX that calls
  // again still hands over what had reached this machine).
  void PauseReading();
  void ResumeReading();

  // Closes the listening socket and the connection; no handler is called.
  void Close();

 private:
  struct Acceptor;
  struct Connection;
  struct Allowed;
  void CloseAcceptor();
  void Accept(const std::shared_ptr<Acceptor>& acceptor);
  void Accepted(std::shared_ptr<Connection> connection);
  void Read(const std::shared_ptr<Connection>& connection);
  void Replace(std::string endedReason);
  void ScheduleReplacement();
  void Live(const std::shared_ptr<Connection>& connection);
  void Drain(Connection& connection);
  void End(const std::shared_ptr<Connection>& connection, const std::string& reason);
  void Refuse(const std::string& address);

  asio::io_context& loop_;
  SteadyNow now_;
  int port_ = 0;
  std::string allowedText_;
  std::unique_ptr<Allowed> allowed_;
  std::string localText_;  // empty: every address
  std::chrono::milliseconds replaceInterval_{10000};
  TcpLiveness liveness_;
  bool paused_ = false;
  std::shared_ptr<Acceptor> acceptor_;
  // The PBX's current connection, and newer ones from its address that
  // replace it as soon as it has handed over what it holds.
  std::shared_ptr<Connection> connection_;
  std::deque<std::shared_ptr<Connection>> successors_;
  std::chrono::steady_clock::time_point liveSince_;  // of connection_
  bool replaceDue_ = false;  // the current read is cancelled for a replacement
  struct ReplaceTimer;
  std::unique_ptr<ReplaceTimer> replaceTimer_;
  // Refused addresses and when each was last reported.
  std::map<std::string, std::chrono::steady_clock::time_point> refused_;
  DataHandler onData_;
  ConnectHandler onConnect_;
  ClosedHandler onClosed_;
  RefusedHandler onRefused_;
  ListenErrorHandler onListenError_;
};

}  // namespace tarvex
