// File backend of the settings store.
//
// File format, one value per line:
//   NAME=VALUE          a string value
//   NAME:TYPE=VALUE     a value of another type (e.g. "Login:dword=1"), kept
//                       so that reading it fails as a typed registry value does
//   # ...               a comment; blank lines are ignored
// In VALUE a backslash starts an escape: \\ \n \r \t and \xHH; every other
// byte stands for itself, so non-ASCII text stays readable in an editor.
#include "shared/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace tarvex {
namespace {

// Used when TARVEX_SETTINGS is unset or empty.
constexpr const char* kDefaultPath = "/etc/tarvex/settings";

// One parsed line. The type part is kept so that a rewrite leaves typed lines as they were.
struct Entry {
  std::string name;
  std::string type;  // empty for a string value
  std::string value;
};

// Backslash, CR, LF, tab and every other byte below 0x20 or equal to 0x7F become escapes, so each
// value stays on one line. Bytes from 0x80 up pass through unchanged; byte 1, for example, becomes
// "\x01".
std::string Escape(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reverses Escape. A backslash at the very end is kept as it is, and a "\x" not followed by two
// hex digits stays literally "\x", with the characters after it read as plain text.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char e = text[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'x':
        // Here i points at the 'x', and both digits must lie inside the text: "\x0A" gives byte
        // 10, and i moves past the two digits.
        if (i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 && HexDigit(text[i + 2]) >= 0) {
          out += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default: out += e;  // "\\" and any unknown escape keep the byte
    }
  }
  return out;
}

// Drops lines that start with '#' and lines without '='. The key ends at the first '=', so a value
// may itself hold '='; a ':' in the key splits off the type.
std::vector<Entry> Parse(const std::string& content) {
  std::vector<Entry> entries;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    Entry e;
    std::string key = line.substr(0, eq);
    size_t colon = key.find(':');
    e.name = key.substr(0, colon);
    if (colon != std::string::npos) e.type = key.substr(colon + 1);
    e.value = Unescape(std::string_view(line).substr(eq + 1));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Writes the header comment first on every save. Parse drops it again on the next load, so it
// never piles up.
std::string Serialise(const std::vector<Entry>& entries) {
  std::string out =
      "# Tarvex settings store: NAME=VALUE per line. In values \\\\ is a backslash,\n"
      "# \\n \\r \\t are line feed, carriage return and tab, \\xHH any other byte.\n";
  for (const auto& e : entries) {
    out += e.name;
    if (!e.type.empty()) out += ":" + e.type;
    out += "=" + Escape(e.value) + "\n";
  }
  return out;
}

// Reads the file; false when it is missing or unreadable.
bool Load(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  content = ss.str();
  return true;
}

[[noreturn]] void Fail(std::string_view name, const std::string& why) {
  throw SettingsError("Failed to set data for '" + std::string(name) + "': " + why);
}

// Rejects the characters the line format gives a meaning to ('=' ends the key, ':' starts the
// type, '#' starts a comment, CR and LF end a line). It also rejects an empty name and a leading
// space.
void CheckName(std::string_view name) {
  if (name.empty() || name.find_first_of("=:#\r\n") != std::string_view::npos || name[0] == ' ')
    throw SettingsError("Invalid setting name '" + std::string(name) + "'");
}

// Holds the store's lock file locked for the life of the object. The lock
// lives beside the store, not on it, because every write replaces the
// store's inode.
class StoreLock {
 public:
  // Blocks until no other process holds the lock, and retries flock when a signal interrupts it.
  // Closing the descriptor in the destructor releases the lock.
  StoreLock(const std::string& path, std::string_view name) {
    fd_ = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) Fail(name, std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) Fail(name, std::strerror(errno));
    }
  }
  ~StoreLock() { ::close(fd_); }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  int fd_ = -1;
};

// write may take only part of the data, so the loop goes on from where it stopped and retries on
// EINTR.
void WriteAll(int fd, const std::string& data, std::string_view name) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(name, std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Applies `change` to the stored entries and replaces the file atomically.
template <typename Change>
void Update(std::string_view name, Change change) {
  // The lock is taken before the load. Otherwise two writers could both read the old file, and the
  // second rename would drop the first writer's change.
  CheckName(name);
  const std::string path = SettingsFilePath();
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  if (ec) Fail(name, ec.message());

  StoreLock lock(path, name);
  std::string content;
  std::vector<Entry> entries;
  // A missing file counts as an empty store, so the first write creates it.
  if (Load(path, content)) entries = Parse(content);
  change(entries);

  const std::string tmp = path + ".tmp";
  // O_CREAT's mode applies only to a new file, hence the fchmod on a leftover one. The temp file
  // sits beside the store, so the rename stays inside one directory.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) Fail(name, std::strerror(errno));
  try {
    ::fchmod(fd, 0600);
    WriteAll(fd, Serialise(entries), name);
    // The fsync comes before the rename, so the store's name never points at data not yet on disk.
    if (::fsync(fd) != 0) Fail(name, std::strerror(errno));
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  ::close(fd);
  // rename replaces the store in one step: a reader sees either the old file or the new one, never
  // half of either.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    Fail(name, std::strerror(err));
  }
  // Syncing the directory makes the rename itself durable; a failure at this step is not reported.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

}  // namespace

std::string SettingsFilePath() {
  const char* env = std::getenv("TARVEX_SETTINGS");
  return env && *env ? env : kDefaultPath;
}

// A missing file reads as empty. When a name appears on several lines the last one wins, and any
// typed line under the name throws, even when a string line follows it.
std::string ReadSetting(std::string_view name) {
  std::string content;
  if (!Load(SettingsFilePath(), content)) return {};
  std::string result;
  for (const auto& e : Parse(content)) {
    if (e.name != name) continue;
    if (!e.type.empty()) throw SettingsError("Invalid data type for '" + std::string(name) + "'");
    result = e.value;
  }
  return result;
}

bool HasSetting(std::string_view name) {
  std::string content;
  if (!Load(SettingsFilePath(), content)) return false;
  for (const auto& e : Parse(content))
    if (e.name == name) return true;
  return false;
}

void WriteSetting(std::string_view name, std::string_view value) {
  // Cuts the value at its first NUL: "ab\0c" is stored as "ab".
  std::string v(value.substr(0, value.find('\0')));
  // Changes the first line with the name in place and clears any type it had, so the line keeps
  // its position; a new name is appended at the end.
  Update(name, [&](std::vector<Entry>& entries) {
    for (auto& e : entries) {
      if (e.name == name) {
        e.type.clear();
        e.value = v;
        return;
      }
    }
    entries.push_back({std::string(name), {}, v});
  });
}

void DeleteSetting(std::string_view name) {
  Update(name, [&](std::vector<Entry>& entries) {
    std::erase_if(entries, [&](const Entry& e) { return e.name == name; });
  });
}

// Typed lines are left out. For a repeated name, the later line's value replaces the earlier one
// in the map.
std::map<std::string, std::string> ReadAllSettings() {
  std::map<std::string, std::string> all;
  std::string content;
  if (!Load(SettingsFilePath(), content)) return all;
  for (auto& e : Parse(content))
    if (e.type.empty()) all[e.name] = e.value;
  return all;
}

bool RunsUnderWow64() { return false; }

}  // namespace tarvex
