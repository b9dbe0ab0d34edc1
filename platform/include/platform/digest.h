// Message digests the system needs: MD5 (file digests, Content-MD5) and
// SHA-256 with its HMAC (storage request signing). A backend of the
// platform's cryptography library computes them: digest_openssl.cpp,
// digest_win32.cpp (BCrypt).
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvex {

class DigestError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DigestKind { Md5, Sha256 };

// A digest over data given in pieces. Throws DigestError when the
// algorithm is not available.
class Digest {
 public:
  explicit Digest(DigestKind kind);
  ~Digest();
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;

  void Add(std::string_view data);
  // The raw digest bytes; the object is used up.
  std::string Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The raw digest of `data`.
std::string DigestOf(DigestKind kind, std::string_view data);

// The raw HMAC-SHA256 of `data` under `key`.
std::string HmacSha256(std::string_view key, std::string_view data);

// Bytes as hexadecimal text, two digits per byte, high nibble first.
std::string HexUpper(std::string_view bytes);
std::string HexLower(std::string_view bytes);

// Standard base64 with '=' padding.
std::string Base64(std::string_view bytes);

}  // namespace tarvex
