/*
 * Implements the raw file calls on POSIX descriptors. The open refuses a symbolic link as the last
 * part of the path and anything but a regular file, and keeps the inode and device so StillNamed
 * can check that the name still leads to that file. Writes go to explicit offsets with pwrite, and
 * each call returns 0 or errno.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "raw_file_io.h"

namespace tarvex::raw_file_io {

int OpenTruncated(const std::string& path, int& fd, FileId& id) {
  // O_NONBLOCK: a FIFO of that name fails at once instead of waiting for a
  // reader; it makes no difference to a regular file.
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  if (fd < 0) return errno;
  struct stat st {};
  // A FIFO or device opened under that name is closed again and refused with EINVAL.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return EINVAL;
  }
  id = {static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_dev)};
  return 0;
}

bool StillNamed(const std::string& path, const FileId& id) {
  struct stat byName {};
  // lstat is used, so a symbolic link put in the file's place counts as a replacement.
  return ::lstat(path.c_str(), &byName) == 0 && byName.st_ino == id.ino && byName.st_dev == id.dev;
}

int WriteAt(int fd, std::size_t offset, const char* data, std::size_t size, std::size_t& written) {
  for (;;) {
    // Only EINTR is retried; a short count is returned as it is, and the caller loops for the
    // rest.
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n >= 0) {
      written = static_cast<std::size_t>(n);
      return 0;
    }
    if (errno != EINTR) return errno;
  }
}

int TruncateTo(int fd, std::size_t size) { return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno; }

int SyncToDisk(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

int CloseFile(int fd) { return ::close(fd) == 0 ? 0 : errno; }

}  // namespace tarvex::raw_file_io
