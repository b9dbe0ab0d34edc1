// The Windows build has no Ed25519 verifier: the system's cryptography
// library (BCrypt) offers none, and no other library is linked for it. A key
// is therefore refused as unusable, which makes the update refuse every
// update while UpdatePublicKey is set: an update is never installed
// unchecked. Without a key, updates are taken as on every platform.
#include "platform/signature.h"

namespace tarvex {

Ed25519PublicKey Ed25519PublicKey::FromBase64(std::string_view) {
  throw SignatureKeyError("this Windows build cannot check Ed25519 signatures (the system offers no Ed25519 "
                          "verifier)");
}

bool Ed25519PublicKey::Verifies(std::string_view, std::string_view) const { return false; }

}  // namespace tarvex
