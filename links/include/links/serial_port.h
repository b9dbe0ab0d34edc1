// A PBX's serial link: one port, opened exclusively, that reports the
// characters it receives on an event loop.
//
// Port names: "COM<k>" (any letter case) is the k-th serial port, a name
// starting with "/" is a device path used as it is (USB adapters,
// pseudo-terminals). The line runs with the settings in Settings() (see
// config/comport_ini.h), DTR held on, NUL bytes received dropped.
//
// Every member runs on the loop's thread; handlers are called there too.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/comport_ini.h"

namespace asio {
class io_context;
}

namespace tarvex {

class SerialPortError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The device behind a port name: "COM3" (in any letter case) ->
// "/dev/ttyS2"; "/dev/x" as is.
// Throws SerialPortError for a name that is neither.
std::string SerialDevicePath(const std::string& portName);

class SerialPort {
 public:
  // Characters received, NUL bytes removed; never empty.
  using ReceiveHandler = std::function<void(std::string_view data)>;
  // The port stopped working (device gone, line hung up); it is closed.
  using LostHandler = std::function<void(const std::string& message)>;

  explicit SerialPort(asio::io_context& loop);
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  SerialSettings& Settings() { return settings_; }
  const SerialSettings& Settings() const { return settings_; }
  // Replaces the settings as the file says; a missing file changes nothing.
  void LoadSettings(const std::string& iniPath) { LoadComPortIni(iniPath, settings_); }

  void OnReceive(ReceiveHandler handler) { onReceive_ = std::move(handler); }
  void OnLost(LostHandler handler) { onLost_ = std::move(handler); }

  // Opens the device for this program alone and applies the settings.
  // Throws SerialPortError naming the port and the system's reason (a port
  // held by another program: "Device or resource busy"); the port is then
  // closed. Receive events come once the loop runs.
  void Open();
  bool Connected() const;
  void Close();

  // The modem status lines the device reports.
  struct ModemLines {
    bool cts = false;
    bool dsr = false;
  };
  // nullopt while the port is closed, and for a device without modem lines
  // (a pseudo-terminal).
  std::optional<ModemLines> ReadModemLines() const;

  // Writes all bytes (the connection test sends with it). Throws
  // SerialPortError when the port is not open or the write fails.
  void Write(std::string_view data);

 private:
  struct Session;
  void Lost(const std::string& message);

  asio::io_context& loop_;
  SerialSettings settings_;
  std::shared_ptr<Session> session_;
  ReceiveHandler onReceive_;
  LostHandler onLost_;
};

}  // namespace tarvex
