// Registration of the collector with the system: the systemd unit
// tarvex.service on Linux (service_install_systemd.cpp), the service
// "tarvex" of the service control manager and its event-log source on
// Windows (service_install_win32.cpp).
#pragma once

#include <string>

namespace tarvex {

inline constexpr const char* kServiceDisplayName = "TARVEX Collector Service";

// The service's name, which is also its event-log source on Windows.
inline constexpr const char* kServiceName = "tarvex";

// Where unit files go: $TARVEX_UNIT_DIR, else /etc/systemd/system (Linux).
std::string UnitDirectory();

// Linux: writes the unit for `programPath` and, when systemd runs, enables
// it. Windows: creates the service (automatic start, local system account)
// and registers its event-log source. Throws std::runtime_error with a
// message a person can act on.
void InstallService(const std::string& programPath);

// Linux: disables (when systemd runs) and removes the unit. Windows: deletes
// the service and its event-log source. Throws when there is no such
// service or it cannot be removed.
void UninstallService();

}  // namespace tarvex
