// The parts of the HTTP client that every backend shares.
#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/http_client.h"

namespace tarvex {
namespace {

// Compares byte by byte with case folded by std::tolower. Strings of different lengths are never
// equal.
bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// Returns the first header whose name matches regardless of case, or an empty string. A missing
// header cannot be told apart from one sent empty.
std::string HttpResponse::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (EqualNoCase(k, name)) return v;
  return {};
}

std::string WithDefaultScheme(std::string address) {
  // Any "://" anywhere counts as a scheme, so only bare host addresses gain https.
  if (address.find("://") == std::string::npos) address = "https://" + address;
  return address;
}

// Unreserved characters and those in keep pass through unchanged; every other byte becomes %XX in
// upper-case hex. A space gives %20, and a two-byte UTF-8 character gives two escapes.
std::string PercentEncode(const std::string& text, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void RequireReplyLimit(const HttpRequest& request) {
  // Zero or a negative limit throws before any network work; every Perform calls this first.
  if (request.maxBodyBytes <= 0)
    throw std::invalid_argument("No reply size limit set for " + request.method + " " + request.url);
}

}  // namespace tarvex
