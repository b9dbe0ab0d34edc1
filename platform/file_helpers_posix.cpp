/*
 * Implements the file helpers on POSIX calls. Reads refuse symbolic links and anything that is not
 * a regular file. DurableFileWriter writes a hidden ".name.part" file, fsyncs and closes it,
 * renames it over the target, then fsyncs the target's folder, so the target holds either the old
 * or the new content. Calls go: constructor, any number of Write, then Commit; the destructor
 * discards anything uncommitted. Errors throw FileError with the strerror text.
 */
#include "platform/file_helpers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace tarvex {
namespace {

// The message reads "<what> <path>: <strerror text>".
[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  throw FileError(what + " " + path + ": " + std::strerror(err));
}

// Owns one descriptor; a negative value means none, so the destructor skips it after Close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now so that a failing close (delayed write error) is seen.
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

// Loops because write may take fewer bytes than asked. EINTR repeats the call without counting
// anything.
void WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) Fail("Cannot write", path, errno);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Returns -1 whenever stat fails, a missing file included. A symbolic link reports its target's
// size, since stat follows links.
std::int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

// Appends the names of non-directory entries; a folder that cannot be opened adds nothing and is
// not an error. A DT_LNK entry is listed even when it points at a directory; only DT_UNKNOWN
// entries are checked through stat, which follows links.
void ListFiles(const std::string& dir, std::vector<std::string>& names) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::stat((std::filesystem::path(dir) / name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (!isDir) names.push_back(std::move(name));
  }
  ::closedir(d);
}

// lstat does not follow links, so a link to a regular file gives false.
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The 0750 mode is still reduced by the umask. An existing entry counts only when it is a real
// directory, not a link to one; its mode is then set to 0750, and true is returned whatever chmod
// reports.
bool MakePrivateDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0750) == 0) return true;
  struct stat st {};
  if (errno != EEXIST || ::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // A folder made by an earlier version was open to all.
  if ((st.st_mode & 07777) != 0750) ::chmod(path.c_str(), 0750);
  return true;
}

FileReader::FileReader(const std::string& path) : path_(path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  // With O_NOFOLLOW, ELOOP means the last part of the path is a link.
  if (fd < 0 && errno == ELOOP) throw FileError("Not a regular file: " + path);  // a symbolic link
  if (fd < 0) Fail("Cannot open", path, errno);
  struct stat st {};
  // fstat checks the descriptor already opened, so the type test applies to the very file that
  // will be read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw FileError("Not a regular file: " + path);
  }
  handle_ = fd;
}

FileReader::~FileReader() { ::close(static_cast<int>(handle_)); }

// Returns 0 only at end of file. EINTR retries; any other error throws.
std::size_t FileReader::Read(char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), data, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) Fail("Cannot read", path_, errno);
  }
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  // The target is truncated in place, so unlike DurableFileWriter an interrupted write can leave
  // it partial.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (fd.get() < 0) Fail("Cannot create", path, errno);
  WriteAll(fd.get(), data, path);
  if (fd.Close() != 0) Fail("Cannot write", path, errno);
}

DurableFileWriter::DurableFileWriter(const std::string& path, const std::string& stagingDir, FileAccess access)
    : path_(path), handle_(-1) {
  namespace fs = std::filesystem;
  const fs::path target(path);
  // rename only replaces the target within one file system, so a staging folder on another one
  // makes Commit fail.
  const fs::path dir = stagingDir.empty() ? target.parent_path() : fs::path(stagingDir);
  // For example, /var/t/a.log is staged as /var/t/.a.log.part.
  tmp_ = (dir / ("." + target.filename().string() + ".part")).string();
  // Both modes are still reduced by the umask.
  const mode_t mode = access == FileAccess::Private ? 0640 : 0644;
  // Created afresh, never through a link or a file someone put there: a
  // stale temporary file of a crash goes first.
  ::unlink(tmp_.c_str());
  // O_EXCL with O_NOFOLLOW fails if anything reappears at that name between the unlink and the
  // open.
  const int fd = ::open(tmp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) Fail("Cannot create", tmp_, errno);
  handle_ = fd;
}

void DurableFileWriter::Write(std::string_view data) {
  try {
    WriteAll(static_cast<int>(handle_), data, tmp_);
  } catch (...) {
    Discard();
    throw;
  }
}

void DurableFileWriter::Commit() {
  // The handle is taken out first, so Discard in the destructor does nothing whatever happens
  // below.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  const char* what = nullptr;
  int err = 0;
  // fsync comes before the rename so the new name never points at unwritten data. An fsync error
  // is reported ahead of a close error.
  if (::fsync(fd) != 0) what = "Cannot flush", err = errno;
  if (::close(fd) != 0 && !what) what = "Cannot write", err = errno;
  if (what) {
    ::unlink(tmp_.c_str());
    Fail(what, tmp_, err);
  }
  // rename replaces the target in one step; on failure the temporary file is removed and the
  // target is left untouched.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) {
    err = errno;
    ::unlink(tmp_.c_str());
    Fail("Cannot rename to", path_, err);
  }
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  // Syncing the folder makes the rename itself durable. A failure here is ignored, since the file
  // is already in place.
  Fd dfd(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() >= 0) ::fsync(dfd.get());
}

void DurableFileWriter::Discard() {
  // Once the handle is -1, further calls do nothing.
  if (handle_ < 0) return;
  ::close(static_cast<int>(std::exchange(handle_, -1)));
  ::unlink(tmp_.c_str());
}

}  // namespace tarvex
