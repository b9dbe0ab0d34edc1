/*
 * Opens a serial line as a raw device held by this program alone, sets it up through termios, and
 * reads it on the event loop. Open maps the port name to a device path, opens it non-blocking,
 * locks it, applies the settings and only then creates a Session and arms its first wait. Each
 * wait reads what is waiting, drops NUL bytes, re-arms and hands the data to onReceive_. Close
 * clears the session's open flag, which a wait still queued checks before it touches the port,
 * because that wait's handler holds the Session alive. Write runs on the caller's thread and
 * blocks until every byte has been taken.
 */
#include "links/serial_port.h"
#include "links/serial_termios.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tarvex {
namespace detail {
int SetArbitraryBaudRate(int fd, int rate);
}

namespace {

std::string SystemText(int err) { return std::strerror(err); }

// Returns B0 for a rate with no Bxxx constant (250000, say); the caller then sets the rate through
// termios2 instead.
speed_t StandardSpeed(int rate) {
  switch (rate) {
    case 110: return B110;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return B0;
  }
}

// Any width but 5, 6 or 7 becomes 8 bits: 9 gives CS8.
tcflag_t DataBitsFlag(int bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// Modem-line calls fail with ENOTTY on a pseudo-terminal, which has no
// modem lines: that is no error.
void SetModemLine(int fd, int line, bool on, const std::string& port) {
  // EINVAL is let through just like ENOTTY.
  if (::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0 && errno != ENOTTY && errno != EINVAL)
    throw SerialPortError("Cannot set the modem lines of " + port + ": " + SystemText(errno));
}

// tcsetattr comes before the termios2 call because the termios it writes still carries the old
// rate; in the other order it would overwrite the arbitrary rate.
void ApplySettings(int fd, const SerialSettings& s) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0)
    throw SerialPortError("Cannot read the line settings of " + s.port + ": " + SystemText(errno));
  speed_t speed = FillTermios(tio, s);
  int rate = s.EffectiveBaudRate();
  const FlowSettings& f = s.flow;
  if (::tcsetattr(fd, TCSANOW, &tio) != 0)
    throw SerialPortError("Cannot apply the line settings of " + s.port + ": " + SystemText(errno));
  if (speed == B0) {
    // Only reached without a standard constant, so zero or a negative rate is rejected here rather
    // than handed to the driver.
    if (rate <= 0) throw SerialPortError("Invalid baud rate " + std::to_string(rate) + " for " + s.port);
    if (int err = detail::SetArbitraryBaudRate(fd, rate))
      throw SerialPortError("Cannot set " + std::to_string(rate) + " Bd on " + s.port + ": " + SystemText(err));
  }

  // DTR is always raised; RTS is set only for Disable and Enable, while Handshake relies on
  // CRTSCTS from FillTermios.
  SetModemLine(fd, TIOCM_DTR, true, s.port);
  if (f.rts == RtsControl::Disable) SetModemLine(fd, TIOCM_RTS, false, s.port);
  if (f.rts == RtsControl::Enable) SetModemLine(fd, TIOCM_RTS, true, s.port);
  // No flush: bytes that already wait in the driver (a pseudo-terminal
  // keeps what came while nobody had it open) are call records too.
}

}  // namespace

// Returns the standard speed it set, or B0, in which case the speeds in `tio` are left as they
// were and the caller must set the rate itself.
speed_t FillTermios(termios& tio, const SerialSettings& s) {
  // Raw bytes in and out: no echo, no line editing, no character mapping.
  tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON |
                                         IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
  tio.c_cflag |= CREAD | CLOCAL | DataBitsFlag(s.dataBits);

  switch (s.parity) {
    case Parity::None: break;
    case Parity::Odd: tio.c_cflag |= PARENB | PARODD; break;
    case Parity::Even: tio.c_cflag |= PARENB; break;
    // With CMSPAR the parity bit is constant: 1 when PARODD is also set (Mark), 0 without it
    // (Space).
    case Parity::Mark: tio.c_cflag |= PARENB | CMSPAR | PARODD; break;
    case Parity::Space: tio.c_cflag |= PARENB | CMSPAR; break;
  }
  // INPCK makes the driver check the parity of incoming bytes.
  if (s.parity != Parity::None) tio.c_iflag |= INPCK;
  // The line has no 1.5 stop bits of its own; two is the nearest it sends.
  if (s.stopBits != StopBits::One) tio.c_cflag |= CSTOPB;

  const FlowSettings& f = s.flow;
  // CRTSCTS covers both directions, so either setting turns on the whole RTS/CTS handshake.
  if (f.outCtsFlow || f.rts == RtsControl::Handshake) tio.c_cflag |= CRTSCTS;
  if (f.xonXoffOut) tio.c_iflag |= IXON;
  if (f.xonXoffIn) tio.c_iflag |= IXOFF;
  tio.c_cc[VSTART] = static_cast<cc_t>(f.xonChar);
  tio.c_cc[VSTOP] = static_cast<cc_t>(f.xoffChar);
  // A read waits for at least one byte and has no inter-byte timer; since the descriptor is
  // non-blocking, an empty line gives EAGAIN instead.
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;

  speed_t speed = StandardSpeed(s.EffectiveBaudRate());
  if (speed != B0) {
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
  }
  return speed;
}

// An absolute path passes unchanged; COMn becomes /dev/ttyS(n-1), so "com3" gives /dev/ttyS2.
// COM0, "COMx" and more than three digits throw.
std::string SerialDevicePath(const std::string& portName) {
  if (!portName.empty() && portName[0] == '/') return portName;
  // Port names ignore letter case, as they do on the other platform: "Com3" is COM3.
  auto isCom = [&] {
    // Only called after the size check, so the first three characters exist.
    return std::equal(portName.begin(), portName.begin() + 3, "COM",
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  };
  if (portName.size() > 3 && isCom()) {
    std::string digits = portName.substr(3);
    // At most three digits keeps stoi well within int.
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        digits.size() <= 3) {
      int k = std::stoi(digits);
      if (k >= 1) return "/dev/ttyS" + std::to_string(k - 1);
    }
  }
  throw SerialPortError("Unknown port name '" + portName + "': use COM<number> or a device path");
}

// Shared between SerialPort and the wait under way; the wait's copy keeps it alive after Close,
// and `open` tells that wait whether the port is still its own.
struct SerialPort::Session {
  explicit Session(asio::io_context& loop) : stream(loop) {}
  asio::posix::stream_descriptor stream;
  bool open = false;
  // Read buffer, sized anew for each read.
  std::string chunk;

  void Arm(SerialPort* port, const std::shared_ptr<Session>& self);
};

SerialPort::SerialPort(asio::io_context& loop) : loop_(loop) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Connected() const { return session_ && session_->open; }

void SerialPort::Open() {
  Close();
  const std::string device = SerialDevicePath(settings_.port);
  const std::string what = "Unable to open com port " + settings_.port +
                           (device == settings_.port ? std::string() : " (" + device + ")") + ": ";
  int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw SerialPortError(what + SystemText(errno));
  // Exclusive: the lock keeps out every program that locks as we do (the
  // settings application's connection test), TIOCEXCL keeps out the rest.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // A non-blocking lock held elsewhere fails with EWOULDBLOCK; it is reported as EBUSY so the
    // message says the device is busy.
    int err = errno == EWOULDBLOCK ? EBUSY : errno;
    ::close(fd);
    throw SerialPortError(what + SystemText(err));
  }
  // ENOTTY is tolerated for a device that is not a terminal.
  if (::ioctl(fd, TIOCEXCL) != 0 && errno != ENOTTY) {
    int err = errno;
    ::close(fd);
    throw SerialPortError(what + SystemText(err));
  }
  try {
    ApplySettings(fd, settings_);
  } catch (...) {
    ::close(fd);
    throw;
  }
  auto session = std::make_shared<Session>(loop_);
  // The stream now owns the descriptor; closing the stream closes it.
  session->stream.assign(fd);
  session->open = true;
  session_ = session;
  session->Arm(this, session);
}

void SerialPort::Session::Arm(SerialPort* port, const std::shared_ptr<Session>& self) {
  // Waits for readability instead of reading through Asio, so the read can be sized from FIONREAD.
  stream.async_wait(asio::posix::stream_descriptor::wait_read, [port, self](const asio::error_code& ec) {
    if (!self->open) return;  // closed meanwhile; `port` may be gone
    if (ec) {
      port->Lost("Com port " + port->settings_.port + " failed: " + ec.message());
      return;
    }
    int fd = self->stream.native_handle();
    int waiting = 0;
    // 37 bytes waiting give a 37-byte chunk read in one call; when FIONREAD fails a single byte is
    // read.
    if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = 0;
    self->chunk.resize(static_cast<size_t>(std::max(waiting, 1)));
    ssize_t n = ::read(fd, self->chunk.data(), self->chunk.size());
    // A wake-up with nothing to read, or a read that was interrupted, just waits again.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      self->Arm(port, self);
      return;
    }
    if (n <= 0) {
      port->Lost("Com port " + port->settings_.port + " lost: " +
                 (n == 0 ? std::string("the line was hung up") : SystemText(errno)));
      return;
    }
    self->chunk.resize(static_cast<size_t>(n));
    // The line driver on the other platform drops NUL bytes; so do we.
    self->chunk.erase(std::remove(self->chunk.begin(), self->chunk.end(), '\0'), self->chunk.end());
    // Re-armed before onReceive_, so a Close inside the handler clears `open` and the new wait
    // returns without touching the port.
    self->Arm(port, self);
    if (!self->chunk.empty() && port->onReceive_) port->onReceive_(self->chunk);
  });
}

// Closes first, so onLost_ sees a closed port and may call Open again.
void SerialPort::Lost(const std::string& message) {
  Close();
  if (onLost_) onLost_(message);
}

void SerialPort::Close() {
  if (!session_) return;
  // Cleared before cancel: a handler already queued sees it and returns.
  session_->open = false;
  asio::error_code ignored;
  session_->stream.cancel(ignored);
  session_->stream.close(ignored);
  session_.reset();
}

// Empty when the port is closed or the modem status cannot be read.
std::optional<SerialPort::ModemLines> SerialPort::ReadModemLines() const {
  if (!Connected()) return std::nullopt;
  int bits = 0;
  if (::ioctl(session_->stream.native_handle(), TIOCMGET, &bits) != 0) return std::nullopt;
  return ModemLines{(bits & TIOCM_CTS) != 0, (bits & TIOCM_DSR) != 0};
}

void SerialPort::Write(std::string_view data) {
  if (!Connected()) throw SerialPortError("Com port " + settings_.port + " is not open");
  int fd = session_->stream.native_handle();
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // The driver's buffer is full: the loop's thread blocks here until it takes more, then writes
    // the rest.
    if (n < 0 && errno == EAGAIN) {
      asio::error_code ec;
      session_->stream.wait(asio::posix::stream_descriptor::wait_write, ec);
      if (ec) throw SerialPortError("Cannot write to " + settings_.port + ": " + ec.message());
      continue;
    }
    if (n < 0) throw SerialPortError("Cannot write to " + settings_.port + ": " + SystemText(errno));
    done += static_cast<size_t>(n);
  }
}

}  // namespace tarvex
