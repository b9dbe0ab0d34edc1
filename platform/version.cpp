/*
 * Builds the platform-independent text form of a version and the running program's own version on
 * top of each platform's ReadFileVersion and ModulePath.
 */
#include "platform/version.h"

namespace tarvex {

std::string VersionString(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
         std::to_string(v[3]);
}

Version GetOwnVersion() { return ReadFileVersion(ModulePath()); }

std::string OwnVersionString() { return VersionString(GetOwnVersion()); }

}  // namespace tarvex
