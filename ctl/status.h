// `tarvexctl status`: whether the collector service runs and collects, for
// an administrator without a desktop. It reads the status file that the
// service rewrites every 5 seconds and at stop (<AppPath>/Log/status.json,
// format in service/core/include/core/service_status.h), checks that the
// process named there is still the service, and counts the files waiting
// for delivery.
#pragma once

#include <ostream>
#include <string>

namespace tarvex::ctl {

// Exit statuses, as `systemctl status` uses them.
inline constexpr int kServiceRunning = 0;
inline constexpr int kServiceNotRunning = 3;

// The application directory to report on, ending in '/': $TARVEX_APP_DIR,
// else the setting AppPath (the service writes it at every start), else
// /opt/tarvex/, where the package installs it.
std::string StatusAppPath();

// Writes the report on the service of `appPath` to `out`; returns
// kServiceRunning or kServiceNotRunning.
int ShowStatus(const std::string& appPath, std::ostream& out);

}  // namespace tarvex::ctl
