/*
 * Implements the three links a simulated PBX uses to deliver its output to a collector: a loopback
 * telnet server with optional login and option negotiation, a serial line on a created
 * pseudo-terminal or an opened device, and an outgoing TCP caller that redials. Each link lives in
 * its owner's poll loop: AddPollFds lists descriptors and wanted events, and after poll() Service
 * accepts, reads or flushes, while Tick does timed work. Queued bytes in pending_ go out only
 * while a peer can receive. Each run the kernel takes is reported to the SentSink and removed, so
 * unsent bytes wait across disconnects for the next peer. Setup errors in the constructors and
 * Plug throw std::runtime_error with the errno text.
 */
#include "tools/pbxsim/links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <algorithm>

namespace pbxsim {
namespace {

// IAC starts a command, SB and SE bracket a subnegotiation, and WILL, WONT, DO and DONT each take
// one option byte. Their values 251..254 let ReadClient test for a verb by range.
constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
constexpr unsigned char kEcho = 1, kSga = 3, kTtype = 24;

// Reads errno when called, so it must be built before anything else can change errno.
std::runtime_error SysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

// Only called with a verb in 251..254, so anything not matched above is DONT.
const char* VerbName(unsigned char v) {
  switch (v) {
    case kWill: return "WILL";
    case kWont: return "WONT";
    case kDo: return "DO";
    default: return "DONT";
  }
}

// Returns null when fd was not put into fds this round, for example a descriptor that replaced
// another after AddPollFds ran.
const pollfd* Find(const std::vector<pollfd>& fds, int fd) {
  for (const auto& p : fds)
    if (p.fd == fd) return &p;
  return nullptr;
}

}  // namespace

// ---- telnet ----

TelnetLink::TelnetLink(const TelnetOptions& options, SentSink sent, EventLog log)
    : options_(options), sent_(std::move(sent)), log_(std::move(log)) {
  // Non-blocking, so accepting inside the poll loop never stalls.
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw SysError("socket");
  // SO_REUSEADDR lets a restarted simulator bind a fixed port while old connections to it linger.
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below reads the chosen one into port_.
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  if (::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw SysError("cannot listen on 127.0.0.1 port " + std::to_string(options.port));
  if (::listen(listen_, 4) != 0) throw SysError("listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

TelnetLink::~TelnetLink() {
  if (client_ >= 0) ::close(client_);
  if (listen_ >= 0) ::close(listen_);
}

// The listening socket is always polled, so a new connection can replace the current one. POLLOUT
// is asked only after login, and only with queued data or half a doubled 255 to finish, since
// Flush sends nothing before login.
void TelnetLink::AddPollFds(std::vector<pollfd>& fds) {
  fds.push_back({listen_, POLLIN, 0});
  if (client_ >= 0) {
    short events = POLLIN;
    if (loggedIn_ && (!pending_.empty() || halfIac_)) events |= POLLOUT;
    fds.push_back({client_, events, 0});
  }
}

void TelnetLink::Service(const std::vector<pollfd>& fds) {
  // After a replacing accept the new client_ was not in this round's fds, so Find returns null and
  // the new client is first served next round.
  if (const pollfd* l = Find(fds, listen_); l && (l->revents & POLLIN)) Accept();
  if (client_ < 0) return;
  const pollfd* c = Find(fds, client_);
  if (!c) return;
  // Hang-up and error are handed to ReadClient, whose recv then returns 0 or fails and drops the
  // client.
  if (c->revents & (POLLIN | POLLHUP | POLLERR)) ReadClient();
  // ReadClient may have dropped the client, so client_ is checked again before flushing.
  if (client_ >= 0 && (c->revents & POLLOUT)) Flush();
}

void TelnetLink::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // Only one client is served at a time. The older one is closed and its unsent data stays queued
  // for the new one.
  if (client_ >= 0) DropClient("a new connection replaces it");
  client_ = fd;
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  log_(std::string("telnet client connected from ") + ip + ":" + std::to_string(ntohs(peer.sin_port)));
  // Clears parser and login state so a half-read command or line from the previous client cannot
  // carry over.
  cmd_ = Cmd::Data;
  halfIac_ = false;
  line_.clear();
  skipAfterCr_ = false;
  // With no user configured the client counts as logged in at once, and queued data may flow right
  // away.
  loggedIn_ = options_.user.empty();
  stage_ = loggedIn_ ? Stage::Done : Stage::User;
  // Offers echo and suppress-go-ahead and asks for the terminal type. These go through SendRaw, so
  // they are not reported as data.
  if (options_.negotiate)
    SendRaw({static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kEcho), static_cast<char>(kIac),
             static_cast<char>(kWill), static_cast<char>(kSga), static_cast<char>(kIac), static_cast<char>(kDo),
             static_cast<char>(kTtype)});
  if (!loggedIn_) Prompt("login: ");
}

// pending_ is left intact so queued records reach the next client. Stage and parser state are
// reset by the next Accept.
void TelnetLink::DropClient(const std::string& why) {
  if (client_ < 0) return;
  ::close(client_);
  client_ = -1;
  loggedIn_ = false;
  halfIac_ = false;
  log_("telnet client gone: " + why + " (" + std::to_string(pending_.size()) + " bytes wait for the next client)");
}

// Loops until the whole string is written, waiting up to a second for room after EAGAIN. If a
// failed write drops the client it stops early, having written only part.
void TelnetLink::SendRaw(const std::string& wire) {
  size_t done = 0;
  while (client_ >= 0 && done < wire.size()) {
    ssize_t n = ::send(client_, wire.data() + done, wire.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      pollfd p{client_, POLLOUT, 0};
      ::poll(&p, 1, 1000);
    } else {
      DropClient(std::string("write failed: ") + std::strerror(errno));
    }
  }
}

void TelnetLink::Prompt(const std::string& text) {
  // Prompts hold no 255, so data and wire bytes are the same.
  SendRaw(text);
  // Reported as prompt data only if the client survived the send.
  if (client_ >= 0) sent_(text, true);
}

void TelnetLink::ReadClient() {
  unsigned char buf[4096];
  ssize_t n = ::recv(client_, buf, sizeof buf, 0);
  // A zero-length read is an orderly close by the peer.
  if (n == 0) return DropClient("closed by the peer");
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return DropClient(std::string("read failed: ") + std::strerror(errno));
  }
  // Parses one byte at a time, with cmd_, sub_ and line_ kept between calls, so a command split
  // across two reads is still understood.
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char b = buf[i];
    switch (cmd_) {
      case Cmd::Data:
        if (b == kIac) {
          cmd_ = Cmd::Iac;
          break;
        }
        if (stage_ == Stage::Done) break;  // nothing is expected from the collector after login
        // CR ends a line and sets skipAfterCr_, so a following LF or NUL is dropped instead of
        // ending an empty line; a bare LF also ends a line. Example: "bob\r\n" gives the single
        // line "bob".
        if (b == '\r') {
          skipAfterCr_ = true;
          OnLine(std::exchange(line_, {}));
        } else if ((b == '\n' || b == 0) && skipAfterCr_) {
          skipAfterCr_ = false;
        } else if (b == '\n') {
          OnLine(std::exchange(line_, {}));
        } else {
          skipAfterCr_ = false;
          line_ += static_cast<char>(b);
        }
        break;
      case Cmd::Iac:
        if (b >= kWill && b <= kDont) {
          verb_ = b;
          cmd_ = Cmd::Option;
        } else if (b == kSb) {
          sub_.clear();
          cmd_ = Cmd::Sub;
        } else {
          cmd_ = Cmd::Data;  // IAC IAC from a client means a 255 typed; nothing uses it
        }
        break;
      case Cmd::Option:
        log_(std::string("telnet client says ") + VerbName(verb_) + " " + std::to_string(b));
        // Answers the client's WILL TTYPE with IAC SB TTYPE SEND(1) IAC SE, asking for its
        // terminal type. Other option replies are only logged.
        if (verb_ == kWill && b == kTtype && options_.negotiate)
          SendRaw({static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kTtype), 1,
                   static_cast<char>(kIac), static_cast<char>(kSe)});
        cmd_ = Cmd::Data;
        break;
      case Cmd::Sub:
        // Inside a subnegotiation, IAC IAC stands for a literal 255, and IAC followed by any other
        // byte ends it.
        if (b == kIac) cmd_ = Cmd::SubIac;
        else sub_ += static_cast<char>(b);
        break;
      case Cmd::SubIac:
        if (b == kIac) {
          sub_ += static_cast<char>(b);
          cmd_ = Cmd::Sub;
          break;
        }
        // A terminal type reply is TTYPE, IS (0), then the name, so the name is everything after
        // the first two bytes.
        if (sub_.size() >= 2 && static_cast<unsigned char>(sub_[0]) == kTtype && sub_[1] == 0)
          log_("telnet client terminal type \"" + sub_.substr(2) + "\"");
        cmd_ = Cmd::Data;
        break;
    }
    // A send made while handling this byte may have dropped the client. The rest of the buffer
    // belongs to a gone connection and is discarded.
    if (client_ < 0) return;
  }
}

// The first line is taken as the user and the second as the password. A mismatch returns to the
// user prompt, with no count of attempts.
void TelnetLink::OnLine(const std::string& line) {
  if (stage_ == Stage::User) {
    user_ = line;
    stage_ = Stage::Password;
    Prompt("Password: ");
  } else if (stage_ == Stage::Password) {
    if (user_ == options_.user && line == options_.password) {
      stage_ = Stage::Done;
      loggedIn_ = true;
      log_("telnet login accepted for user \"" + user_ + "\"");
      // The CRLF ends the password line on the collector's side. From here Flush may send queued
      // data.
      Prompt("\r\n");
    } else {
      stage_ = Stage::User;
      log_("telnet login refused for user \"" + user_ + "\"");
      Prompt("\r\nLogin incorrect\r\nlogin: ");
    }
  }
}

// Sends queued data with every 255 doubled, at most 16384 data bytes per send.
void TelnetLink::Flush() {
  while (client_ >= 0 && loggedIn_) {
    // The first 255 of a pair is already on the wire. Sending one more completes it, and only then
    // is that data byte reported and removed.
    if (halfIac_) {
      char b = static_cast<char>(kIac);
      ssize_t n = ::send(client_, &b, 1, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) DropClient(std::string("write failed: ") + std::strerror(errno));
        return;
      }
      halfIac_ = false;
      sent_(pending_.substr(0, 1), false);
      pending_.erase(0, 1);
    }
    if (pending_.empty()) return;
    // The wire form of a chunk can be up to twice the chunk's length.
    const std::string chunk = pending_.substr(0, 16384);
    std::string wire;
    wire.reserve(chunk.size() + 16);
    for (char ch : chunk) {
      wire += ch;
      if (static_cast<unsigned char>(ch) == kIac) wire += ch;  // a data byte 255 goes out doubled
    }
    ssize_t n = ::send(client_, wire.data(), wire.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) DropClient(std::string("write failed: ") + std::strerror(errno));
      return;
    }
    // How many data bytes the kernel took whole.
    size_t wireDone = 0, k = 0;
    // Maps the wire bytes taken back to whole data bytes. Example: chunk "a\xFF" becomes wire
    // "a\xFF\xFF"; if send took 2 bytes, k stops at 1 with halfIac_ set, so only "a" is reported
    // now and the 255 is finished on the next pass.
    for (; k < chunk.size(); ++k) {
      const size_t cost = static_cast<unsigned char>(chunk[k]) == kIac ? 2 : 1;
      if (wireDone + cost <= static_cast<size_t>(n)) {
        wireDone += cost;
      } else {
        if (cost == 2 && wireDone + 1 == static_cast<size_t>(n)) halfIac_ = true;
        break;
      }
    }
    if (k > 0) {
      sent_(chunk.substr(0, k), false);
      pending_.erase(0, k);
    }
    if (static_cast<size_t>(n) < wire.size()) return;  // kernel buffer full; wait for POLLOUT
  }
}

// ---- serial ----

SerialLink::SerialLink(const SerialOptions& options, SentSink sent, EventLog log)
    : options_(options), sent_(std::move(sent)), log_(std::move(log)) {
  // Plug opens the line at once, so construction throws if the pty or device cannot be opened.
  Plug();
}

SerialLink::~SerialLink() {
  if (fd_ >= 0) ::close(fd_);
  // Removes the symlink so it does not point at a slave that no longer exists.
  if (!options_.link.empty()) ::unlink(options_.link.c_str());
}

void SerialLink::Plug() {
  // Plug on an already open line leaves it as it is.
  if (fd_ >= 0) return;
  if (options_.device == "pty") {
    // The simulator keeps the master side; the collector opens the slave by its name or through
    // the link.
    int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (m < 0 || ::grantpt(m) != 0 || ::unlockpt(m) != 0) throw SysError("cannot create a pseudo-terminal");
    char name[128];
    if (::ptsname_r(m, name, sizeof name) != 0) throw SysError("ptsname");
    // Raw line from the start: bytes written before the collector opens
    // the port must not be echoed or have their line ends changed.
    int s = ::open(name, O_RDWR | O_NOCTTY);
    if (s < 0) throw SysError(std::string("cannot open ") + name);
    termios t{};
    ::tcgetattr(s, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(s, TCSANOW, &t);
    ::close(s);
    fd_ = m;
    path_ = name;
    if (!options_.link.empty()) {
      // The symlink is made under a temporary name and renamed over the link, so the link name is
      // replaced in one step and is never missing.
      const std::string tmp = options_.link + ".new";
      ::unlink(tmp.c_str());
      if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), options_.link.c_str()) != 0)
        throw SysError("cannot link " + options_.link + " to " + name);
    }
    // A new pty starts unattached; CheckAttached sets attached_ if the slave is already open.
    attached_ = false;
    log_("serial line on " + path_ + (options_.link.empty() ? "" : " (as " + options_.link + ")"));
    CheckAttached();
  } else {
    fd_ = ::open(options_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw SysError("cannot open " + options_.device);
    // Raw mode is set only on terminals; a plain file or pipe given as the device is used as it
    // is.
    if (::isatty(fd_)) {
      termios t{};
      ::tcgetattr(fd_, &t);
      ::cfmakeraw(&t);
      ::tcsetattr(fd_, TCSANOW, &t);
    }
    path_ = options_.device;
    attached_ = true;  // a real device cannot tell whether anybody listens
    log_("serial line on " + path_);
  }
}

// pending_ keeps its bytes, which go out after the next Plug once the slave is opened again.
void SerialLink::Unplug() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  attached_ = false;
  if (!options_.link.empty()) ::unlink(options_.link.c_str());
  log_("serial adapter unplugged: " + path_ + " is gone (" + std::to_string(pending_.size()) +
       " bytes wait for the line to return)");
}

// Only a pty is checked; an opened device stays attached while open.
void SerialLink::CheckAttached() {
  if (fd_ < 0 || options_.device != "pty") return;
  // The master side reports a hang-up while no one has the slave open.
  pollfd p{fd_, POLLOUT, 0};
  ::poll(&p, 1, 0);
  // A zero-timeout poll only reads the state. No POLLHUP means some process holds the slave open.
  const bool now = !(p.revents & POLLHUP);
  // Logs only on a change, since Tick calls this about ten times a second.
  if (now != attached_) log_(now ? "serial line opened by the peer" : "serial line closed by the peer");
  attached_ = now;
}

void SerialLink::Tick() { CheckAttached(); }

void SerialLink::AddPollFds(std::vector<pollfd>& fds) {
  if (!Attached()) return;  // a closed slave makes poll() report a hang-up at once, forever
  short events = POLLIN;
  if (!pending_.empty()) events |= POLLOUT;
  fds.push_back({fd_, events, 0});
}

void SerialLink::Service(const std::vector<pollfd>& fds) {
  const pollfd* p = Find(fds, fd_);
  if (!p) return;
  // On hang-up only the attachment is re-checked. AddPollFds then leaves the descriptor out until
  // Tick sees the slave open again.
  if (p->revents & POLLHUP) return CheckAttached();
  if (p->revents & POLLIN) {
    char buf[1024];
    // Drains all that is readable; on the non-blocking master, read fails with EAGAIN once empty,
    // which ends the loop.
    while (::read(fd_, buf, sizeof buf) > 0) {
    }  // what the collector might send is not used
  }
  if (p->revents & POLLOUT) Flush();
}

void SerialLink::Flush() {
  while (fd_ >= 0 && !pending_.empty()) {
    ssize_t n = ::write(fd_, pending_.data(), std::min<size_t>(pending_.size(), 4096));
    if (n <= 0) {
      // EIO on the master is taken as the slave being closed; CheckAttached updates attached_ and
      // the bytes stay queued.
      if (n < 0 && errno == EIO) CheckAttached();
      return;
    }
    sent_(pending_.substr(0, static_cast<size_t>(n)), false);
    pending_.erase(0, static_cast<size_t>(n));
  }
}

// ---- caller ----

CallerLink::CallerLink(const CallerOptions& options, SentSink sent, EventLog log)
    : options_(options), sent_(std::move(sent)), log_(std::move(log)) {}

CallerLink::~CallerLink() {
  if (fd_ >= 0) ::close(fd_);
  // Abandoned connections stay open until the link is destroyed.
  for (int fd : abandoned_) ::close(fd);
}

void CallerLink::Tick() {
  // Dials only with no connection and the retry time passed. nextCall_ starts at the clock's
  // epoch, so the first Tick calls at once.
  if (fd_ < 0 && std::chrono::steady_clock::now() >= nextCall_) Call();
}

// Starts a call without waiting: the connect completes when poll() says the
// socket is writable.
void CallerLink::Call() {
  using AddrInfo = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  AddrInfo local(nullptr, ::freeaddrinfo);
  if (!options_.from.empty()) {
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (::getaddrinfo(options_.from.c_str(), "0", &hints, &found) != 0)
      return Failed("cannot call from " + options_.from + ": not an IP address");
    local.reset(found);
    hints.ai_family = found->ai_family;  // the collector in the same family
  }
  // Drops AI_NUMERICHOST and AI_PASSIVE so the host may be a name. The family stays as set above,
  // or unspecified.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options_.port);
  if (int rc = ::getaddrinfo(options_.host.c_str(), port.c_str(), &hints, &found); rc != 0)
    return Failed("cannot resolve " + options_.host + ": " + ::gai_strerror(rc));
  AddrInfo remote(found, ::freeaddrinfo);
  // Only the first address the lookup returns is tried.
  fd_ = ::socket(remote->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return Failed(std::string("socket: ") + std::strerror(errno));
  if (local && ::bind(fd_, local->ai_addr, local->ai_addrlen) != 0)
    return Failed("cannot call from " + options_.from + ": " + std::strerror(errno));
  // A non-blocking connect normally reports EINPROGRESS. Service reads the outcome from SO_ERROR
  // once the socket is writable.
  if (::connect(fd_, remote->ai_addr, remote->ai_addrlen) != 0 && errno != EINPROGRESS)
    return Failed(std::strerror(errno));
  connected_ = false;
}

void CallerLink::Failed(const std::string& why) {
  // Also closes a socket that failed at bind or connect, so the next Tick can call afresh.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  connected_ = false;
  nextCall_ = std::chrono::steady_clock::now() + options_.retry;
  // A collector that is not there yet fails every call the same way.
  if (why != lastFailure_)
    log_("call to " + options_.host + " port " + std::to_string(options_.port) + " failed: " + why +
         " (calling again every " + std::to_string(options_.retry.count()) + " ms)");
  // HangUp and a successful connect clear this, so the next failure is logged again.
  lastFailure_ = why;
}

void CallerLink::HangUp(const std::string& why, bool abandon) {
  if (fd_ < 0) return;
  // An abandoned descriptor is neither polled nor written again, but stays open.
  if (abandon) abandoned_.push_back(fd_);
  else ::close(fd_);
  fd_ = -1;
  connected_ = false;
  lastFailure_.clear();
  nextCall_ = abandon ? std::chrono::steady_clock::now() : std::chrono::steady_clock::now() + options_.retry;
  log_("call ended: " + why + " (" + std::to_string(pending_.size()) + " bytes wait for the next call)");
}

void CallerLink::AddPollFds(std::vector<pollfd>& fds) {
  if (fd_ < 0) return;
  // Until the connect completes only writability is asked, since that signals the connect's
  // outcome.
  short events = connected_ ? POLLIN : POLLOUT;
  if (connected_ && !pending_.empty()) events |= POLLOUT;
  fds.push_back({fd_, events, 0});
}

void CallerLink::Service(const std::vector<pollfd>& fds) {
  const pollfd* p = Find(fds, fd_);
  if (!p || !p->revents) return;
  if (!connected_) {
    int error = 0;
    socklen_t len = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &len);
    if (error != 0) return Failed(std::strerror(error));
    connected_ = true;
    lastFailure_.clear();
    log_("called " + options_.host + " port " + std::to_string(options_.port) + ": connected");
    // Writing waits for the next round, where POLLOUT is asked if data is queued.
    return;
  }
  if (p->revents & (POLLIN | POLLHUP | POLLERR)) {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);  // what the collector might send is not used
    if (n == 0) return HangUp("closed by the collector");
    // EAGAIN or EINTR on the read is ignored and the flush below still runs.
    if (n < 0 && errno != EAGAIN && errno != EINTR) return HangUp(std::string("read failed: ") + std::strerror(errno));
  }
  if (p->revents & POLLOUT) Flush();
}

void CallerLink::Flush() {
  // Attached turns false once HangUp runs after a failed send, which ends the loop.
  while (Attached() && !pending_.empty()) {
    // At most 65536 bytes go to one send; whatever the kernel takes is reported and removed.
    ssize_t n = ::send(fd_, pending_.data(), std::min<size_t>(pending_.size(), 65536), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) HangUp(std::string("write failed: ") + std::strerror(errno));
      return;
    }
    sent_(pending_.substr(0, static_cast<size_t>(n)), false);
    pending_.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace pbxsim
