// The one-copy rule: only one copy of the settings application runs.
// posix: an exclusive flock on a file beside the settings store, the one
// place every copy that may write the store uses, however it was started.
// win32: the named semaphore "MY_APPLICATION_IS_RUNNING" (initial count 0,
// maximum 1), held open, never signalled, until the process ends.
// Either marker goes with the process, even when it crashes.
#pragma once

#include <string>

namespace tarvex::settings {

enum class InstanceState {
  First,        // this copy holds the marker until it ends
  AlreadyRuns,  // another copy holds it: end at once, silently, with status 0
  Unguarded,    // the marker could not be set up: run without the rule
};

InstanceState AcquireSingleInstance();

// The marker's name: the lock file (the store's path followed by
// ".tarvexsettings.lock"), or the semaphore's name.
std::string SingleInstanceLockPath();

}  // namespace tarvex::settings
