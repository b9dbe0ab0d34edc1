/*
 * Ed25519 signature checking and key parsing through OpenSSL's EVP interface. FromBase64 checks
 * the text's shape and length itself, decodes it with EVP_DecodeBlock and has OpenSSL accept the
 * bytes as an Ed25519 key, then keeps only the 32 raw bytes. Verifies builds a fresh EVP key from
 * those bytes and runs a one-shot verification. Every failure path clears OpenSSL's error queue
 * before it returns or throws.
 */
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

#include "platform/signature.h"

namespace tarvex {
namespace {

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string_view TrimmedBlanks(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Null when OpenSSL refuses the bytes as an Ed25519 public key; the caller owns the result, which
// the deleter frees.
PkeyPtr PublicKeyOf(const unsigned char* raw) {
  return PkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, kEd25519PublicKeySize),
                 EVP_PKEY_free);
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
  // Four characters carry three bytes, less one for each '=': 44 characters ending in one '=' give
  // 44 / 4 * 3 - 1 = 32.
  const size_t bytes = text.size() / 4 * 3 - padding;
  if (bytes != kEd25519PublicKeySize)
    throw SignatureKeyError("the public key holds " + std::to_string(bytes) +
                            " bytes; an Ed25519 public key is the base64 of its 32 raw bytes");

  // EVP_DecodeBlock writes whole groups, including the padded ones, so 44 characters with one '='
  // yield 33 bytes; that is why the check below expects 32 plus padding, and why the buffer has
  // two spare bytes.
  unsigned char decoded[kEd25519PublicKeySize + 2];
  if (EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size())) !=
      static_cast<int>(kEd25519PublicKeySize + padding)) {
    ERR_clear_error();
    throw SignatureKeyError("the public key is not base64 text");
  }
  if (!PublicKeyOf(decoded)) {
    ERR_clear_error();
    throw SignatureKeyError("the public key is not a usable Ed25519 key");
  }
  Ed25519PublicKey key;
  std::copy(decoded, decoded + kEd25519PublicKeySize, key.raw_.begin());
  return key;
}

bool Ed25519PublicKey::Verifies(std::string_view message, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  // The key is rebuilt from raw_ on every call, so the object holds only its 32 bytes and no
  // OpenSSL state.
  PkeyPtr key = PublicKeyOf(raw_.data());
  MdCtxPtr ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 signs the message itself, not a digest of it: no digest type,
  // and the whole message in one call.
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                   signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                                   message.size()) == 1;
  // A failed check leaves errors behind that the next OpenSSL user (the
  // HTTP client's TLS) must not find.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace tarvex
