// The update site's version file on arbitrary text, before any signature
// check could have sorted it out. Checks:
// - the entries are never empty and their bytes come from the text, in order;
// - an entry's version and digest are non-empty pieces of it;
// - a version field that parses is four numbers that print and parse back
//   the same; blanks around it do not change it.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/version.h"
#include "update/version_file.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool IsSubsequence(std::string_view part, std::string_view whole) {
  std::size_t at = 0;
  for (char c : part) {
    at = whole.find(c, at);
    if (at == std::string_view::npos) return false;
    ++at;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string joined;
  for (const std::string& entry : tarvex::VersionFileEntries(text)) {
    Check(!entry.empty());
    joined += entry;
    if (std::optional<tarvex::VersionEntry> e = tarvex::ParseVersionEntry(entry)) {
      Check(!e->version.empty() && !e->digest.empty());
      Check(IsSubsequence(e->version + e->digest, entry));
      if (std::optional<tarvex::Version> v = tarvex::ParseVersionField(e->version)) {
        Check(tarvex::ParseVersionField(tarvex::VersionString(*v)) == v);
        Check(tarvex::ParseVersionField(" " + e->version + "\t") == v);
      }
    }
  }
  Check(IsSubsequence(joined, text));
  return 0;
}
