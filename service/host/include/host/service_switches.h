// The service program's command-line switches: introduced by '-' or '/',
// compared without regard to letter case.
#pragma once

#include <string>
#include <vector>

namespace tarvex {

struct ServiceSwitches {
  bool install = false;
  bool uninstall = false;
  bool silent = false;
  // Windows only: run the collector in this console instead of under the
  // service control manager (a person trying it out, the tests).
  bool console = false;
};

ServiceSwitches ParseServiceSwitches(const std::vector<std::string>& args);

// The framework's texts for the outcome of -install / -uninstall.
std::string RegistrationSuccessText(bool install);
std::string RegistrationFailureText(bool install, const std::string& error);

}  // namespace tarvex
