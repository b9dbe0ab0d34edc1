/*
 * Builds the SigV4 signature for one request. Header names are lowercased, merged and sorted, and
 * query pairs are encoded and sorted. These, with the encoded path and the payload hash, form the
 * canonical request. Its SHA-256 goes into the string to sign, which is signed with a key derived
 * from the secret through the date, region and service. The path, date and digest helpers are also
 * called directly by S3Client.
 */
#include "pipeline/sigv4.h"

#include "platform/digest.h"
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <stdexcept>

namespace tarvex {
namespace {

// SigV4 encodes like RFC 3986: unreserved bytes kept, the rest as %XX.
std::string UriEncode(const std::string& text, bool keepSlash) { return PercentEncode(text, keepSlash ? "/" : ""); }

std::string Lower(std::string text) {
  // Each byte is widened to unsigned char first, since std::tolower is undefined for negative char
  // values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Leading and trailing blanks removed, runs of blanks inside made one space.
std::string TrimValue(const std::string& value) {
  std::string out;
  bool blank = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      // Set only once something has been kept, so leading blanks vanish. Trailing blanks vanish
      // because a space is written only before a following character. Example: "  a \t b  " gives
      // "a b".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace

std::string UriEncodePath(const std::string& path) { return UriEncode(path, true); }

std::string Sha256Hex(const std::string& data) { return HexLower(DigestOf(DigestKind::Sha256, data)); }

std::string Md5Base64(const std::string& data) { return Base64(DigestOf(DigestKind::Md5, data)); }

std::string AmzDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The 16 characters and the terminating NUL fit in 20 bytes.
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

SigV4Signature SignV4(const SigV4Request& request, const std::string& amzDate, const std::string& region,
                      const std::string& service, const SigV4Key& key) {
  // Headers: lower-case names in order, values of a repeated name joined by
  // commas in the order given.
  std::vector<std::pair<std::string, std::string>> headers;
  for (const auto& [name, value] : request.headers) {
    const std::string lower = Lower(name);
    auto same = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lower; });
    if (same == headers.end()) headers.emplace_back(lower, TrimValue(value));
    else same->second += "," + TrimValue(value);
  }
  // Names are unique after merging, so sorting the pairs orders them by name alone.
  std::sort(headers.begin(), headers.end());

  std::vector<std::pair<std::string, std::string>> query;
  for (const auto& [name, value] : request.query) query.emplace_back(UriEncode(name, false), UriEncode(value, false));
  std::sort(query.begin(), query.end());

  std::string canonical = request.method + "\n" + UriEncodePath(request.path) + "\n";
  for (std::size_t i = 0; i < query.size(); ++i) canonical += (i ? "&" : "") + query[i].first + "=" + query[i].second;
  canonical += "\n";
  std::string signedHeaders;
  for (const auto& [name, value] : headers) {
    canonical += name + ":" + value + "\n";
    signedHeaders += (signedHeaders.empty() ? "" : ";") + name;
  }
  // The extra newline leaves the blank line between the header lines and the signed-header list.
  canonical += "\n" + signedHeaders + "\n" + request.payloadHash;

  // The first eight characters of amzDate, YYYYMMDD, date the credential scope and the first HMAC
  // step.
  const std::string date = amzDate.substr(0, 8);
  const std::string scope = date + "/" + region + "/" + service + "/aws4_request";
  SigV4Signature out;
  out.canonicalRequest = canonical;
  out.stringToSign = "AWS4-HMAC-SHA256\n" + amzDate + "\n" + scope + "\n" + Sha256Hex(canonical);
  const std::string signingKey =
      HmacSha256(HmacSha256(HmacSha256(HmacSha256("AWS4" + key.secretKey, date), region), service), "aws4_request");
  const std::string raw = HmacSha256(signingKey, out.stringToSign);
  out.signature = HexLower(raw);
  out.authorization = "AWS4-HMAC-SHA256 Credential=" + key.accessKey + "/" + scope +
                      ", SignedHeaders=" + signedHeaders + ", Signature=" + out.signature;
  return out;
}

}  // namespace tarvex
