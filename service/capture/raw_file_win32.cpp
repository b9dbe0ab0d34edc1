// Raw file writing on Windows through the C runtime's descriptors over a
// handle of our own, always in binary mode: the bytes from the PBX are
// written unchanged.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>

#include "raw_file_io.h"
#include "platform/win32_text.h"

namespace tarvex::raw_file_io {

int OpenTruncated(const std::string& path, int& fd, FileId& id) {
  id = {};
  const std::wstring wide = win32::Widen(path);
  // A reparse point of that name (a link planted in the folder) is never
  // written through: the open names the link itself, and it is refused.
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return EACCES;
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_DISK_FULL ? ENOSPC : EACCES;
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
    CloseHandle(h);
    return EACCES;
  }
  fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return EIO;
  }
  return 0;
}

// The file is opened without FILE_SHARE_DELETE, so while we hold it nobody
// can remove or replace it: it is always still the one we write.
bool StillNamed(const std::string&, const FileId&) { return true; }

int WriteAt(int fd, std::size_t offset, const char* data, std::size_t size, std::size_t& written) {
  if (_lseeki64(fd, static_cast<long long>(offset), SEEK_SET) < 0) return errno;
  // _write counts in an unsigned int.
  const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20));
  const int n = ::_write(fd, data, chunk);
  if (n < 0) return errno;
  written = static_cast<std::size_t>(n);
  return 0;
}

int TruncateTo(int fd, std::size_t size) { return ::_chsize_s(fd, static_cast<long long>(size)); }

int SyncToDisk(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

int CloseFile(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

}  // namespace tarvex::raw_file_io
