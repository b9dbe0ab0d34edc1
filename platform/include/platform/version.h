// Program versions: four 16-bit numbers major.minor.release.build. The build
// stamps each program file with its version (cmake/VersionStamp.cmake);
// ReadFileVersion reads the stamp back from any program file.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tarvex {

using Version = std::array<std::uint16_t, 4>;

// "1.5.36.440": always four numbers, no leading zeros.
std::string VersionString(const Version& v);

// The stamped version of a program file. Throws FileError when the file
// cannot be read or carries no stamp.
Version ReadFileVersion(const std::string& path);

// The running program's version and its text form.
Version GetOwnVersion();
std::string OwnVersionString();

// Full path of the running program file.
std::string ModulePath();

}  // namespace tarvex
