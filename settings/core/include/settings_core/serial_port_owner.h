// The owner of the program's one serial-port object (what the hidden
// "PBX Logger" window holds): the object itself, edited by the "Setup"
// dialog and opened by the connection test, the relay buffer that collects
// everything the port receives, the modem lines, and the program directory
// where comport<n>.ini lives. The port runs on a link thread of its own;
// its events reach the listeners on the view's user-interface thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "config/comport_ini.h"
#include "settings_core/link_thread.h"
#include "settings_core/ui_thread.h"

namespace tarvex {
class SerialPort;
}

namespace tarvex::settings {

// Called on the user-interface thread.
class SerialPortListener {
 public:
  virtual ~SerialPortListener() = default;
  // `added` (bytes) was appended to the relay buffer.
  virtual void RelayChanged(const std::string& added) = 0;
  // The port opened or closed (a lost device included).
  virtual void OpenChanged(bool open) = 0;
  // CTS or DSR of the open port changed; both are off while the port is
  // closed and on a device without modem lines.
  virtual void ModemLinesChanged(bool cts, bool dsr) = 0;
};

class SerialPortOwner {
 public:
  // The relay buffer keeps the newest bytes up to this size.
  static constexpr std::size_t kRelayLimit = 256 * 1024;

  explicit SerialPortOwner(PostFunction post);
  ~SerialPortOwner();  // closes the port
  SerialPortOwner(const SerialPortOwner&) = delete;
  SerialPortOwner& operator=(const SerialPortOwner&) = delete;

  // Listeners are told in order; `first` puts one before the others (the
  // connection test, so that other listeners see its lights set).
  void AddListener(SerialPortListener* listener, bool first = false);
  void RemoveListener(SerialPortListener* listener);

  // The object's settings: the defaults at first, later what the last
  // Setup dialog or connection test gave it.
  SerialSettings Settings();
  // The Setup dialog's OK. An open port takes the new settings at once.
  void ApplySettings(const SerialSettings& settings);

  // The connection test's serial steps: the channel's file (when present)
  // loaded into the object, then the port opened. An open port whose
  // settings stay the same is left as it is; changed settings reopen it.
  // Throws SerialPortError (or FileError) with the reason.
  void LoadAndOpen(const std::string& iniPath);
  bool IsOpen();

  // All serial bytes received since the start (the newest kRelayLimit).
  const std::string& relay() const { return relay_; }

  // comport<n>.ini in the program directory.
  std::string ComPortIni(int channel) const;

 private:
  struct Impl;
  void Received(const std::string& bytes);
  void SetOpen(bool open);
  void ReopenIfChanged(const SerialSettings& before);

  std::unique_ptr<Impl> impl_;
  std::vector<SerialPortListener*> listeners_;
  std::string relay_;
  std::string programDir_;
  UiThread ui_;
};

}  // namespace tarvex::settings
