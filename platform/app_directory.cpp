/*
 * Picks the program's folder as text that always ends in a separator. The TARVEX_APP_DIR
 * environment variable wins when it is set and non-empty; otherwise the folder of the running
 * module is used.
 */
#include "platform/app_directory.h"

#include <cstdlib>

#include "platform/file_helpers.h"
#include "platform/version.h"
#ifdef _WIN32
#include "platform/win32_text.h"
#endif

namespace tarvex {

// An empty variable counts as unset, so the fallback is kept. On POSIX "/opt/t" becomes "/opt/t/",
// and an empty fallback becomes "/".
std::string AppDirectory(std::string otherwise) {
  std::string dir = std::move(otherwise);
#ifdef _WIN32
  if (const wchar_t* env = _wgetenv(L"TARVEX_APP_DIR"); env && *env) dir = win32::Narrow(env);
#else
  if (const char* env = std::getenv("TARVEX_APP_DIR"); env && *env) dir = env;
#endif
#ifdef _WIN32
  // Either separator ends a Windows path; the native one is added.
  if (dir.empty() || (dir.back() != '\\' && dir.back() != '/')) dir += '\\';
#else
  if (dir.empty() || dir.back() != '/') dir += '/';
#endif
  return dir;
}

std::string ResolveAppPath() {
  // The module path passes through UTF-8 on both sides of parent_path, so non-ASCII folder names
  // keep their characters.
  return AppDirectory(Utf8FromPath(PathFromUtf8(ModulePath()).parent_path()));
}

}  // namespace tarvex
