// The text form of the settings store file, apart from any file access:
// how values are found in the file's content and how changes are applied to
// it. The file backend (settings_store_posix.cpp) reads and replaces the
// file around these functions.
//
// Format, one entry per line (LF or CR LF line ends):
//   NAME=VALUE          a string value
//   NAME:TYPE=VALUE     a value of another type (e.g. "Login:dword=1"), kept
//                       so that reading it fails as a typed registry value does
//   # ...               a comment (the first non-blank character is '#')
// Blank lines, comments and lines without '=' are kept as they are. Blanks
// around NAME are ignored; VALUE is taken exactly. In VALUE a backslash
// starts an escape: \\ \n \r \t and \xHH; any other backslash stands for
// itself, so does every other byte (non-ASCII text stays readable).
// A name written twice by hand reads as its last line; a write replaces
// every line of that name, so afterwards there is one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex::settings_file {

struct StoredValue {
  std::string value;
  bool typed = false;  // stored with a non-string type

  bool operator==(const StoredValue&) const = default;
};

// A change to apply: a value to store, or nullopt to remove the name.
using Change = std::pair<std::string, std::optional<std::string>>;

// Whether a name can be stored: not empty, no '=', ':' or control
// characters, no blanks at either end, not starting with '#'.
bool ValidName(std::string_view name);

// The entry of that name (its last line), if any.
std::optional<StoredValue> Find(std::string_view content, std::string_view name);

// Every entry by name.
std::map<std::string, StoredValue> ParseAll(std::string_view content);

// The content with the changes applied in order. Other lines keep their
// bytes; a value goes where the name's first line was, new names go at the
// end. New lines use the content's line end (CR LF when its first line ends
// so). Throws SettingsError for an invalid name.
std::string Apply(std::string_view content, const std::vector<Change>& changes);

// A value in its escaped form, as it appears after '='.
std::string Escape(std::string_view value);
std::string Unescape(std::string_view text);

}  // namespace tarvex::settings_file
