// File helpers on the Win32 file API: sizes and listings from the directory
// (FindFirstFile), whole-file reads and writes that hold the file for
// themselves while they run, as other programs must see them.
#include <windows.h>

#include <filesystem>

#include "platform/digest.h"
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

void WriteAll(HANDLE h, const std::string& data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, data.data() + done, chunk, &written, nullptr)) Fail("Cannot write", path, GetLastError());
    done += written;
  }
}

// Reads to the end, handing each piece to `take`.
template <typename Take>
void ReadAll(HANDLE h, const std::string& path, Take take) {
  char chunk[65536];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) Fail("Cannot read", path, GetLastError());
    if (n == 0) break;
    take(std::string_view(chunk, n));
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

std::string ReadWholeFile(const std::string& path) {
  Handle h(Open(path, GENERIC_READ, 0, OPEN_EXISTING));
  if (!h.Valid()) Fail("Cannot open", path, GetLastError());
  std::string data;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(h.get(), &size)) data.reserve(static_cast<size_t>(size.QuadPart));
  ReadAll(h.get(), path, [&](std::string_view piece) { data.append(piece); });
  return data;
}

void WriteWholeFile(const std::string& path, const std::string& data) {
  Handle h(Open(path, GENERIC_READ | GENERIC_WRITE, 0, CREATE_ALWAYS));
  if (!h.Valid()) Fail("Cannot create", path, GetLastError());
  WriteAll(h.get(), data, path);
  if (!h.Close()) Fail("Cannot write", path, GetLastError());
}

void WriteFileDurably(const std::string& path, const std::string& data, const std::string& stagingDir) {
  namespace fs = std::filesystem;
  const fs::path target(Widen(path));
  const fs::path dir = stagingDir.empty() ? target.parent_path() : fs::path(Widen(stagingDir));
  const std::string tmp = win32::Narrow((dir / (L"." + target.filename().wstring() + L".part")).wstring());
  {
    // Created afresh: a stale temporary file of a crash goes first.
    DeleteFileW(Widen(tmp).c_str());
    Handle h(Open(tmp, GENERIC_WRITE, 0, CREATE_NEW));
    if (!h.Valid()) Fail("Cannot create", tmp, GetLastError());
    try {
      WriteAll(h.get(), data, tmp);
      if (!FlushFileBuffers(h.get())) Fail("Cannot flush", tmp, GetLastError());
      if (!h.Close()) Fail("Cannot write", tmp, GetLastError());
    } catch (...) {
      h.Close();
      DeleteFileW(Widen(tmp).c_str());
      throw;
    }
  }
  if (!MoveFileExW(Widen(tmp).c_str(), Widen(path).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD err = GetLastError();
    DeleteFileW(Widen(tmp).c_str());
    Fail("Cannot rename to", path, err);
  }
}

std::string FileMd5Hex(const std::string& path) {
  // Others may read the file meanwhile, not write it.
  Handle h(Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  if (!h.Valid()) Fail("Cannot open", path, GetLastError());
  Digest md5(DigestKind::Md5);
  ReadAll(h.get(), path, [&](std::string_view piece) { md5.Add(piece); });
  return HexUpper(md5.Finish());
}

}  // namespace tarvex
