/*
 * Turns one PutObject call into a signed S3 PUT. The endpoint is split into scheme, host and path
 * prefix, the object path is built from prefix, bucket and key, and the headers are signed with
 * SignV4 before the request goes out on the kept HttpClient. A failed connection comes out as
 * S3Unreachable, and every other failure or refusal as S3Error. A refusal is also passed to the
 * OnError handler first. IdleGuard keeps Idle false for the length of each call.
 */
#include "pipeline/s3_client.h"

#include "pipeline/sigv4.h"

namespace tarvex {
namespace {

struct Endpoint {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port], what the Host header carries
  std::string prefix;     // path before the bucket, no trailing '/'
};

Endpoint ParseEndpoint(const std::string& text) {
  Endpoint e;
  std::string rest;
  if (text.starts_with("https://")) {
    e.scheme = "https";
    rest = text.substr(8);
  } else if (text.starts_with("http://")) {
    e.scheme = "http";
    rest = text.substr(7);
  } else {
    throw S3Error("Storage endpoint '" + text + "' is not an http:// or https:// address; correct its S3Endpoint setting");
  }
  const auto slash = rest.find('/');
  e.authority = rest.substr(0, slash);
  if (slash != std::string::npos) e.prefix = rest.substr(slash);
  while (!e.prefix.empty() && e.prefix.back() == '/') e.prefix.pop_back();
  if (e.authority.empty() || e.authority.find_first_of("@ ?#") != std::string::npos)
    throw S3Error("Storage endpoint '" + text + "' has no valid host; correct its S3Endpoint setting");
  return e;
}

// The text between <tag> and </tag>, empty when absent.
std::string XmlField(const std::string& xml, const std::string& tag) {
  const auto open = xml.find("<" + tag + ">");
  if (open == std::string::npos) return {};
  // Skips the tag name and its two angle brackets, and only the first occurrence counts:
  // "<Code>NoSuchBucket</Code>" gives "NoSuchBucket".
  const auto start = open + tag.size() + 2;
  const auto close = xml.find("</" + tag + ">", start);
  return close == std::string::npos ? std::string{} : xml.substr(start, close - start);
}

bool HasControlCharacter(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

class IdleGuard {
 public:
  // The destructor restores the flag, so a throw anywhere in PutObject still leaves the client
  // idle. The uploader checks Idle on every sender before it starts a tick.
  explicit IdleGuard(bool& idle) : idle_(idle) { idle_ = false; }
  ~IdleGuard() { idle_ = true; }
  IdleGuard(const IdleGuard&) = delete;
  IdleGuard& operator=(const IdleGuard&) = delete;

 private:
  bool& idle_;
};

}  // namespace

S3Client::S3Client(S3Credentials credentials, S3Timeouts timeouts, Clock clock)
    : credentials_(std::move(credentials)), timeouts_(timeouts), clock_(std::move(clock)) {}

void S3Client::PutObject(const S3Target& target, const std::string& key, const std::string& body,
                         const HttpHeaders& metadata) {
  PutObject(target, key, body, metadata, timeouts_);
}

void S3Client::PutObject(const S3Target& target, const std::string& key, const std::string& body,
                         const HttpHeaders& metadata, S3Timeouts timeouts) {
  IdleGuard busy(idle_);
  if (credentials_.accessKey.empty() || credentials_.secretKey.empty())
    throw S3Error("No storage credentials: set S3AccessKey and S3SecretKey in the settings (tarvexctl set ...)");
  // Refused before any connection and as a plain S3Error, so the uploader tries the next region
  // instead of marking this one down.
  for (const auto& [name, value] : metadata)
    if (HasControlCharacter(name) || HasControlCharacter(value))
      throw S3Error("Header " + name + " holds control characters; it is not sent");

  const Endpoint endpoint = ParseEndpoint(target.endpoint);
  const std::string path = endpoint.prefix + "/" + target.bucket + "/" + key;
  const std::string amzDate = AmzDate(clock_());
  const std::string payloadHash = Sha256Hex(body);

  SigV4Request sign;
  sign.method = "PUT";
  sign.path = path;
  sign.headers = {{"Host", endpoint.authority},
                  {"Content-Type", "application/octet-stream"},
                  {"Content-MD5", Md5Base64(body)},
                  {"x-amz-content-sha256", payloadHash},
                  {"x-amz-date", amzDate}};
  sign.headers.insert(sign.headers.end(), metadata.begin(), metadata.end());
  sign.payloadHash = payloadHash;
  const SigV4Signature signature =
      SignV4(sign, amzDate, target.signingRegion, "s3", {credentials_.accessKey, credentials_.secretKey});

  HttpRequest request;
  request.method = "PUT";
  request.url = endpoint.scheme + "://" + endpoint.authority + UriEncodePath(path);
  // The URL path goes through the same UriEncodePath as the signature, so what is sent matches
  // what was signed. Authorization is added after signing because it is not itself signed.
  request.headers = sign.headers;
  request.headers.emplace_back("Authorization", signature.authorization);
  request.body = body;
  request.connectTimeout = timeouts.connect;
  request.timeout = timeouts.request;
  request.maxBodyBytes = kS3ReplyLimit;
  request.pathAsIs = true;

  HttpResponse response;
  try {
    response = http_.Perform(request);
  } catch (const HttpConnectError& e) {
    // Only this case becomes S3Unreachable, which lets the uploader skip the region for the rest
    // of its tick.
    throw S3Unreachable(e.what());
  } catch (const HttpError& e) {
    throw S3Error(e.what());
  }
  if (response.Ok()) return;

  const std::string code = XmlField(response.body, "Code");
  const std::string message = XmlField(response.body, "Message");
  // A body with neither field gives "no error text". The handler hears the description before the
  // throw, so it lands in the file's block ahead of the failure line.
  std::string description = code.empty() ? "no error text" : code;
  if (!message.empty()) description += ": " + message;
  if (onError_) onError_(static_cast<int>(response.status), description);
  throw S3Error("HTTP " + std::to_string(response.status) + " from " + request.url + " (" + description + ")");
}

}  // namespace tarvex
