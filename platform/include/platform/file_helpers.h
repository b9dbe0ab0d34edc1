// Small whole-file helpers. Contents are byte strings: NUL bytes and every
// other byte are carried unchanged. Failures throw FileError naming the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex {

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Paths are UTF-8 text in std::string everywhere. std::filesystem (and the
// file streams) would read a plain std::string in the ANSI code page on
// Windows, which cannot name every file: every path goes through these.
std::filesystem::path PathFromUtf8(std::string_view utf8);
std::string Utf8FromPath(const std::filesystem::path& path);

// Size in bytes, or -1 when nothing of that name exists. A directory gives
// its directory-entry size. Never throws.
std::int64_t FileSizeOf(const std::string& path);

// Appends the names (without directory) of the entries in `dir` to `names`,
// in the order the system returns them. Plain subdirectories, "." and ".."
// are skipped; a missing directory adds nothing. The list is neither
// cleared nor sorted.
void ListFiles(const std::string& dir, std::vector<std::string>& names);

std::string ReadWholeFile(const std::string& path);

// Creates or truncates the file and writes the bytes.
void WriteWholeFile(const std::string& path, const std::string& data);

// Writes the bytes to a temporary file beside `path` (or in `stagingDir`
// when given, which must be on the same file system), flushes it to disk and
// renames it over `path`: readers see the old file or the whole new one.
// The temporary file is created exclusively and never through a link.
void WriteFileDurably(const std::string& path, const std::string& data,
                      const std::string& stagingDir = {});

// MD5 of the file's content as 32 upper-case hexadecimal digits.
std::string FileMd5Hex(const std::string& path);

// MD5 of a byte string, same text form.
std::string Md5Hex(const std::string& data);

}  // namespace tarvex
