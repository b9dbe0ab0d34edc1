// The settings store's reader and writer on arbitrary file content.
// Input: CONTENT \0 NAME \0 VALUE (CONTENT may hold NUL bytes itself; with
// fewer than two NULs the whole input is CONTENT and only reading runs).
// Reading never fails; a value stored under a storable name reads back as
// the bytes written, every other entry keeps its value, removing a name
// removes it, and writing the same value again changes nothing.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "config/settings_file_format.h"
#include "config/settings_store.h"

namespace {

using tarvex::settings_file::StoredValue;
namespace file = tarvex::settings_file;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::map<std::string, StoredValue> Without(std::map<std::string, StoredValue> all, const std::string& name) {
  all.erase(name);
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t last = input.rfind('\0');
  const size_t middle = last == std::string_view::npos || last == 0 ? std::string_view::npos : input.rfind('\0', last - 1);
  const std::string_view content = middle == std::string_view::npos ? input : input.substr(0, middle);

  const std::map<std::string, StoredValue> before = file::ParseAll(content);
  for (const auto& [name, stored] : before) {
    std::optional<StoredValue> found = file::Find(content, name);
    Check(found && *found == stored);
  }
  if (middle == std::string_view::npos) return 0;

  const std::string name(input.substr(middle + 1, last - middle - 1));
  const std::string value(input.substr(last + 1));
  if (!file::ValidName(name)) {
    try {
      file::Apply(content, {{name, value}});
      Check(false);
    } catch (const tarvex::SettingsError&) {
    }
    return 0;
  }

  const std::string written = file::Apply(content, {{name, value}});
  Check(file::Find(written, name) == StoredValue{value, false});
  const std::map<std::string, StoredValue> after = file::ParseAll(written);
  Check(Without(after, name) == Without(before, name));
  Check(file::Apply(written, {{name, value}}) == written);

  const std::string removed = file::Apply(content, {{name, std::nullopt}});
  Check(!file::Find(removed, name).has_value());
  Check(file::ParseAll(removed) == Without(before, name));
  return 0;
}
