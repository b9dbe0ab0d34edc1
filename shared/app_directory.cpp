/*
 * Finds the application directory: TARVEX_APP_DIR when it is set and not empty, else the fallback
 * or the running module's folder, always ending in a slash.
 */
#include "shared/app_directory.h"

#include <cstdlib>
#include <filesystem>

#include "shared/version.h"

namespace tarvex {

std::string AppDirectory(std::string otherwise) {
  std::string dir = std::move(otherwise);
  if (const char* env = std::getenv("TARVEX_APP_DIR"); env && *env) dir = env;
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

std::string ResolveAppPath() {
  return AppDirectory(std::filesystem::path(ModulePath()).parent_path().string());
}

}  // namespace tarvex
