// What the settings application asks of the system besides the store and
// the links: whether the store can be written, who holds a TCP port, which
// serial ports exist, how the service is stopped. posix and win32 backends.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tarvex::settings {

// Empty when this process can do everything a store write does; otherwise
// a message for the user that names the store and the obstacle and says how
// to start the program.
std::string SettingsStoreWriteProblem();

// A process listening on a TCP port.
struct PortListener {
  long pid = 0;         // 0: the socket is seen, its process is not (another user's)
  std::string program;  // its program's file name, no directory, no ".exe"; empty with pid 0
};

// Who listens on TCP port `port` (1..65535) on any address, IPv4 or IPv6;
// nothing when no listening socket is found.
std::optional<PortListener> TcpPortListener(int port);

// How an administrator stops the collector service, as a command to type.
std::string ServiceStopCommand();

// Serial port names offered by the Setup dialog: COM1 to COM8 and the
// serial devices present on this machine.
std::vector<std::string> SerialPortNames();

}  // namespace tarvex::settings
