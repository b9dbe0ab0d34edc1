// tarvexcollectorservice: program entry. Without switches it runs the
// collector in the foreground until SIGTERM or SIGINT (that is how systemd
// runs it); -install / -uninstall [-silent] register it with systemd.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host/collector.h"
#include "host/service_install.h"
#include "host/service_switches.h"
#include "platform/app_directory.h"
#include "service/modules.h"
#include "platform/version.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarvexcollectorservice [-install | -uninstall] [-silent]\n"
    "Collects the call records of up to eight PBXs and delivers them to cloud storage.\n"
    "\n"
    "Without switches it runs the collector in the foreground until SIGTERM or SIGINT;\n"
    "that is how systemd runs it as tarvex.service.\n"
    "  -install     write the systemd unit tarvex.service for this program and enable it\n"
    "  -uninstall   disable and remove that unit\n"
    "  -silent      with -install or -uninstall: print nothing on success\n"
    "  --help       print this text\n"
    "Switches may also start with '/', in any letter case.\n"
    "Settings store: $TARVEX_SETTINGS (default /etc/tarvex/settings); application directory:\n"
    "$TARVEX_APP_DIR (default: this program's directory). Status: tarvexctl status.\n";

int Register(const tarvex::ServiceSwitches& s) {
  const bool install = s.install;
  try {
    if (install) tarvex::InstallService(tarvex::ModulePath());
    else tarvex::UninstallService();
    if (!s.silent) std::cout << tarvex::RegistrationSuccessText(install) << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << tarvex::RegistrationFailureText(install, e.what()) << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  const tarvex::ServiceSwitches switches = tarvex::ParseServiceSwitches(std::vector<std::string>(argv + 1, argv + argc));
  if (switches.install || switches.uninstall) return Register(switches);

  tarvex::SyslogEventSink events;
  try {
    std::signal(SIGPIPE, SIG_IGN);  // a peer that goes away is an error on the write, not a crash
    tarvex::Collector collector(tarvex::ResolveAppPath(), events, tarvex::CreateServiceModules);
    return collector.Run();  // SIGTERM and SIGINT are its stop request
  } catch (const std::exception& e) {
    std::cerr << "tarvexcollectorservice: " << e.what() << std::endl;
    return 1;
  }
}
