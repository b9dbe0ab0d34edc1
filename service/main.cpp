// tarvexcollectorservice: program entry. Without switches it runs the
// collector in the foreground until SIGTERM or SIGINT (that is how systemd
// runs it); -install / -uninstall [-silent] register it with systemd.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "host/collector.h"
#include "host/service_install.h"
#include "shared/app_directory.h"
#include "service/modules.h"
#include "shared/version.h"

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

struct Switches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
};

bool SwitchIs(const std::string& arg, const char* name) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
  std::string word = arg.substr(1);
  if (word.size() != std::char_traits<char>::length(name)) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != name[i]) return false;
  return true;
}

Switches ParseSwitches(const std::vector<std::string>& args) {
  Switches s;
  for (const auto& a : args) {
    s.install |= SwitchIs(a, "INSTALL");
    s.uninstall |= SwitchIs(a, "UNINSTALL");
    s.silent |= SwitchIs(a, "SILENT");
  }
  return s;
}

int Register(const Switches& s) {
  const bool install = s.install;
  try {
    if (install) tarvex::InstallService(tarvex::ModulePath());
    else tarvex::UninstallService();
    if (!s.silent)
      std::cout << (install ? "Service installed successfully" : "Service uninstalled successfully") << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "\"" << tarvex::kServiceDisplayName << "\" "
              << (install ? "failed to install with error:" : "failed to uninstall with error:") << " \""
              << e.what() << "\"" << std::endl;
    return 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--help") {
    std::cout << kUsage;
    return 0;
  }
  const Switches switches = ParseSwitches(std::vector<std::string>(argv + 1, argv + argc));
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
