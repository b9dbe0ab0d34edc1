// The few operating-system facilities the settings application needs at
// start, behind one narrow interface (posix implementation today).
#pragma once

#include <optional>
#include <string>

namespace tarvex::settings {

enum class InstanceState {
  First,        // this copy holds the one-copy lock until it ends
  AlreadyRuns,  // another copy holds it: end at once, silently
  Unguarded,    // the lock could not be set up: run without the rule
};

// Takes the one-copy lock: an exclusive lock on a file beside the settings
// store, the one place every copy that may write the store uses, whatever
// its environment. The lock goes with the process, even when it crashes.
InstanceState AcquireSingleInstance();

// The lock file that AcquireSingleInstance uses: the store's path followed
// by ".tarvexsettings.lock".
std::string SingleInstanceLockPath();

// Empty when this process can do everything a store write does (create
// files in the store's folder, open the store, its lock, its temporary file
// and the one-copy lock); otherwise a message for the user that names the
// store and the obstacle and says how to start the program.
std::string SettingsStoreWriteProblem();

// A process listening on a TCP port.
struct PortListener {
  long pid = 0;         // 0: the socket is seen, its process is not (another user's)
  std::string program;  // file name of its program, no directory; empty with pid 0
};

// Who listens on TCP port `port` (1..65535) on any address, IPv4 or IPv6;
// nothing when no listening socket is found.
std::optional<PortListener> TcpPortListener(int port);

}  // namespace tarvex::settings
