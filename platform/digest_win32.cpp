// Digests through the system's Cryptography API: Next Generation (BCrypt).
#include <windows.h>
#include <bcrypt.h>

#include <vector>

#include "platform/digest.h"

namespace tarvex {
namespace {

// NTSTATUS values at or above zero are success or informational; negative ones are errors.
bool Succeeded(NTSTATUS status) { return status >= 0; }

// One hash object of an algorithm provider, optionally keyed (HMAC).
class Hash {
 public:
  // Opens the provider, with the HMAC flag when keyed, then reads the hash length and creates the
  // hash object. Any failing step throws DigestError. The key is passed only when hmac is set, so
  // a plain hash ignores hmacKey.
  Hash(const wchar_t* algorithm, std::string_view hmacKey, bool hmac) {
    if (!Succeeded(BCryptOpenAlgorithmProvider(&provider_, algorithm, nullptr, hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0)))
      throw DigestError("The digest algorithm is not available");
    DWORD length = 0, got = 0;
    if (!Succeeded(BCryptGetProperty(provider_, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&length), sizeof length,
                                     &got, 0)))
      throw DigestError("The digest length is not available");
    length_ = length;
    auto* key = reinterpret_cast<PUCHAR>(const_cast<char*>(hmacKey.data()));
    if (!Succeeded(BCryptCreateHash(provider_, &hash_, nullptr, 0, hmac ? key : nullptr,
                                    hmac ? static_cast<ULONG>(hmacKey.size()) : 0, 0)))
      throw DigestError("The digest cannot be started");
  }
  ~Hash() {
    if (hash_) BCryptDestroyHash(hash_);
    if (provider_) BCryptCloseAlgorithmProvider(provider_, 0);
  }
  // Copies are deleted so that each of the two handles is released once, by the destructor.
  Hash(const Hash&) = delete;
  Hash& operator=(const Hash&) = delete;

  // An empty piece makes no call, so Add with nothing is a no-op.
  void Add(std::string_view data) {
    // BCryptHashData takes at most 4 GiB at once; a 32-bit process never
    // holds more, so one call per piece does.
    if (!data.empty() &&
        !Succeeded(BCryptHashData(hash_, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())),
                                  static_cast<ULONG>(data.size()), 0)))
      throw DigestError("The digest failed");
  }
  // The output is sized from BCRYPT_HASH_LENGTH, so BCryptFinishHash fills it exactly: 16 bytes
  // for MD5, 32 for SHA-256.
  std::string Finish() {
    std::string out(length_, '\0');
    if (!Succeeded(BCryptFinishHash(hash_, reinterpret_cast<PUCHAR>(out.data()), static_cast<ULONG>(length_), 0)))
      throw DigestError("The digest failed");
    return out;
  }

 private:
  BCRYPT_ALG_HANDLE provider_ = nullptr;
  BCRYPT_HASH_HANDLE hash_ = nullptr;
  // Read once in the constructor from the provider; Finish relies on it for the buffer size.
  size_t length_ = 0;
};

}  // namespace

struct Digest::Impl {
  // Any kind but Md5 uses SHA-256. No key is given and the HMAC flag stays off.
  explicit Impl(DigestKind kind) : hash(kind == DigestKind::Md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM, {}, false) {}
  Hash hash;
};

// The hash object exists from construction, so a Digest that cannot be started throws here rather
// than at Add.
Digest::Digest(DigestKind kind) : impl_(std::make_unique<Impl>(kind)) {}
Digest::~Digest() = default;
void Digest::Add(std::string_view data) { impl_->hash.Add(data); }
std::string Digest::Finish() { return impl_->hash.Finish(); }

// The key goes to BCryptCreateHash through an HMAC-flagged provider. The result is the raw MAC,
// whose length comes from the provider.
std::string HmacSha256(std::string_view key, std::string_view data) {
  Hash hash(BCRYPT_SHA256_ALGORITHM, key, true);
  hash.Add(data);
  return hash.Finish();
}

}  // namespace tarvex
