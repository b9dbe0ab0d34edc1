#include "platform/app_directory.h"

#include <cstdlib>
#include <filesystem>

#include "platform/version.h"

namespace tarvex {

std::string AppDirectory(std::string otherwise) {
  std::string dir = std::move(otherwise);
  if (const char* env = std::getenv("TARVEX_APP_DIR"); env && *env) dir = env;
#ifdef _WIN32
  // Either separator ends a Windows path; the native one is added.
  if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
#else
  if (dir.empty() || dir.back() != '/') dir += '/';
#endif
  return dir;
}

std::string ResolveAppPath() {
  return AppDirectory(std::filesystem::path(ModulePath()).parent_path().string());
}

}  // namespace tarvex
