// Raw file writing on Windows through the C runtime's descriptors, always
// in binary mode: the bytes from the PBX are written unchanged.
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "raw_file_io.h"
#include "platform/win32_text.h"

namespace tarvex::raw_file_io {

int OpenTruncated(const std::string& path, int& fd, FileId& id) {
  id = {};
  const errno_t err = ::_wsopen_s(&fd, win32::Widen(path).c_str(),
                                  _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _SH_DENYNO,
                                  _S_IREAD | _S_IWRITE);
  if (err != 0) return err;
  return fd < 0 ? EIO : 0;
}

// The C runtime opens files without FILE_SHARE_DELETE, so while we hold the
// file nobody can remove or replace it: it is always still the one we write.
bool StillNamed(const std::string&, const FileId&) { return true; }

int WriteSome(int fd, const char* data, std::size_t size, std::size_t& written) {
  // _write counts in an unsigned int.
  const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(size, 1u << 20));
  const int n = ::_write(fd, data, chunk);
  if (n < 0) return errno;
  written = static_cast<std::size_t>(n);
  return 0;
}

int SyncToDisk(int fd) { return ::_commit(fd) == 0 ? 0 : errno; }

int CloseFile(int fd) { return ::_close(fd) == 0 ? 0 : errno; }

}  // namespace tarvex::raw_file_io
