/*
 * Fetches vendor and model lists from a catalogue web service and turns the JSON reply into name
 * and id pairs. The client keeps a base URL ending in '/', adds the endpoint path, and Fetch
 * performs the request with a timeout before passing the body to ParseCatalogueReply. Every
 * failure becomes a CatalogueError naming the URL and advising a check of the setting: an
 * unreachable server, a non-success status or a reply that is not an array of objects with "Name"
 * and "id".
 */
#include "settings/catalogue_client.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "shared/http_client.h"
#include "shared/settings_catalogue.h"

namespace tarvex::settings {
namespace {

using nlohmann::json;

// A string or a number both give text, so an id sent as 12 or "12" reads the same. Null, booleans,
// arrays and objects throw. index is zero-based and shown one-based in messages.
std::string MemberText(const json& element, const char* member, std::size_t index) {
  auto it = element.find(member);
  if (it == element.end())
    throw CatalogueError("entry " + std::to_string(index + 1) + " has no \"" + member + "\" member");
  const json& v = *it;
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  // The bound lies below 2^53, where every whole double is exact, so 12.0 becomes "12". 12.5, 1e20
  // and non-finite values take dump()'s JSON spelling instead.
  if (v.is_number_float()) {
    double d = v.get<double>();
    // A whole number sent as 12.0 is still the identifier 12.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
      return std::to_string(static_cast<long long>(d));
    return v.dump();
  }
  throw CatalogueError("entry " + std::to_string(index + 1) + " has a \"" + member +
                       "\" that is neither text nor a number");
}

}  // namespace

CatalogueList ParseCatalogueReply(const std::string& body) {
  std::string_view text = body;
  // A leading UTF-8 byte order mark is dropped before parsing.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // With exceptions off, a syntax error yields a discarded value instead of a throw, so it can be
  // reported as a CatalogueError.
  json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw CatalogueError("the reply is not JSON");
  if (!doc.is_array()) throw CatalogueError("the reply is not a JSON array");
  CatalogueList list;
  list.reserve(doc.size());
  for (std::size_t i = 0; i < doc.size(); ++i) {
    const json& element = doc[i];
    if (!element.is_object())
      throw CatalogueError("entry " + std::to_string(i + 1) + " is not a JSON object");
    list.push_back({MemberText(element, "Name", i), MemberText(element, "id", i)});
  }
  return list;
}

CatalogueClient::CatalogueClient(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {
  // An empty URL becomes "/". A URL already ending in '/' is left alone, so paths are joined with
  // a single slash.
  if (baseUrl_.empty() || baseUrl_.back() != '/') baseUrl_ += '/';
}

CatalogueClient CatalogueClient::FromSettings() {
  return CatalogueClient(ReadSettingOrDefault("CatalogueURL"));
}

CatalogueList CatalogueClient::Vendors() const { return Fetch(baseUrl_ + "pbxvendors"); }

CatalogueList CatalogueClient::Models(const std::string& vendorId) const {
  // The vendor id is percent-encoded so characters like '/' or spaces cannot change the path.
  return Fetch(baseUrl_ + "pbxmodels/" + PercentEncode(vendorId));
}

CatalogueList CatalogueClient::Fetch(const std::string& url) const {
  const std::string advice = " Check the CatalogueURL setting and the network connection.";
  HttpRequest request;
  request.url = url;
  // The window never waits for a request, but a catalogue that accepts the
  // connection and never answers would leave the load unfinished forever.
  request.timeout = kCatalogueTimeout;
  request.headers = {{"User-Agent", "Mozilla/3.0 (compatible; Indy Library)"},
                     {"Accept", "text/html, */*"}};
  HttpResponse response;
  try {
    HttpClient client;
    response = client.Perform(request);
  } catch (const HttpError& e) {
    throw CatalogueError("The PBX catalogue at " + url + " could not be reached: " + e.what() + "." +
                         advice);
  }
  // This is reached only once the transport succeeded. A reply with a failing status is not
  // parsed.
  if (!response.Ok())
    throw CatalogueError("The PBX catalogue at " + url + " answered with HTTP status " +
                         std::to_string(response.status) + "." + advice);
  try {
    return ParseCatalogueReply(response.body);
  } catch (const CatalogueError& e) {
    throw CatalogueError("The PBX catalogue at " + url +
                         " sent a reply that is not a list of entries with \"Name\" and \"id\": " +
                         e.what() + "." + advice);
  }
}

}  // namespace tarvex::settings
