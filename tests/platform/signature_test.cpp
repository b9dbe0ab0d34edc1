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
  // 16 bytes, including a NUL, CR LF and 0xff; the explicit length keeps the bytes after the NUL.
  const std::string message("program\0bytes\r\n\xff", 16);
  const std::string signature = publisher.Sign(message);
  ASSERT_EQ(signature.size(), kEd25519SignatureSize);
  EXPECT_TRUE(key.Verifies(message, signature));
  // Spaces before the key and CR LF after it are trimmed before decoding.
  EXPECT_TRUE(Ed25519PublicKey::FromBase64(" " + publisher.PublicKeyBase64() + "\r\n").Verifies(message, signature))
      << "blanks around a pasted key";

  std::string changed = message;
  changed[3] = 'x';
  std::string flipped = signature;
  // Only the lowest bit of byte 40 changes, the smallest change a signature can take.
  flipped[40] = static_cast<char>(flipped[40] ^ 0x01);
  EXPECT_FALSE(key.Verifies(changed, signature));
  EXPECT_FALSE(key.Verifies(message + "\n", signature));
  EXPECT_FALSE(key.Verifies(message, flipped));
  // Signatures of 63, 65 and 0 bytes give false rather than an exception.
  EXPECT_FALSE(key.Verifies(message, signature.substr(0, 63)));
  EXPECT_FALSE(key.Verifies(message, signature + "x"));
  EXPECT_FALSE(key.Verifies(message, ""));
  test::PublisherKey other;
  // A second PublisherKey's public key refuses the first one's signature.
  EXPECT_FALSE(Ed25519PublicKey::FromBase64(other.PublicKeyBase64()).Verifies(message, signature));
}

// Program files are megabytes: far beyond what fits into one value of the
// cryptography library's expressions (64 KiB).
TEST(PublisherSignature, HoldsForAProgramSizedFile) {
  test::PublisherKey publisher;
  const Ed25519PublicKey key = Ed25519PublicKey::FromBase64(publisher.PublicKeyBase64());
  // 3 MiB + 17 = 3145745 bytes, filled with a varying pattern: byte 1 is (7919 >> 5) truncated to
  // char, that is 247.
  std::string program(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>((i * 7919) >> 5);
  const std::string signature = publisher.Sign(program);
  EXPECT_TRUE(key.Verifies(program, signature));
  // Flipping bit 0x20 of the byte at offset 2097152 shows that the check covers data far past the
  // first 64 KiB.
  program[2 * 1024 * 1024] ^= 0x20;
  EXPECT_FALSE(key.Verifies(program, signature));
}

}  // namespace
}  // namespace tarvex
