// The application directory (Log/ and its folders live there), as every
// program finds it: $TARVEX_APP_DIR when set, so that a test or a second
// installation can point all programs at one place; else a default that
// depends on the program. Always ends with '/'.
#pragma once

#include <string>

namespace tarvex {

// $TARVEX_APP_DIR, else `otherwise`.
std::string AppDirectory(std::string otherwise);

// $TARVEX_APP_DIR, else the directory of the running program: the service
// and the settings application sit in the application directory.
std::string ResolveAppPath();

}  // namespace tarvex
