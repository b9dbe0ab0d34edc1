/*
 * Fetches vendor and model lists like the other client, but reads the reply with a streaming
 * handler, limits its size and can refuse entries whose ids cannot be stored. ListReader follows
 * nesting depth through the parser events. It collects "Name" and "id" for each top-level object
 * and keeps the first shape fault while still counting elements, so messages number entries
 * correctly. Syntax errors are reported ahead of shape faults. RefuseUnstorableIds removes entries
 * afterwards and returns one message per removal.
 */
#include "settings_core/catalogue_client.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/http_client.h"
#include "config/settings_catalogue.h"

namespace tarvex::settings {
namespace {

using nlohmann::json;

// Builds the list from the parser's events, one element at a time. The
// first fault in the list's shape is kept; parsing goes on so that a reply
// that is not JSON at all is still reported as such.
class ListReader : public nlohmann::json_sax<json> {
 public:
  // Entries in reply order. Nothing more is added once a fault is recorded.
  CatalogueList list;
  std::string fault;
  // Set by parse_error, which also stops the parse by returning false.
  bool syntaxError = false;

  bool null() override { return Value(Kind::Other, {}); }
  bool boolean(bool) override { return Value(Kind::Other, {}); }
  bool number_integer(number_integer_t v) override { return Value(Kind::Text, std::to_string(v), std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override {
    return Value(Kind::Text, std::to_string(v), std::to_string(v));
  }
  // spelling is the number as sent. For 12.0 the value becomes "12" and numberText stays "12.0",
  // so later checks and messages use what the service sent.
  bool number_float(number_float_t d, const string_t& spelling) override {
    // A whole number sent as 12.0 is still the identifier 12.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
      return Value(Kind::Text, std::to_string(static_cast<long long>(d)), spelling);
    return Value(Kind::Text, json(d).dump(), spelling);
  }
  bool string(string_t& v) override { return Value(Kind::Text, std::move(v)); }
  bool binary(binary_t&) override { return Value(Kind::Other, {}); }
  // Only keys directly inside an element object (depth 2) are tracked. Any other key clears
  // member_ so its value is ignored, and a repeated "Name" or "id" overwrites the earlier one.
  bool key(string_t& k) override {
    if (depth_ == 2) member_ = k == "Name" ? &name_ : k == "id" ? &id_ : nullptr;
    return true;
  }
  // At depth 1 a new element begins and its members are cleared. Elsewhere an object is a value: a
  // fault at depth 0, a non-text member at depth 2, and ignored deeper.
  bool start_object(std::size_t) override {
    if (depth_ == 1) {
      name_ = {};
      id_ = {};
      member_ = nullptr;
    } else {
      Value(Kind::Other, {});
    }
    ++depth_;
    return true;
  }
  // Dropping back to depth 1 means an element object just closed.
  bool end_object() override {
    if (--depth_ == 1) EndElement();
    return true;
  }
  // Only the outermost array starts the list. A nested array counts as a value, like a nested
  // object.
  bool start_array(std::size_t) override {
    if (depth_ != 0) Value(Kind::Other, {});
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    syntaxError = true;
    return false;
  }

 private:
  enum class Kind { Text, Other };
  struct Member {
    bool present = false;
    bool text = false;
    std::string value;
    std::string numberText;  // a number as sent
  };

  // A value (or the start of a nested one) at the current depth.
  bool Value(Kind kind, std::string text, std::string numberText = {}) {
    // Depth 0 means the reply itself is not an array. Depth 1 means an element is not an object,
    // counted in skipped_. For [{...}, 5] the message reads "entry 2 is not a JSON object". Values
    // at depth 3 or deeper change nothing.
    if (depth_ == 0) Fault("the reply is not a JSON array");
    else if (depth_ == 1) Fault("entry " + std::to_string(list.size() + skipped_ + 1) + " is not a JSON object");
    else if (depth_ == 2 && member_) *member_ = {true, kind == Kind::Text, std::move(text), std::move(numberText)};
    if (depth_ == 1) ++skipped_;
    return true;
  }

  void EndElement() {
    const std::string entry = "entry " + std::to_string(list.size() + skipped_ + 1);
    // Name is checked before id, and only the first problem of an element is recorded.
    for (const auto& [member, label] : {std::pair{&name_, "Name"}, std::pair{&id_, "id"}}) {
      if (!member->present) return Skip(entry + " has no \"" + label + "\" member");
      if (!member->text) return Skip(entry + " has a \"" + label + "\" that is neither text nor a number");
    }
    // After any fault the list stops growing, but skipped_ still advances, so list.size() +
    // skipped_ + 1 keeps numbering later entries.
    if (fault.empty()) list.push_back({std::move(name_.value), std::move(id_.value), std::move(id_.numberText)});
    else ++skipped_;
  }
  void Skip(const std::string& why) {
    Fault(why);
    ++skipped_;
  }
  void Fault(const std::string& why) {
    if (fault.empty()) fault = why;
  }

  int depth_ = 0;
  std::size_t skipped_ = 0;  // elements counted but not kept
  Member name_, id_;
  Member* member_ = nullptr;
};

}  // namespace

CatalogueList ParseCatalogueReply(const std::string& body) {
  std::string_view text = body;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  ListReader reader;
  // The return value is not used. Success or failure is read from the reader's state.
  json::sax_parse(text.begin(), text.end(), &reader);
  // A syntax error wins over any shape fault found before it.
  if (reader.syntaxError) throw CatalogueError("the reply is not JSON");
  if (!reader.fault.empty()) throw CatalogueError(reader.fault);
  return std::move(reader.list);
}

// Model ids are always checked. Vendor ids are checked only when sent as numbers, using numberText
// so a float spelling like 12.0 is judged as sent rather than as its rounded "12". erase_if keeps
// the remaining order, and messages follow list order.
std::vector<std::string> RefuseUnstorableIds(CatalogueKind kind, CatalogueList& list) {
  std::vector<std::string> refused;
  const bool model = kind == CatalogueKind::Models;
  std::erase_if(list, [&](const CatalogueEntry& e) {
    // The service reads a stored model id back as a 32-bit number; a
    // vendor id sent as a number must be one too, not a float's rounding.
    bool storable = true;
    if (model || !e.idNumberText.empty()) {
      try {
        StrToInt(e.idNumberText.empty() ? e.id : e.idNumberText);
      } catch (const std::exception&) {
        storable = false;
      }
    }
    if (!storable)
      refused.push_back(std::string("The PBX catalogue lists the ") + (model ? "model" : "vendor") + " \"" + e.name +
                        "\" with the identifier " + (e.idNumberText.empty() ? e.id : e.idNumberText) +
                        ", which is not a whole number from -2147483648 to 2147483647, so it cannot be stored. "
                        "It is not offered; ask the catalogue's maintainers to correct it.");
    return !storable;
  });
  return refused;
}

CatalogueClient::CatalogueClient(std::string baseUrl) : baseUrl_(WithDefaultScheme(std::move(baseUrl))) {
  if (baseUrl_.empty() || baseUrl_.back() != '/') baseUrl_ += '/';
}

CatalogueClient CatalogueClient::FromSettings() {
  return CatalogueClient(ReadSettingOrDefault("CatalogueURL"));
}

CatalogueList CatalogueClient::Vendors() const { return Fetch(baseUrl_ + "pbxvendors"); }

CatalogueList CatalogueClient::Models(const std::string& vendorId) const {
  return Fetch(baseUrl_ + "pbxmodels/" + PercentEncode(vendorId));
}

CatalogueList CatalogueClient::Fetch(const std::string& url) const {
  const std::string advice = " Check the CatalogueURL setting and the network connection.";
  HttpRequest request;
  request.url = url;
  // The window never waits for a request, but a catalogue that accepts the
  // connection and never answers would leave the load unfinished forever.
  request.timeout = kCatalogueTimeout;
  // Bounds the body the HTTP client will read. A longer reply arrives here as HttpBodyTooLarge.
  request.maxBodyBytes = kCatalogueReplyLimit;
  request.headers = {{"User-Agent", "Mozilla/3.0 (compatible; Indy Library)"},
                     {"Accept", "text/html, */*"}};
  HttpResponse response;
  try {
    HttpClient client;
    response = client.Perform(request);
  } catch (const HttpBodyTooLarge&) {
    // Integer division rounds the limit down to whole megabytes for the message.
    throw CatalogueError("The PBX catalogue at " + url + " sent a reply longer than " +
                         std::to_string(kCatalogueReplyLimit / (1024 * 1024)) +
                         " MB, more than any vendor or model list needs; it was not read." + advice);
  } catch (const HttpError& e) {
    throw CatalogueError("The PBX catalogue at " + url + " could not be reached: " + e.what() + "." +
                         advice);
  }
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
