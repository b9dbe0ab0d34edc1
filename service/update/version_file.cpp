/*
 * Splits version-file text into entries and parses their parts. The whole text is trimmed of
 * blanks and split on '#' into entries. Each entry is split on '=' into a key and a value, and a
 * value field becomes a Version of dot-separated numbers. Separators inside single or double
 * quotes stay part of the piece. Digests are compared after trimming, ignoring ASCII letter case.
 */
#include "update/version_file.h"

#include <algorithm>
#include <charconv>

namespace tarvex {
namespace {

// Every byte up to 0x20 counts as blank, so tabs, CR, LF and other control bytes are trimmed along
// with spaces.
bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 0x20; }

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string TrimBlanks(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

// A quote closes only at the same quote character. An unclosed quote keeps the rest of the text,
// line breaks included, in one piece, with the quotes themselves kept.
std::vector<std::string> SplitVersionText(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::string piece;
  char quote = 0;  // the quote character of the open stretch, 0 outside one
  for (char c : text) {
    if (quote) {
      piece += c;
      if (c == quote) quote = 0;
    } else if (c == separator || c == '\r' || c == '\n') {
      // Runs of separators or line breaks give no empty pieces, so "a==b" splits into "a" and "b".
      if (!piece.empty()) pieces.push_back(std::move(piece));
      piece.clear();
    } else {
      if (c == '"' || c == '\'') quote = c;
      piece += c;
    }
  }
  if (!piece.empty()) pieces.push_back(std::move(piece));
  return pieces;
}

std::vector<std::string> VersionFileEntries(std::string_view text) {
  return SplitVersionText(TrimBlanks(text), '#');
}

std::optional<VersionEntry> ParseVersionEntry(std::string_view entry) {
  std::vector<std::string> fields = SplitVersionText(entry, '=');
  // Pieces past the second are ignored, so "k=v=w" gives key "k" and value "v". The key and value
  // are not trimmed, and "=v" yields one piece and so nullopt.
  if (fields.size() < 2) return std::nullopt;
  return VersionEntry{fields[0], fields[1]};
}


bool SameDigest(std::string_view a, std::string_view b) {
  const std::string x = TrimBlanks(a);
  const std::string y = TrimBlanks(b);
  return x.size() == y.size() &&
         std::equal(x.begin(), x.end(), y.begin(), [](char p, char q) { return AsciiUpper(p) == AsciiUpper(q); });
}

std::optional<Version> ParseVersionField(std::string_view field) {
  const std::string text = TrimBlanks(field);
  const char* p = text.data();
  const char* end = text.data() + text.size();
  Version v{};
  // Each part after the first must follow exactly one '.'. The final check rejects extra parts, a
  // trailing '.' or trailing text.
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) {
      if (p == end || *p != '.') return std::nullopt;
      ++p;
    }
    if (p == end || *p < '0' || *p > '9') return std::nullopt;  // from_chars would take a sign
    auto [next, ec] = std::from_chars(p, end, v[i]);
    // from_chars reports an error when the digits overflow the element type, and that also ends in
    // nullopt.
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  if (p != end) return std::nullopt;
  return v;
}

}  // namespace tarvex
