// The PBX catalogue web API: vendor and model lists as (display name,
// identifier) pairs. Plain C++ so it can run on any thread; the settings form
// calls it from a background thread and shows the result on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvex::settings {

struct CatalogueEntry {
  std::string name;  // shown in the visible list
  std::string id;    // kept in the hidden twin list and stored on Save
  // The identifier as the reply spelled it when it was a JSON number
  // ("12", "3.0", "1e+16"); empty for a string.
  std::string idNumberText = {};
};

using CatalogueList = std::vector<CatalogueEntry>;

// Longest wait for one catalogue reply.
inline constexpr std::chrono::seconds kCatalogueTimeout{60};

// Longest reply read. A real catalogue answers with kilobytes; a million
// vendors take about 40 MB. A longer reply is refused with a message.
inline constexpr std::int64_t kCatalogueReplyLimit = 64 * 1024 * 1024;

// A request that failed or a reply that is not the expected list. The
// message names the address and what to check.
class CatalogueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses a reply body: one JSON array (an optional UTF-8 byte-order mark
// before it is skipped) of objects that each carry "Name" and "id". Strings
// are taken unchanged, whole numbers in plain decimal. The reply is read as
// a stream, so memory grows with the list, not with a document tree.
// Throws CatalogueError.
CatalogueList ParseCatalogueReply(const std::string& body);

// Which list a reply fills: its identifiers are stored in PBXVendor<n>
// (text) or PBXType<n> (a number).
enum class CatalogueKind { Vendors, Models };

// Takes out of `list` the entries whose identifier cannot be stored and
// returns, for each, a message that names it. A JSON number must be a whole
// number written without fraction or exponent that fits in 32 bits; a model
// identifier must be a decimal integer of 32 bits whatever its JSON type,
// since the service reads PBXType<n> as one.
std::vector<std::string> RefuseUnstorableIds(CatalogueKind kind, CatalogueList& list);

class CatalogueClient {
 public:
  // `baseUrl` is the catalogue's base address; a missing final "/" is
  // added, and "https://" when it names no scheme.
  explicit CatalogueClient(std::string baseUrl);

  // Base address from the CatalogueURL setting (or its default).
  static CatalogueClient FromSettings();

  const std::string& baseUrl() const { return baseUrl_; }

  // GET base + "pbxvendors".
  CatalogueList Vendors() const;
  // GET base + "pbxmodels/" + the percent-encoded vendor identifier.
  CatalogueList Models(const std::string& vendorId) const;

 private:
  CatalogueList Fetch(const std::string& url) const;
  std::string baseUrl_;
};

}  // namespace tarvex::settings
