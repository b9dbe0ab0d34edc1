// Serial ports through the Win32 communications API: the port opened for
// this program alone (no sharing), its line set with a DCB, and overlapped
// reads on the event loop (Asio's stream handle over the port's handle).
#include <windows.h>

#include <algorithm>
#include <asio.hpp>
#include <cctype>

#include "links/serial_port.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

// None and any other value give NOPARITY.
BYTE ParityOf(Parity p) {
  switch (p) {
    case Parity::Odd: return ODDPARITY;
    case Parity::Even: return EVENPARITY;
    case Parity::Mark: return MARKPARITY;
    case Parity::Space: return SPACEPARITY;
    case Parity::None: break;
  }
  return NOPARITY;
}

// Unlike the termios path, 1.5 stop bits are passed to the driver as they are.
BYTE StopBitsOf(StopBits s) {
  switch (s) {
    case StopBits::OneAndHalf: return ONE5STOPBITS;
    case StopBits::Two: return TWOSTOPBITS;
    case StopBits::One: break;
  }
  return ONESTOPBIT;
}

unsigned RtsOf(RtsControl r) {
  switch (r) {
    case RtsControl::Enable: return RTS_CONTROL_ENABLE;
    case RtsControl::Handshake: return RTS_CONTROL_HANDSHAKE;
    case RtsControl::Toggle: return RTS_CONTROL_TOGGLE;
    case RtsControl::Disable: break;
  }
  return RTS_CONTROL_DISABLE;
}

// Starts from the port's current DCB, so fields not set below keep the driver's values.
void ApplySettings(HANDLE h, const SerialSettings& s) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(h, &dcb))
    throw SerialPortError("Cannot read the line settings of " + s.port + ": " + win32::ErrorText(GetLastError()));
  const int rate = s.EffectiveBaudRate();
  // Any positive rate goes to the driver; one it cannot run makes SetCommState fail.
  if (rate <= 0) throw SerialPortError("Invalid baud rate " + std::to_string(rate) + " for " + s.port);
  const FlowSettings& f = s.flow;
  dcb.BaudRate = static_cast<DWORD>(rate);
  dcb.fBinary = TRUE;
  // Out-of-range widths are clamped: 4 gives 5, 9 gives 8.
  dcb.ByteSize = static_cast<BYTE>(std::clamp(s.dataBits, 5, 8));
  dcb.Parity = ParityOf(s.parity);
  dcb.fParity = s.parity != Parity::None;
  dcb.StopBits = StopBitsOf(s.stopBits);
  dcb.fOutxCtsFlow = f.outCtsFlow;
  dcb.fOutxDsrFlow = f.outDsrFlow;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;  // DTR held on
  // Bytes are received whatever the state of DSR.
  dcb.fDsrSensitivity = FALSE;
  // The mask keeps the value within the DCB's two-bit field.
  dcb.fRtsControl = RtsOf(f.rts) & 3u;
  dcb.fOutX = f.xonXoffOut;
  dcb.fInX = f.xonXoffIn;
  dcb.XonChar = static_cast<char>(f.xonChar);
  dcb.XoffChar = static_cast<char>(f.xoffChar);
  dcb.fNull = TRUE;  // the driver drops NUL bytes
  // A line error does not halt further reads and writes.
  dcb.fAbortOnError = FALSE;
  if (!SetCommState(h, &dcb))
    throw SerialPortError("Cannot apply the line settings of " + s.port + ": " + win32::ErrorText(GetLastError()));
  // A read returns as soon as one byte is there, with what is waiting.
  COMMTIMEOUTS timeouts{};
  // MAXDWORD interval and multiplier with a constant between zero and MAXDWORD is the Win32
  // combination for a read that waits for the first byte, then returns at once; only after
  // MAXDWORD-1 ms without a byte does it time out.
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.ReadTotalTimeoutMultiplier = MAXDWORD;
  timeouts.ReadTotalTimeoutConstant = MAXDWORD - 1;
  SetCommTimeouts(h, &timeouts);
}

}  // namespace

std::string SerialDevicePath(const std::string& portName) {
  if (portName.starts_with("\\\\.\\")) return portName;
  auto isCom = [&] {
    return std::equal(portName.begin(), portName.begin() + 3, "COM",
                      [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; });
  };
  if (portName.size() > 3 && isCom()) {
    const std::string digits = portName.substr(3);
    if (std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
        digits.size() <= 3 && std::stoi(digits) >= 1)
      return "\\\\.\\COM" + std::to_string(std::stoi(digits));  // the device name also reaches COM10 and up
  }
  throw SerialPortError("Unknown port name '" + portName + "': use COM<number>");
}

struct SerialPort::Session {
  explicit Session(asio::io_context& loop) : stream(loop) {}
  asio::windows::stream_handle stream;
  bool open = false;
  // Fixed 4096-byte buffer reused by every read.
  std::string chunk = std::string(4096, '\0');

  void Arm(SerialPort* port, const std::shared_ptr<Session>& self);
};

SerialPort::SerialPort(asio::io_context& loop) : loop_(loop) {}

SerialPort::~SerialPort() { Close(); }

bool SerialPort::Connected() const { return session_ && session_->open; }

void SerialPort::Open() {
  Close();
  const std::string device = SerialDevicePath(settings_.port);
  const std::string what = "Unable to open com port " + settings_.port + ": ";
  // No sharing: a port held by the settings application (or any program)
  // cannot be opened, and the other way round.
  HANDLE h = CreateFileW(win32::Widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw SerialPortError(what + win32::ErrorText(GetLastError()));
  // Settings are applied before the handle reaches the stream; on failure the handle is closed
  // here, since nothing else owns it yet.
  try {
    ApplySettings(h, settings_);
  } catch (...) {
    CloseHandle(h);
    throw;
  }
  auto session = std::make_shared<Session>(loop_);
  asio::error_code ec;
  // Binds the handle to the loop for overlapped I/O; when that fails the handle is still ours to
  // close.
  session->stream.assign(h, ec);
  if (ec) {
    CloseHandle(h);
    throw SerialPortError(what + ec.message());
  }
  session->open = true;
  session_ = session;
  session->Arm(this, session);
}

void SerialPort::Session::Arm(SerialPort* port, const std::shared_ptr<Session>& self) {
  // Completes with what the port hands back under the timeouts set above, at most 4096 bytes.
  stream.async_read_some(asio::buffer(chunk), [port, self](const asio::error_code& ec, std::size_t n) {
    if (!self->open) return;  // closed meanwhile; `port` may be gone
    if (ec) {
      port->Lost("Com port " + port->settings_.port + " failed: " + ec.message());
      return;
    }
    // Copied out because the next read, armed just below, reuses the buffer.
    std::string data = self->chunk.substr(0, n);
    data.erase(std::remove(data.begin(), data.end(), '\0'), data.end());
    // Re-armed before onReceive_, so a Close inside the handler clears `open` and the new read
    // returns without touching the port.
    self->Arm(port, self);
    if (!data.empty() && port->onReceive_) port->onReceive_(data);
  });
}

// Closes first, so onLost_ sees a closed port and may call Open again.
void SerialPort::Lost(const std::string& message) {
  Close();
  if (onLost_) onLost_(message);
}

void SerialPort::Close() {
  if (!session_) return;
  // Cleared before cancel: a read completion already queued sees it and returns.
  session_->open = false;
  asio::error_code ignored;
  session_->stream.cancel(ignored);
  session_->stream.close(ignored);
  session_.reset();
}

// Empty when the port is closed or the modem status cannot be read.
std::optional<SerialPort::ModemLines> SerialPort::ReadModemLines() const {
  if (!Connected()) return std::nullopt;
  DWORD bits = 0;
  if (!GetCommModemStatus(session_->stream.native_handle(), &bits)) return std::nullopt;
  return ModemLines{(bits & MS_CTS_ON) != 0, (bits & MS_DSR_ON) != 0};
}

void SerialPort::Write(std::string_view data) {
  if (!Connected()) throw SerialPortError("Com port " + settings_.port + " is not open");
  asio::error_code ec;
  // Blocks the caller until every byte is written or an error stops it.
  asio::write(session_->stream, asio::buffer(data.data(), data.size()), ec);
  if (ec) throw SerialPortError("Cannot write to " + settings_.port + ": " + ec.message());
}

}  // namespace tarvex
