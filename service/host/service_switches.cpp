/*
 * Parses the switches. Each argument is matched against each name and the matches are ORed in, so
 * order, repeats and unknown arguments make no difference.
 */
#include "host/service_switches.h"

#include <cctype>

#include "host/service_install.h"

namespace tarvex {
namespace {

bool SwitchIs(const std::string& arg, const char* name) {
  // Needs '-' or '/' plus at least one letter. For example, "/Install" gives "Install", whose
  // seven letters match "INSTALL" once uppercased. "--install" fails because its eight characters
  // do not match that length.
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
  std::string word = arg.substr(1);
  if (word.size() != std::char_traits<char>::length(name)) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(word[i])) != name[i]) return false;
  return true;
}

}  // namespace

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args) {
  ServiceSwitches s;
  for (const auto& a : args) {
    s.install |= SwitchIs(a, "INSTALL");
    s.uninstall |= SwitchIs(a, "UNINSTALL");
    s.silent |= SwitchIs(a, "SILENT");
    s.console |= SwitchIs(a, "CONSOLE");
  }
  return s;
}

std::string RegistrationSuccessText(bool install) {
  return install ? "Service installed successfully" : "Service uninstalled successfully";
}

std::string RegistrationFailureText(bool install, const std::string& error) {
  return std::string("\"") + kServiceDisplayName + "\" " +
         (install ? "failed to install with error:" : "failed to uninstall with error:") + " \"" + error + "\"";
}

}  // namespace tarvex
