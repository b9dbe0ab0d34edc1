#include "tools/pbxsim/links.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <algorithm>

namespace pbxsim {
namespace {

constexpr unsigned char kIac = 255, kSb = 250, kSe = 240, kWill = 251, kWont = 252, kDo = 253, kDont = 254;
constexpr unsigned char kEcho = 1, kSga = 3, kTtype = 24;

std::runtime_error SysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

const char* VerbName(unsigned char v) {
  switch (v) {
    case kWill: return "WILL";
    case kWont: return "WONT";
    case kDo: return "DO";
    default: return "DONT";
  }
}

const pollfd* Find(const std::vector<pollfd>& fds, int fd) {
  for (const auto& p : fds)
    if (p.fd == fd) return &p;
  return nullptr;
}

}  // namespace

// ---- telnet ----

TelnetLink::TelnetLink(const TelnetOptions& options, SentSink sent, EventLog log)
    : options_(options), sent_(std::move(sent)), log_(std::move(log)) {
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_ < 0) throw SysError("socket");
  int one = 1;
  ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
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

void TelnetLink::AddPollFds(std::vector<pollfd>& fds) {
  fds.push_back({listen_, POLLIN, 0});
  if (client_ >= 0) {
    short events = POLLIN;
    if (loggedIn_ && (!pending_.empty() || halfIac_)) events |= POLLOUT;
    fds.push_back({client_, events, 0});
  }
}

void TelnetLink::Service(const std::vector<pollfd>& fds) {
  if (const pollfd* l = Find(fds, listen_); l && (l->revents & POLLIN)) Accept();
  if (client_ < 0) return;
  const pollfd* c = Find(fds, client_);
  if (!c) return;
  if (c->revents & (POLLIN | POLLHUP | POLLERR)) ReadClient();
  if (client_ >= 0 && (c->revents & POLLOUT)) Flush();
}

void TelnetLink::Accept() {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  int fd = ::accept4(listen_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  if (client_ >= 0) DropClient("a new connection replaces it");
  client_ = fd;
  char ip[INET_ADDRSTRLEN] = "?";
  ::inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
  log_(std::string("telnet client connected from ") + ip + ":" + std::to_string(ntohs(peer.sin_port)));
  cmd_ = Cmd::Data;
  halfIac_ = false;
  line_.clear();
  skipAfterCr_ = false;
  loggedIn_ = options_.user.empty();
  stage_ = loggedIn_ ? Stage::Done : Stage::User;
  if (options_.negotiate)
    SendRaw({static_cast<char>(kIac), static_cast<char>(kWill), static_cast<char>(kEcho), static_cast<char>(kIac),
             static_cast<char>(kWill), static_cast<char>(kSga), static_cast<char>(kIac), static_cast<char>(kDo),
             static_cast<char>(kTtype)});
  if (!loggedIn_) Prompt("login: ");
}

void TelnetLink::DropClient(const std::string& why) {
  if (client_ < 0) return;
  ::close(client_);
  client_ = -1;
  loggedIn_ = false;
  halfIac_ = false;
  log_("telnet client gone: " + why + " (" + std::to_string(pending_.size()) + " bytes wait for the next client)");
}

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
  if (client_ >= 0) sent_(text, true);
}

void TelnetLink::ReadClient() {
  unsigned char buf[4096];
  ssize_t n = ::recv(client_, buf, sizeof buf, 0);
  if (n == 0) return DropClient("closed by the peer");
  if (n < 0) {
    if (errno == EAGAIN || errno == EINTR) return;
    return DropClient(std::string("read failed: ") + std::strerror(errno));
  }
  for (ssize_t i = 0; i < n; ++i) {
    const unsigned char b = buf[i];
    switch (cmd_) {
      case Cmd::Data:
        if (b == kIac) {
          cmd_ = Cmd::Iac;
          break;
        }
        if (stage_ == Stage::Done) break;  // nothing is expected from the collector after login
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
        if (verb_ == kWill && b == kTtype && options_.negotiate)
          SendRaw({static_cast<char>(kIac), static_cast<char>(kSb), static_cast<char>(kTtype), 1,
                   static_cast<char>(kIac), static_cast<char>(kSe)});
        cmd_ = Cmd::Data;
        break;
      case Cmd::Sub:
        if (b == kIac) cmd_ = Cmd::SubIac;
        else sub_ += static_cast<char>(b);
        break;
      case Cmd::SubIac:
        if (b == kIac) {
          sub_ += static_cast<char>(b);
          cmd_ = Cmd::Sub;
          break;
        }
        if (sub_.size() >= 2 && static_cast<unsigned char>(sub_[0]) == kTtype && sub_[1] == 0)
          log_("telnet client terminal type \"" + sub_.substr(2) + "\"");
        cmd_ = Cmd::Data;
        break;
    }
    if (client_ < 0) return;
  }
}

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
      Prompt("\r\n");
    } else {
      stage_ = Stage::User;
      log_("telnet login refused for user \"" + user_ + "\"");
      Prompt("\r\nLogin incorrect\r\nlogin: ");
    }
  }
}

void TelnetLink::Flush() {
  while (client_ >= 0 && loggedIn_) {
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
  Plug();
}

SerialLink::~SerialLink() {
  if (fd_ >= 0) ::close(fd_);
  if (!options_.link.empty()) ::unlink(options_.link.c_str());
}

void SerialLink::Plug() {
  if (fd_ >= 0) return;
  if (options_.device == "pty") {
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
      const std::string tmp = options_.link + ".new";
      ::unlink(tmp.c_str());
      if (::symlink(name, tmp.c_str()) != 0 || ::rename(tmp.c_str(), options_.link.c_str()) != 0)
        throw SysError("cannot link " + options_.link + " to " + name);
    }
    attached_ = false;
    log_("serial line on " + path_ + (options_.link.empty() ? "" : " (as " + options_.link + ")"));
    CheckAttached();
  } else {
    fd_ = ::open(options_.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw SysError("cannot open " + options_.device);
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

void SerialLink::Unplug() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  attached_ = false;
  if (!options_.link.empty()) ::unlink(options_.link.c_str());
  log_("serial adapter unplugged: " + path_ + " is gone (" + std::to_string(pending_.size()) +
       " bytes wait for the line to return)");
}

void SerialLink::CheckAttached() {
  if (fd_ < 0 || options_.device != "pty") return;
  // The master side reports a hang-up while no one has the slave open.
  pollfd p{fd_, POLLOUT, 0};
  ::poll(&p, 1, 0);
  const bool now = !(p.revents & POLLHUP);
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
  if (p->revents & POLLHUP) return CheckAttached();
  if (p->revents & POLLIN) {
    char buf[1024];
    while (::read(fd_, buf, sizeof buf) > 0) {
    }  // what the collector might send is not used
  }
  if (p->revents & POLLOUT) Flush();
}

void SerialLink::Flush() {
  while (fd_ >= 0 && !pending_.empty()) {
    ssize_t n = ::write(fd_, pending_.data(), std::min<size_t>(pending_.size(), 4096));
    if (n <= 0) {
      if (n < 0 && errno == EIO) CheckAttached();
      return;
    }
    sent_(pending_.substr(0, static_cast<size_t>(n)), false);
    pending_.erase(0, static_cast<size_t>(n));
  }
}

}  // namespace pbxsim
