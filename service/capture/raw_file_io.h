// The platform's part of raw file writing, on descriptors of the C runtime
// (raw_file_posix.cpp, raw_file_win32.cpp). Each call returns 0 or an errno
// value; what to do about it is raw_file.cpp's.
#pragma once

#include <cstddef>
#include <string>

namespace tarvex::raw_file_io {

// The identity of an open file, to tell whether its name still leads to it.
struct FileId {
  unsigned long long ino = 0, dev = 0;
};

// Opens `path` for writing in binary mode, created or emptied; never
// through a symbolic link or reparse point. Files hold call records: 0640.
int OpenTruncated(const std::string& path, int& fd, FileId& id);
// Whether `path` still names the file opened as `id` (not removed, not replaced).
bool StillNamed(const std::string& path, const FileId& id);
// Writes some of the `size` bytes at file offset `offset`; `written` tells
// how many.
int WriteAt(int fd, std::size_t offset, const char* data, std::size_t size, std::size_t& written);
// Cuts the file to `size` bytes.
int TruncateTo(int fd, std::size_t size);
int SyncToDisk(int fd);
int CloseFile(int fd);

}  // namespace tarvex::raw_file_io
