// The publisher's signature check on both platforms: Ed25519 from libgcrypt,
// so that an update is taken or refused for the same reasons everywhere.
#include <gcrypt.h>

#include <algorithm>
#include <memory>

#include "platform/signature.h"

namespace tarvex {
namespace {

using SexpPtr = std::unique_ptr<gcry_sexp, decltype(&gcry_sexp_release)>;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view TrimmedBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// The library wants one initialisation before its first use, from any
// thread; the check holds no secrets, so no secure memory.
bool LibraryReady() {
  static const bool ready = [] {
    if (!gcry_check_version(GCRYPT_VERSION)) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

SexpPtr PublicKeyOf(const unsigned char* raw) {
  gcry_sexp_t key = nullptr;
  if (!LibraryReady() ||
      gcry_sexp_build(&key, nullptr, "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(kEd25519PublicKeySize), raw) != 0)
    key = nullptr;
  return SexpPtr(key, gcry_sexp_release);
}

}  // namespace

Ed25519PublicKey Ed25519PublicKey::FromBase64(std::string_view text) {
  text = TrimmedBlanks(text);
  size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  const std::string_view body = text.substr(0, text.size() - padding);
  if (text.empty() || text.size() % 4 != 0 || body.find_first_not_of(kBase64Alphabet) != std::string_view::npos)
    throw SignatureKeyError("the public key is not base64 text (expected 44 characters of A-Z, a-z, 0-9, '+', '/' "
                            "ending with '=')");
  const size_t bytes = text.size() / 4 * 3 - padding;
  if (bytes != kEd25519PublicKeySize)
    throw SignatureKeyError("the public key holds " + std::to_string(bytes) +
                            " bytes; an Ed25519 public key is the base64 of its 32 raw bytes");

  Ed25519PublicKey key;
  unsigned bits = 0;
  int count = 0;
  size_t out = 0;
  for (char c : body) {
    bits = (bits << 6) | static_cast<unsigned>(kBase64Alphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      key.raw_[out++] = static_cast<unsigned char>(bits >> count);
    }
  }
  // Bits left over past the last byte must be zero, or the text is not the
  // one way of writing these bytes.
  if ((bits & ((1u << count) - 1)) != 0) throw SignatureKeyError("the public key is not base64 text");
  if (!PublicKeyOf(key.raw_.data())) throw SignatureKeyError("the public key is not a usable Ed25519 key");
  return key;
}

bool Ed25519PublicKey::Verifies(std::string_view message, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  SexpPtr key = PublicKeyOf(raw_.data());
  if (!key) return false;
  gcry_sexp_t sig = nullptr;
  gcry_sexp_t data = nullptr;
  // Ed25519 signs the message itself, not a digest of it.
  const int half = static_cast<int>(kEd25519SignatureSize / 2);
  if (gcry_sexp_build(&sig, nullptr, "(sig-val (eddsa (r %b) (s %b)))", half, signature.data(), half,
                      signature.data() + half) != 0)
    return false;
  SexpPtr sigOwner(sig, gcry_sexp_release);
  if (gcry_sexp_build(&data, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(message.size()), message.data()) != 0)
    return false;
  SexpPtr dataOwner(data, gcry_sexp_release);
  return gcry_pk_verify(sig, data, key.get()) == 0;
}

}  // namespace tarvex
