// Version stamps as this platform's build writes them: a marked constant
// in the program file (cmake/VersionStamp.cmake).
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/file_helpers.h"
#include "platform/version.h"

namespace tarvex {

Version ReadFileVersion(const std::string& path) {
  const std::string data = ReadWholeFile(path);
  // The stamp is "TARVEX_FILE_VERSION=a.b.c.d;". This function's own search
  // text is followed by a NUL in the binary, never by a digit, so it is
  // skipped.
  constexpr std::string_view marker = "TARVEX_FILE_VERSION=";
  for (size_t pos = data.find(marker); pos != std::string::npos; pos = data.find(marker, pos + 1)) {
    const char* p = data.data() + pos + marker.size();
    const char* end = data.data() + data.size();
    Version v{};
    bool ok = true;
    for (int i = 0; i < 4 && ok; ++i) {
      auto [next, ec] = std::from_chars(p, end, v[static_cast<size_t>(i)]);
      ok = ec == std::errc() && next < end && *next == (i < 3 ? '.' : ';');
      p = next + 1;
    }
    if (ok) return v;
  }
  throw FileError("No version stamp in " + path);
}

std::string ModulePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw FileError(std::string("Cannot find the running program: ") + std::strerror(errno));
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tarvex
