// The PBX catalogue's replies, which come from outside, on arbitrary bytes.
// Parsing either gives a list or throws CatalogueError, nothing else; every
// entry that survives the refusal of ids that cannot be stored is one the
// service can read back: a model id is a 32-bit decimal integer, and a
// numeric id keeps no fraction or exponent.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/settings_catalogue.h"
#include "settings_core/catalogue_client.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvex::settings;
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (CatalogueKind kind : {CatalogueKind::Vendors, CatalogueKind::Models}) {
    CatalogueList list;
    try {
      list = ParseCatalogueReply(body);
    } catch (const CatalogueError&) {
      return 0;
    }
    const std::size_t before = list.size();
    const auto refused = RefuseUnstorableIds(kind, list);
    Check(refused.size() + list.size() == before);
    for (const CatalogueEntry& entry : list) {
      // What Save stores is what the service's strict parse reads (it
      // throws on anything else, and so stops the fuzzer).
      if (kind == CatalogueKind::Models || !entry.idNumberText.empty()) tarvex::StrToInt(entry.id);
      if (!entry.idNumberText.empty()) Check(entry.idNumberText.find_first_of(".eE") == std::string::npos);
    }
  }
  return 0;
}
