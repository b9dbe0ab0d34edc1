// Test fixtures that need nothing of the platform: built programs, whole
// files, local clock readings, zlib streams. Linked by the Windows tests too.
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace tarvex::test {

// TARVEX_BIN_DIR is a compile-time definition; the name is joined with '/' on every platform.
std::string BuiltProgram(const std::string& name) { return std::string(TARVEX_BIN_DIR) + "/" + name; }

std::string ReadFile(const std::string& path) {
  // A missing file yields an empty string rather than an error, because the stream has nothing to
  // copy.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  // Any existing file is truncated; open and write failures are not reported.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

std::chrono::system_clock::time_point LocalAt(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // tm_isdst -1 lets mktime decide whether daylight saving time applies to that local date.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string Inflate(const std::string& zlibStream) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) throw std::runtime_error("inflateInit failed");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zlibStream.data()));
  z.avail_in = static_cast<uInt>(zlibStream.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // Inflates in 64 KiB chunks until inflate stops returning Z_OK; a truncated stream ends with
  // Z_BUF_ERROR and throws below.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  // Saved before inflateEnd so input left after the stream end can be rejected.
  const uInt trailing = z.avail_in;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) throw std::runtime_error("not a complete zlib stream");
  if (trailing != 0) throw std::runtime_error("bytes after the zlib stream");
  return out;
}

}  // namespace tarvex::test
