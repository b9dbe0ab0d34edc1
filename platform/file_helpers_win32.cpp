// File helpers on the Win32 file API: sizes and listings from the directory
// (FindFirstFile), reads that never follow a reparse point, writes that hold
// the file for themselves while they run, as other programs must see them.
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "platform/file_helpers.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

using win32::Widen;

[[noreturn]] void Fail(const std::string& what, const std::string& path, DWORD err) {
  throw FileError(what + " " + path + ": " + win32::ErrorText(err));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (Valid()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  bool Valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE get() const { return h_; }
  // Closes now so that a failing close is seen.
  bool Close() {
    const BOOL ok = CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    return ok != 0;
  }

 private:
  HANDLE h_;
};

HANDLE Open(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(Widen(path).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void WriteAll(HANDLE h, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) Fail("Cannot write", path, GetLastError());
    done += written;
  }
}

}  // namespace

std::int64_t FileSizeOf(const std::string& path) {
  // From the directory entry: the file is not opened, so its size is there
  // while another program holds it.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Widen(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return -1;
  FindClose(search);
  return (static_cast<std::int64_t>(found.nFileSizeHigh) << 32) + found.nFileSizeLow;
}

void ListFiles(const std::string& dir, std::vector<std::string>& names) {
  std::string pattern = dir;
  if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/') pattern += '\\';
  pattern += "*.*";
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(Widen(pattern).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // An entry whose attributes are the directory attribute alone is a
    // plain subdirectory ("." and ".." among them); a directory with any
    // further attribute is listed like a file.
    if (found.dwFileAttributes != FILE_ATTRIBUTE_DIRECTORY) names.push_back(win32::Narrow(found.cFileName));
  } while (FindNextFileW(search, &found));
  FindClose(search);
}

bool IsRegularFile(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) == 0;
}

bool MakePrivateDirectory(const std::string& path) {
  // The folder takes the access list of the program's folder.
  if (CreateDirectoryW(Widen(path).c_str(), nullptr)) return true;
  const DWORD attributes = GetFileAttributesW(Widen(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

FileReader::FileReader(const std::string& path) : path_(path) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its
  // target; the attributes then tell it apart from a file. The file is held
  // for this reader alone while it reads, as other programs must see it.
  HANDLE h = CreateFileW(Widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("Cannot open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    CloseHandle(h);
    throw FileError("Not a regular file: " + path);
  }
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

FileReader::~FileReader() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::size_t FileReader::Read(char* data, std::size_t size) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 20));
  if (!ReadFile(reinterpret_cast<HANDLE>(handle_), data, chunk, &n, nullptr)) Fail("Cannot read", path_, GetLastError());
  return n;
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  Handle h(Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  if (!h.Valid()) Fail("Cannot create", path, GetLastError());
  WriteAll(h.get(), data, path);
  if (!h.Close()) Fail("Cannot write", path, GetLastError());
}

namespace {
const std::intptr_t kNoHandle = reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
}

DurableFileWriter::DurableFileWriter(const std::string& path, const std::string& stagingDir, FileAccess)
    : path_(path), handle_(kNoHandle) {
  namespace fs = std::filesystem;
  const fs::path target(Widen(path));
  const fs::path dir = stagingDir.empty() ? target.parent_path() : fs::path(Widen(stagingDir));
  tmp_ = win32::Narrow((dir / (L"." + target.filename().wstring() + L".part")).wstring());
  // Created afresh, never through a reparse point or a file someone put
  // there: a stale temporary file of a crash goes first.
  DeleteFileW(Widen(tmp_).c_str());
  HANDLE h = CreateFileW(Widen(tmp_).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) Fail("Cannot create", tmp_, GetLastError());
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

void DurableFileWriter::Write(std::string_view data) {
  try {
    WriteAll(reinterpret_cast<HANDLE>(handle_), data, tmp_);
  } catch (...) {
    Discard();
    throw;
  }
}

void DurableFileWriter::Commit() {
  Handle h(reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle)));
  const char* what = nullptr;
  DWORD err = 0;
  if (!FlushFileBuffers(h.get())) what = "Cannot flush", err = GetLastError();
  if (!h.Close() && !what) what = "Cannot write", err = GetLastError();
  if (what) {
    DeleteFileW(Widen(tmp_).c_str());
    Fail(what, tmp_, err);
  }
  if (!MoveFileExW(Widen(tmp_).c_str(), Widen(path_).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    err = GetLastError();
    DeleteFileW(Widen(tmp_).c_str());
    Fail("Cannot rename to", path_, err);
  }
}

void DurableFileWriter::Discard() {
  if (handle_ == kNoHandle) return;
  CloseHandle(reinterpret_cast<HANDLE>(std::exchange(handle_, kNoHandle)));
  DeleteFileW(Widen(tmp_).c_str());
}

}  // namespace tarvex
