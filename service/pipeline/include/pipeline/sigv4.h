// AWS Signature Version 4 for S3 requests: the canonical request, the string
// to sign and the Authorization header. S3 rules: the path is taken as sent,
// each byte outside the unreserved set encoded once, '/' kept; no dot-segment
// or double-slash normalisation.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/http_client.h"

namespace tarvex {

struct SigV4Request {
  std::string method;                                     // "PUT"
  std::string path;                                       // decoded, e.g. "/bucket/ACME Corp-1-...log"
  std::vector<std::pair<std::string, std::string>> query;  // decoded names and values
  HttpHeaders headers;                                    // every header to sign, Host and X-Amz-Date included
  std::string payloadHash;                                // hex SHA-256 of the body
};

struct SigV4Key {
  std::string accessKey;
  std::string secretKey;
};

struct SigV4Signature {
  std::string canonicalRequest;
  std::string stringToSign;
  std::string signature;      // 64 hex digits
  std::string authorization;  // the Authorization header's value
};

// `amzDate` is the request's X-Amz-Date, "YYYYMMDDTHHMMSSZ".
SigV4Signature SignV4(const SigV4Request& request, const std::string& amzDate, const std::string& region,
                      const std::string& service, const SigV4Key& key);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, '/' kept.
std::string UriEncodePath(const std::string& path);

// "YYYYMMDDTHHMMSSZ" in UTC.
std::string AmzDate(std::chrono::system_clock::time_point when);

std::string Sha256Hex(const std::string& data);       // lower-case hex
std::string Md5Base64(const std::string& data);       // for Content-MD5

}  // namespace tarvex
