// The file helpers built on the platform's readers and writers.
#include "platform/digest.h"
#include "platform/file_helpers.h"

namespace tarvex {

// Building from char8_t makes the bytes count as UTF-8 rather than as the narrow locale encoding.
std::filesystem::path PathFromUtf8(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// u8string yields UTF-8 whatever the native encoding is, and its bytes are copied unchanged into
// std::string.
std::string Utf8FromPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The 16 digest bytes become 32 upper-case hex digits.
std::string Md5Hex(const std::string& data) { return HexUpper(DigestOf(DigestKind::Md5, data)); }

std::string ReadWholeFile(const std::string& path) {
  FileReader reader(path);
  std::string data;
  // The size only sets the reserve. A -1 from a failed stat is skipped, and reading goes on until
  // Read returns 0.
  const std::int64_t size = FileSizeOf(path);
  if (size > 0) data.reserve(static_cast<std::size_t>(size));
  char chunk[65536];
  while (std::size_t n = reader.Read(chunk, sizeof chunk)) data.append(chunk, n);
  return data;
}

std::string FileMd5Hex(const std::string& path) {
  FileReader reader(path);
  Digest md5(DigestKind::Md5);
  char chunk[65536];
  while (std::size_t n = reader.Read(chunk, sizeof chunk)) md5.Add(std::string_view(chunk, n));
  return HexUpper(md5.Finish());
}

void WriteFileDurably(const std::string& path, const std::string& data, const std::string& stagingDir,
                      FileAccess access) {
  DurableFileWriter writer(path, stagingDir, access);
  writer.Write(data);
  writer.Commit();
}

// A writer dropped without Commit deletes its temporary file. Commit has already cleared the
// handle, so Discard then does nothing.
DurableFileWriter::~DurableFileWriter() { Discard(); }

}  // namespace tarvex
