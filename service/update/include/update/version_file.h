// The update site's version file "/ver.txt": one entry per program (service,
// settings application, agent), each "version=digest". Entries are divided
// at "#" and at line breaks, fields at "=" and at line breaks; a stretch that
// opens with a quotation mark or an apostrophe runs to the next one of the
// same kind and is not divided (its quote characters stay in the text).
// Empty pieces are dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/version.h"

namespace tarvex {

// Removes blanks and control characters (every byte up to 0x20) from both ends.
std::string TrimBlanks(std::string_view text);

// Divides `text` at `separator` and at CR and LF by the rules above.
std::vector<std::string> SplitVersionText(std::string_view text, char separator);

// The entries of a version file: trimmed, then divided at "#".
std::vector<std::string> VersionFileEntries(std::string_view text);

struct VersionEntry {
  std::string version;  // field 0, as written
  std::string digest;   // field 1, as written
};

// Fields 0 and 1 of an entry; nullopt when it has fewer than two.
std::optional<VersionEntry> ParseVersionEntry(std::string_view entry);

// Digests match after trimming, without regard to letter case.
bool SameDigest(std::string_view a, std::string_view b);

// A version field as four numbers, for telling newer from older: blanks
// around it are ignored; anything but four decimal numbers of 0..65535
// joined by dots gives nullopt.
std::optional<Version> ParseVersionField(std::string_view field);

}  // namespace tarvex
