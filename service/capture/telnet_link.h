// A PBX's telnet link: a TCP connection with the telnet protocol layer in
// front of it (commands removed, negotiation answered, terminal "dumb").
//
// Every member runs on the loop's thread; handlers are called there too.
// Connect() blocks that thread (no time-out of its own: the system's
// connect time-out applies); ConnectAsync() does not.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace asio {
class io_context;
}

namespace tarvex {

class TelnetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TelnetLink {
 public:
  // Data with telnet commands and NUL bytes removed; may be empty (an
  // arrival that held only commands).
  using DataHandler = std::function<void(std::string_view data)>;
  using ConnectHandler = std::function<void()>;
  // The peer closed the connection or it failed; the link is closed.
  using ClosedHandler = std::function<void(const std::string& message)>;

  explicit TelnetLink(asio::io_context& loop);
  ~TelnetLink();
  TelnetLink(const TelnetLink&) = delete;
  TelnetLink& operator=(const TelnetLink&) = delete;

  void SetHost(std::string host) { host_ = std::move(host); }
  void SetPort(int port) { port_ = port; }
  const std::string& Host() const { return host_; }
  int Port() const { return port_; }

  void OnData(DataHandler handler) { onData_ = std::move(handler); }
  // Fired when the connection is up, before anything is read.
  void OnConnect(ConnectHandler handler) { onConnect_ = std::move(handler); }
  void OnClosed(ClosedHandler handler) { onClosed_ = std::move(handler); }

  // Connects, blocking; fires OnConnect. Nothing is read until Serve or
  // StartReading. Throws TelnetError with the system's reason.
  void Connect();
  // Connects without blocking; fires OnConnect, starts reading, then calls
  // `done` with an empty text, or with the reason on failure.
  void ConnectAsync(std::function<void(const std::string& error)> done);

  // Serves the link for `period` on the calling thread: reads, answers
  // negotiation and hands data over, as the reader does. For waits inside
  // a blocking sequence (the login at start-up) before StartReading.
  void Serve(std::chrono::milliseconds period);
  // Reads from now on as data arrives, on the loop.
  void StartReading();

  // Sends one character in a write of its own. CR goes out as CR LF unless
  // the peer has sent a telnet command since the connection was made.
  // Throws TelnetError("Not Connected.") when the link is not open.
  void SendChar(char c);
  // SendChar for each character.
  void SendText(std::string_view text);

  bool Connected() const;
  void Close();

 private:
  struct Session;
  void Deliver(const std::shared_ptr<Session>& session, std::string_view bytes);
  void Closed(const std::string& message);

  asio::io_context& loop_;
  std::string host_;
  int port_ = 23;
  std::shared_ptr<Session> session_;
  DataHandler onData_;
  ConnectHandler onConnect_;
  ClosedHandler onClosed_;
};

}  // namespace tarvex
