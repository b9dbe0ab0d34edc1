// tarvexctl on Windows: the command line in UTF-16, and a console that shows
// every character. Output to a console is written as UTF-16 text;
// redirected to a file or pipe it stays UTF-8.
#include <windows.h>

#include <cstring>
#include <iostream>
#include <streambuf>

#include "console.h"
#include "platform/win32_text.h"

namespace {

class ConsoleBuffer : public std::streambuf {
 public:
  explicit ConsoleBuffer(HANDLE console) : console_(console) {}
  ~ConsoleBuffer() override { sync(); }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return sync() == 0 ? 0 : c;
    pending_ += static_cast<char>(c);
    if (c == '\n') sync();
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<size_t>(n));
    if (std::memchr(s, '\n', static_cast<size_t>(n))) sync();
    return n;
  }
  // Whole lines, so that a character is not split between two writes.
  int sync() override {
    if (pending_.empty()) return 0;
    const std::wstring text = tarvex::win32::Widen(pending_);
    pending_.clear();
    DWORD written = 0;
    return WriteConsoleW(console_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ? 0 : -1;
  }

 private:
  HANDLE console_;
  std::string pending_;
};

bool IsConsole(HANDLE h) {
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(tarvex::win32::Narrow(argv[i]));
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  ConsoleBuffer outBuffer(out), errBuffer(err);
  std::streambuf* oldOut = IsConsole(out) ? std::cout.rdbuf(&outBuffer) : nullptr;
  std::streambuf* oldErr = IsConsole(err) ? std::cerr.rdbuf(&errBuffer) : nullptr;
  const int code = tarvex::ctl::Main(args);
  std::cout.flush();
  std::cerr.flush();
  if (oldOut) std::cout.rdbuf(oldOut);
  if (oldErr) std::cerr.rdbuf(oldErr);
  return code;
}
