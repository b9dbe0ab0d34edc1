// Registration of the collector as the systemd unit tarvex.service.
#pragma once

#include <string>

namespace tarvex {

inline constexpr const char* kServiceDisplayName = "TARVEX Collector Service";

// Where unit files go: $TARVEX_UNIT_DIR, else /etc/systemd/system.
std::string UnitDirectory();

// Writes the unit for `programPath` and, when systemd runs, enables it.
// Throws std::runtime_error with a message a person can act on.
void InstallService(const std::string& programPath);

// Disables (when systemd runs) and removes the unit. Throws when there is
// no such unit or it cannot be removed.
void UninstallService();

}  // namespace tarvex
