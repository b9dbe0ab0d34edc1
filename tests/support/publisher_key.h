// A publisher's Ed25519 key pair, made and used with the openssl tool as a
// publisher could do by hand: signatures that do not come from the code
// under test.
#pragma once

#include <string>

#include "tests/support/test_support.h"

namespace tarvex::test {

class PublisherKey {
 public:
  PublisherKey();  // a fresh key pair; throws when openssl fails

  const std::string& PrivateKeyFile() const { return privateKeyFile_; }
  // Base64 of the 32 raw public key bytes: what UpdatePublicKey holds.
  const std::string& PublicKeyBase64() const { return publicKey_; }
  // The 64 raw bytes `openssl pkeyutl -sign -rawin` writes for `data`.
  std::string Sign(const std::string& data) const;

 private:
  TempDir dir_;
  std::string privateKeyFile_;
  std::string publicKey_;
};

}  // namespace tarvex::test
