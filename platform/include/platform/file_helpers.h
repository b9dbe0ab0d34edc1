// Small whole-file helpers. Contents are byte strings: NUL bytes and every
// other byte are carried unchanged. Failures throw FileError naming the file.
#pragma once

#include <cstddef>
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

// Who may read a file the service creates. Private files (call records, the
// activity log) are for the owner and its group alone: 0640 on Linux, 0644
// for Shared ones. On Windows a file takes its folder's access list.
enum class FileAccess { Shared, Private };

// Whether `path` itself is a regular file: a symbolic link (a reparse point
// on Windows), FIFO, device or folder is not. Never throws.
bool IsRegularFile(const std::string& path);

// Creates a folder of the service's own (0750 on Linux), or narrows an
// existing one to that mode. A symbolic link is left alone. Never throws;
// false when the folder is not there afterwards.
bool MakePrivateDirectory(const std::string& path);

// Reads a regular file piece by piece. The name is not followed through a
// symbolic link or reparse point, and anything but a regular file is
// refused (FileError "... is not a regular file"): a FIFO would block the
// reader, a link would lead outside the folder.
class FileReader {
 public:
  explicit FileReader(const std::string& path);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to `size` bytes into `data`; 0 at the end of the file.
  std::size_t Read(char* data, std::size_t size);

 private:
  std::string path_;
  std::intptr_t handle_;
};

// Reads the whole file through a FileReader.
std::string ReadWholeFile(const std::string& path);

// Creates or truncates the file and writes the bytes.
void WriteWholeFile(const std::string& path, const std::string& data);

// Writes the bytes to a temporary file beside `path` (or in `stagingDir`
// when given, which must be on the same file system), flushes it to disk and
// renames it over `path`: readers see the old file or the whole new one.
// The temporary file is created exclusively and never through a link.
void WriteFileDurably(const std::string& path, const std::string& data,
                      const std::string& stagingDir = {}, FileAccess access = FileAccess::Shared);

// WriteFileDurably piece by piece: Write as often as needed, then Commit
// flushes the temporary file and renames it over `path`. Without Commit
// (an error, an exception) the temporary file is removed and `path` stays
// as it was.
class DurableFileWriter {
 public:
  DurableFileWriter(const std::string& path, const std::string& stagingDir = {},
                    FileAccess access = FileAccess::Shared);
  ~DurableFileWriter();
  DurableFileWriter(const DurableFileWriter&) = delete;
  DurableFileWriter& operator=(const DurableFileWriter&) = delete;

  void Write(std::string_view data);
  void Commit();

 private:
  void Discard();

  std::string path_;
  std::string tmp_;
  std::intptr_t handle_;
};

// MD5 of the file's content as 32 upper-case hexadecimal digits.
std::string FileMd5Hex(const std::string& path);

// MD5 of a byte string, same text form.
std::string Md5Hex(const std::string& data);

}  // namespace tarvex
