/*
 * Reads and rewrites the settings file's text: one NAME=VALUE per line, '#' comments and blank
 * lines, with a ':' after the name marking a value stored with another type. Find and ParseAll
 * read through ParseLine and Unescape. Apply splits the content into lines that keep their own
 * terminators, then replaces, appends or drops lines per change and joins them again, so untouched
 * lines keep their exact bytes.
 */
#include "config/settings_file_format.h"

#include "config/settings_store.h"

namespace tarvex::settings_file {
namespace {

// Written only when the content is empty, so a new store starts by explaining its escapes.
constexpr std::string_view kHeader =
    "# Tarvex settings store: NAME=VALUE per line. In values \\\\ is a backslash,\n"
    "# \\n \\r \\t are line feed, carriage return and tab, \\xHH any other byte.\n";

struct Entry {
  std::string_view name;
  bool typed = false;
  std::string_view escaped;  // the value as written after '='
};

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The entry on one line (its '\n', if any, included), if the line holds one.
std::optional<Entry> ParseLine(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // CR LF files: the CR belongs to the line end. A value never ends in a
  // raw CR, since the writer escapes it.
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  // The name ends at the first '='; later '=' signs belong to the value, which keeps its blanks.
  // Example: " Port : x = 5" gives name "Port", typed, escaped " 5".
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(0, eq);
  size_t colon = key.find(':');
  Entry e;
  e.name = Trim(key.substr(0, colon));
  e.typed = colon != std::string_view::npos;
  e.escaped = line.substr(eq + 1);
  if (e.name.empty()) return std::nullopt;
  return e;
}

// Calls `f(line)` for each line of the content, '\n' excluded.
template <typename F>
void ForEachLine(std::string_view content, F f) {
  // Content ending in '\n' yields no empty last line, and empty content yields no line at all.
  while (!content.empty()) {
    size_t end = content.find('\n');
    f(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Refuses what ParseLine would read back differently: '=' would end the name early, ':' would mark
// it typed, a leading '#' would make a comment, edge spaces would be trimmed away, and control
// bytes such as LF would split the line.
bool ValidName(std::string_view name) {
  if (name.empty() || name.front() == ' ' || name.back() == ' ' || name.front() == '#') return false;
  for (unsigned char c : name)
    if (c == '=' || c == ':' || c < 0x20 || c == 0x7F) return false;
  return true;
}

// The backslash is doubled so Unescape can tell escapes from text. Other control bytes and DEL
// become \xHH in upper-case hex, and bytes from 0x80 up pass unchanged.
std::string Escape(std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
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

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash as the last character is kept as is.
    if (c != '\\' || i + 1 == text.size()) {
      out += c;
      continue;
    }
    char e = text[i + 1];
    if (e == '\\') out += '\\';
    else if (e == 'n') out += '\n';
    else if (e == 'r') out += '\r';
    else if (e == 't') out += '\t';
    else if (e == 'x' && i + 3 < text.size() && HexDigit(text[i + 2]) >= 0 && HexDigit(text[i + 3]) >= 0) {
      // Needs two hex digits of either case; "\x4" at the end or "\xZZ" is no escape and keeps its
      // backslash.
      out += static_cast<char>(HexDigit(text[i + 2]) * 16 + HexDigit(text[i + 3]));
      i += 2;
    } else {
      // Not an escape (a hand-written "C:\Tarvex"): the backslash stays.
      out += c;
      continue;
    }
    ++i;
  }
  return out;
}

std::optional<StoredValue> Find(std::string_view content, std::string_view name) {
  std::optional<Entry> found;
  ForEachLine(content, [&](std::string_view line) {
    std::optional<Entry> e = ParseLine(line);
    // A later line of the same name overrides an earlier one here. Apply keeps the first and drops
    // the rest, so after a write only one line remains.
    if (e && e->name == name) found = e;
  });
  if (!found) return std::nullopt;
  return StoredValue{Unescape(found->escaped), found->typed};
}

std::map<std::string, StoredValue> ParseAll(std::string_view content) {
  std::map<std::string, StoredValue> all;
  ForEachLine(content, [&](std::string_view line) {
    if (std::optional<Entry> e = ParseLine(line))
      all[std::string(e->name)] = StoredValue{Unescape(e->escaped), e->typed};
  });
  return all;
}

std::string Apply(std::string_view content, const std::vector<Change>& changes) {
  // All names are checked before any change is made, so one bad name leaves the content untouched.
  for (const auto& change : changes)
    if (!ValidName(change.first)) throw SettingsError("Invalid setting name '" + change.first + "'");

  // Lines with their own terminators, so that untouched ones keep their bytes.
  std::vector<std::string> lines;
  if (content.empty()) content = kHeader;
  for (size_t start = 0; start < content.size();) {
    size_t end = content.find('\n', start);
    end = end == std::string_view::npos ? content.size() : end + 1;
    lines.emplace_back(content.substr(start, end - start));
    start = end;
  }
  // New lines copy the first line's end: CR LF when it ends in \r\n, else LF.
  const size_t firstEnd = content.find('\n');
  const std::string eol = firstEnd != std::string_view::npos && firstEnd > 0 && content[firstEnd - 1] == '\r'
                              ? "\r\n"
                              : "\n";

  // Each change runs on the result of the ones before, so a later change of the same name wins. A
  // nullopt value removes every line of that name.
  for (const auto& [name, value] : changes) {
    bool placed = false;
    std::vector<std::string> kept;
    kept.reserve(lines.size() + 1);
    for (std::string& line : lines) {
      std::optional<Entry> e = ParseLine(line);
      if (!e || e->name != name) {
        kept.push_back(std::move(line));
      } else if (value && !placed) {
        // The line keeps its own line end (CRs and LF after the value).
        size_t end = line.size();
        if (end > 0 && line[end - 1] == '\n') --end;
        while (end > 0 && line[end - 1] == '\r') --end;
        // Written without ':', so a typed line becomes a plain string value.
        kept.push_back(name + "=" + Escape(*value) + line.substr(end));
        placed = true;
      }
      // Further lines of the same name go: one line per name.
    }
    if (value && !placed) {
      // A final line without a terminator gets one first. Example: "A=1\r\nB=2" plus C=3 gives
      // "A=1\r\nB=2\r\nC=3\r\n".
      if (!kept.empty() && kept.back().back() != '\n') kept.back() += eol;
      kept.push_back(name + "=" + Escape(*value) + eol);
    }
    lines = std::move(kept);
  }

  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

}  // namespace tarvex::settings_file
