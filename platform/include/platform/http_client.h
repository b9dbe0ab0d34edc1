// A small HTTP client over libcurl, shared by the upload, the update and the
// settings application's catalogue. One HttpClient keeps its connection open
// between requests to the same host. Not thread-safe: one client per thread.
// Nothing of the HTTP or TLS layer is loaded before the first request, so a
// client that is never used costs no memory.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvex {

// Transport failure: no connection, time-out, TLS failure. An HTTP error
// status is not an HttpError; callers look at HttpResponse::status.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No connection could be made (refused, unreachable, name not resolved,
// connect time-out, TLS handshake refused): nothing of the request reached
// the server.
class HttpConnectError : public HttpError {
 public:
  using HttpError::HttpError;
};

// The reply's body is longer than the request's maxBodyBytes; the transfer
// was ended there.
class HttpBodyTooLarge : public HttpError {
 public:
  using HttpError::HttpError;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent in this order, exactly as given
  std::string body;     // sent as is for POST and PUT
  std::chrono::seconds connectTimeout{30};
  // Whole-transfer limit; zero means none.
  std::chrono::seconds timeout{0};
  // Longest reply body accepted; every caller sets one (a request without
  // it is refused). A longer reply ends the transfer with HttpBodyTooLarge.
  std::int64_t maxBodyBytes = 0;
  // Send the path exactly as given: no removal of "." and ".." segments
  // (a signed S3 path must reach the server as it was signed).
  bool pathAsIs = false;
  // Called once the response headers are in, with the announced length
  // (-1 when the server does not state it).
  std::function<void(std::int64_t announced)> onBegin;
  // Called as body bytes arrive, with the count received so far.
  std::function<void(std::int64_t received)> onProgress;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // names as the server sent them
  std::string body;

  bool Ok() const { return status >= 200 && status < 300; }
  // First header of that name, compared without regard to case; empty if none.
  std::string Header(const std::string& name) const;
};

class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Throws HttpError when no response could be had, HttpConnectError when
  // not even a connection, HttpBodyTooLarge past the reply's limit, and
  // std::invalid_argument for a request without a reply limit.
  HttpResponse Perform(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An address without a scheme ("host/path") gets "https://"; one that
// names its scheme ("http://...") is used as given.
std::string WithDefaultScheme(std::string address);

// Percent-encodes every byte outside the unreserved set A-Z a-z 0-9 - . _ ~
// and the bytes in `keep` (e.g. "/" for a path), upper-case hex digits.
std::string PercentEncode(const std::string& text, std::string_view keep = {});

// Throws std::invalid_argument unless the request sets a reply limit.
void RequireReplyLimit(const HttpRequest& request);

}  // namespace tarvex
