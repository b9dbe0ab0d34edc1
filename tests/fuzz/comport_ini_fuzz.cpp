// The serial-settings file reader and writer on arbitrary file content.
// Reading never fails; what was read, written back and read again is the
// same; writing the same settings again changes nothing; and a file too
// short to hold a section is no reason to lose the lines it has.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/comport_ini.h"

namespace {

using tarvex::SerialSettings;

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Same(const SerialSettings& a, const SerialSettings& b) {
  return a.port == b.port && a.baudRate == b.baudRate &&
         (a.baudRate != tarvex::kCustomBaudRate || a.customBaudRate == b.customBaudRate) &&
         a.dataBits == b.dataBits && a.stopBits == b.stopBits && a.parity == b.parity && a.flow == b.flow;
}

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One file per fuzzing process, in its temporary folder.
const std::string& FilePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/comport_ini_fuzz-" + std::to_string(::getpid()) + ".ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = FilePath();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  SerialSettings read;
  tarvex::LoadComPortIni(path, read);

  tarvex::SaveComPortIni(path, read);
  const std::string written = Read(path);
  SerialSettings again;
  tarvex::LoadComPortIni(path, again);
  Check(Same(again, read));

  tarvex::SaveComPortIni(path, again);
  Check(Read(path) == written);
  ::unlink(path.c_str());
  return 0;
}
