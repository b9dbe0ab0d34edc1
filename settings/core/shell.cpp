/*
 * Supplies the About box's version caption and the start-up decision: a second running copy ends
 * silently, and otherwise any store write problem is handed back for the view to report.
 */
#include "settings_core/shell.h"

#include "platform/version.h"
#include "settings_core/one_copy.h"
#include "settings_core/system_checks.h"

namespace tarvex::settings {

std::string AboutVersionCaption() {
  std::string version;
  try {
    version = OwnVersionString();
  } catch (const std::exception&) {
    version = "unknown";  // a build without a version stamp
  }
  return "Ver : " + version;
}

Startup CheckStartup() {
  Startup startup;
  // Unguarded counts as a first copy, so a failed lock does not stop start-up.
  if (AcquireSingleInstance() == InstanceState::AlreadyRuns) {
    startup.endSilently = true;
    return startup;
  }
  startup.problem = SettingsStoreWriteProblem();
  return startup;
}

}  // namespace tarvex::settings
