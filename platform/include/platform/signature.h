// Ed25519 signatures of the program publisher. An installation holds the
// publisher's public key and checks every update file against it before the
// file is used; the private key stays with the publisher.
//
// This header is all the rest of the system sees; the cryptography is a
// backend's (signature_gcrypt.cpp, libgcrypt on
// both platforms).
#pragma once

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarvex {

class SignatureKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

class Ed25519PublicKey {
 public:
  // From base64 text of the key's 32 raw bytes; blanks around it are
  // ignored. Throws SignatureKeyError saying what is wrong with the text.
  static Ed25519PublicKey FromBase64(std::string_view text);

  // True when `signature` is the 64-byte Ed25519 signature of exactly
  // `message` made with this key's private key. Anything else is false.
  bool Verifies(std::string_view message, std::string_view signature) const;

 private:
  std::array<unsigned char, kEd25519PublicKeySize> raw_{};
};

}  // namespace tarvex
