#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "raw_file_io.h"

namespace tarvex::raw_file_io {

int OpenTruncated(const std::string& path, int& fd, FileId& id) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  struct stat st {};
  ::fstat(fd, &st);
  id = {static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev)};
  return 0;
}

bool StillNamed(const std::string& path, const FileId& id) {
  struct stat byName {};
  return ::stat(path.c_str(), &byName) == 0 && byName.st_ino == id.ino && byName.st_dev == id.dev;
}

int WriteSome(int fd, const char* data, std::size_t size, std::size_t& written) {
  for (;;) {
    const ssize_t n = ::write(fd, data, size);
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int SyncToDisk(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int CloseFile(int fd) { return ::close(fd) == 0 ? 0 : errno; }

}  // namespace tarvex::raw_file_io
