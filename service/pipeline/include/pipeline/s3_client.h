// The storage client of the upload: S3 PutObject over HTTP(S), path-style
// addressing, signed with Signature Version 4. One client keeps its
// connection open between uploads to the same endpoint.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "platform/http_client.h"

namespace tarvex {

// A refused or failed upload; the message says what the storage answered.
class S3Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The endpoint could not be reached at all: no request went out.
class S3Unreachable : public S3Error {
 public:
  using S3Error::S3Error;
};

struct S3Target {
  std::string endpoint;       // "https://host[:port][/prefix]"; http:// is used as given
  std::string bucket;
  std::string signingRegion;  // "us-east-1"
};

struct S3Credentials {
  std::string accessKey;
  std::string secretKey;
};

// Connection and whole-request limits, so that a dead or stalled endpoint
// cannot hold the upload for long.
struct S3Timeouts {
  std::chrono::seconds connect{10};
  std::chrono::seconds request{60};
};

// The storage's replies to a PUT are short XML documents; anything longer
// is not a storage answering.
inline constexpr std::int64_t kS3ReplyLimit = 64 * 1024;

class S3Client {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Called when the storage refuses a request: the HTTP status and the
  // storage's own error code and message.
  using ErrorEvent = std::function<void(int code, const std::string& description)>;

  explicit S3Client(S3Credentials credentials, S3Timeouts timeouts = {},
                    Clock clock = std::chrono::system_clock::now);

  void OnError(ErrorEvent handler) { onError_ = std::move(handler); }

  // Stores `body` as the object `key` (not encoded) with the extra headers
  // (x-amz-meta-* user metadata). Returns once the storage has accepted it;
  // throws S3Unreachable when no connection could be made, S3Error
  // otherwise. The body's MD5 goes along, so the storage refuses a body
  // damaged on the way. `timeouts` replaces the client's own for this call.
  void PutObject(const S3Target& target, const std::string& key, const std::string& body,
                 const HttpHeaders& metadata);
  void PutObject(const S3Target& target, const std::string& key, const std::string& body,
                 const HttpHeaders& metadata, S3Timeouts timeouts);

  // True while no request is under way.
  bool Idle() const { return idle_; }

 private:
  S3Credentials credentials_;
  S3Timeouts timeouts_;
  Clock clock_;
  ErrorEvent onError_;
  HttpClient http_;
  bool idle_ = true;
};

}  // namespace tarvex
