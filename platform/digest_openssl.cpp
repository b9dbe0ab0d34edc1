// Digests through OpenSSL's libcrypto.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "platform/digest.h"

namespace tarvex {

// Holds the libcrypto context, which EVP_MD_CTX_free releases when the Digest is destroyed.
struct Digest::Impl {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>()) {
  // Any kind other than Md5 selects SHA-256.
  const EVP_MD* md = kind == DigestKind::Md5 ? EVP_md5() : EVP_sha256();
  // A null context from EVP_MD_CTX_new and a failed init both end in DigestError.
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), md, nullptr) != 1)
    throw DigestError(kind == DigestKind::Md5 ? "MD5 is not available" : "SHA-256 is not available");
}

Digest::~Digest() = default;

void Digest::Add(std::string_view data) { EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()); }

// EVP_MAX_MD_SIZE bounds every digest, and len gives the real size: 16 bytes for MD5, 32 for
// SHA-256. The bytes are raw; HexUpper or Base64 make text of them.
std::string Digest::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out, &len) != 1) throw DigestError("The digest failed");
  return std::string(reinterpret_cast<const char*>(out), len);
}

// One-shot HMAC, with the key length cast to int. A null return from HMAC throws; otherwise the
// raw 32-byte MAC comes back.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw DigestError("HMAC-SHA256 is not available");
  return std::string(reinterpret_cast<const char*>(out), len);
}

}  // namespace tarvex
