// The publisher's signature check, against keys and signatures that the
// openssl tool made.
#include <gtest/gtest.h>

#include "platform/signature.h"
#include "tests/support/publisher_key.h"

namespace tarvex {
namespace {

TEST(PublisherSignature, HoldsForTheSignedBytesOnly) {
  test::PublisherKey publisher;
  const Ed25519PublicKey key = Ed25519PublicKey::FromBase64(publisher.PublicKeyBase64());
  const std::string message("program\0bytes\r\n\xff", 16);
  const std::string signature = publisher.Sign(message);
  ASSERT_EQ(signature.size(), kEd25519SignatureSize);
  EXPECT_TRUE(key.Verifies(message, signature));
  EXPECT_TRUE(Ed25519PublicKey::FromBase64(" " + publisher.PublicKeyBase64() + "\r\n").Verifies(message, signature))
      << "blanks around a pasted key";

  std::string changed = message;
  changed[3] = 'x';
  std::string flipped = signature;
  flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
  EXPECT_FALSE(key.Verifies(changed, signature));
  EXPECT_FALSE(key.Verifies(message + "\n", signature));
  EXPECT_FALSE(key.Verifies(message, flipped));
  EXPECT_FALSE(key.Verifies(message, signature.substr(0, 63)));
  EXPECT_FALSE(key.Verifies(message, signature + "x"));
  EXPECT_FALSE(key.Verifies(message, ""));
  test::PublisherKey other;
  EXPECT_FALSE(Ed25519PublicKey::FromBase64(other.PublicKeyBase64()).Verifies(message, signature));
}

}  // namespace
}  // namespace tarvex
