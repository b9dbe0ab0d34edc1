// The publisher's signature check against the test vectors of Ed25519's
// definition (RFC 8032, section 7.1), and the key texts it refuses. Built
// for Linux and for Windows: both builds must agree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/signature.h"

namespace tarvex {
namespace {

// Reads two hex digits at a time, so "af82" gives the bytes 0xaf and 0x82; an odd last digit is
// dropped and "" gives an empty message.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return bytes;
}

// One published vector: a name for the trace, the key as base64, and the message and signature as
// hex.
struct Vector {
  const char* name;
  const char* publicKey;  // base64 of the 32 bytes
  const char* message;    // hexadecimal
  const char* signature;  // hexadecimal
};

// The messages are 0, 1, 2 and 64 bytes long, and each signature is 128 hex digits, or 64 bytes.
const Vector kVectors[] = {
    {"TEST 1", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24"
     "655141438e7a100b"},
    {"TEST 2", "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"TEST 3", "/FHNjmIYoaONpH7QAjDwWAgW7RO6MwOsXeuRFUiQgCU=", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
    {"TEST SHA(abc)", "7Bcrk61eVjv0kyxw4SRQNMNUZ+8u/U1k6/gZaDRn4r8=",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e"
     "2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e0303dca179c138ac17a"
     "d9bef1177331a704"},
};

TEST(PublisherSignature, TheDefinitionsTestVectorsHoldAndNothingNearThem) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Ed25519PublicKey key = Ed25519PublicKey::FromBase64(v.publicKey);
    const std::string message = FromHex(v.message);
    const std::string signature = FromHex(v.signature);
    EXPECT_TRUE(key.Verifies(message, signature));
    EXPECT_FALSE(key.Verifies(message + "x", signature));
    // Bits 0, 255, 256 and 511 are the first and last bit of each 32-byte half of the signature.
    // Bit 511, for example, is byte 63 with mask 0x80.
    for (size_t bit : {size_t{0}, size_t{255}, size_t{256}, size_t{511}}) {
      std::string changed = signature;
      changed[bit / 8] = static_cast<char>(changed[bit / 8] ^ (1 << (bit % 8)));
      EXPECT_FALSE(key.Verifies(message, changed)) << "signature bit " << bit;
    }
    // Another vector's key does not take this signature.
    const Vector& other = &v == &kVectors[0] ? kVectors[1] : kVectors[0];
    // The first vector borrows the second one's key, and every other vector borrows the first
    // one's key.
    EXPECT_FALSE(Ed25519PublicKey::FromBase64(other.publicKey).Verifies(message, signature));
  }
}

TEST(PublisherSignature, TextThatIsNoKeyIsRefusedWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  // Reasons are matched as substrings of what(). 43 unpadded characters are refused, and 42
  // characters with "==" give 31 bytes, 44 with none give 33. The 60-character DER text decodes to
  // 44 bytes, the 32-byte key behind a 12-byte header. The text that differs from the first
  // vector's key in its last character leaves nonzero bits beyond the 256 that the key uses.
  const std::vector<Case> cases = {
      {"", "not base64"},
      {"   ", "not base64"},
      {"not a key at all", "not base64"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "not base64"},        // padding left off
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA-=", "not base64"},       // base64url
      {"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURp=", "not base64"},       // bits past the last byte
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", "holds 31 bytes"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "holds 33 bytes"},
      // The whole DER public key that `openssl pkey -pubout -outform DER` writes.
      {"MCowBQYDK2VwAyEAKMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2wA=", "holds 44 bytes"},
  };
  for (const Case& c : cases) {
    try {
      Ed25519PublicKey::FromBase64(c.text);
      ADD_FAILURE() << "'" << c.text << "' was taken for a key";
    } catch (const SignatureKeyError& e) {
      // A refused text must raise SignatureKeyError and give its reason; any other exception ends
      // the test.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.text << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace tarvex
