// The few operating-system facilities the settings application needs at
// start, behind one narrow interface (posix implementation today).
#pragma once

#include <string>

namespace tarvex::settings {

enum class InstanceState {
  First,        // this copy holds the one-copy lock until it ends
  AlreadyRuns,  // another copy holds it: end at once, silently
  Unguarded,    // the lock could not be set up: run without the rule
};

// Takes the one-copy lock: an exclusive lock on a file in the runtime
// directory ($XDG_RUNTIME_DIR, else /run for root, else the temporary
// directory). The lock goes with the process, even when it crashes.
InstanceState AcquireSingleInstance();

// The lock file that AcquireSingleInstance uses.
std::string SingleInstanceLockPath();

// Empty when this process can write the settings store; otherwise a message
// for the user that names the file and says how to start the program.
std::string SettingsStoreWriteProblem();

// The program directory, ending with "/": $TARVEX_APP_DIR when set, else
// the directory of the running program. It holds the comport<n>.ini files.
std::string ProgramDirectory();

}  // namespace tarvex::settings
