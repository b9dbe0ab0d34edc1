// The publisher's signature check on both platforms: Ed25519 from libgcrypt,
// so that an update is taken or refused for the same reasons everywhere.
#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "platform/signature.h"

namespace tarvex {
namespace {

using Mpi = std::unique_ptr<gcry_mpi, decltype(&gcry_mpi_release)>;
using Point = std::unique_ptr<gcry_mpi_point, decltype(&gcry_mpi_point_release)>;
using Context = std::unique_ptr<gcry_context, decltype(&gcry_ctx_release)>;
using Digest = std::unique_ptr<gcry_md_handle, decltype(&gcry_md_close)>;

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

Mpi NewMpi() { return Mpi(gcry_mpi_new(0), gcry_mpi_release); }
Point NewPoint() { return Point(gcry_mpi_point_new(0), gcry_mpi_point_release); }

// Ed25519 writes numbers least significant byte first.
Mpi FromLittleEndian(const unsigned char* bytes, size_t size) {
  std::vector<unsigned char> bigEndian(bytes, bytes + size);
  std::reverse(bigEndian.begin(), bigEndian.end());
  gcry_mpi_t value = nullptr;
  if (gcry_mpi_scan(&value, GCRYMPI_FMT_USG, bigEndian.data(), size, nullptr) != 0) value = nullptr;
  return Mpi(value, gcry_mpi_release);
}

Context Curve() {
  gcry_ctx_t ctx = nullptr;
  if (!LibraryReady() || gcry_mpi_ec_new(&ctx, nullptr, "Ed25519") != 0) ctx = nullptr;
  return Context(ctx, gcry_ctx_release);
}

// The curve point that the 32 bytes encode; null when they encode none.
Point DecodePoint(const unsigned char* encoded, gcry_ctx_t curve) {
  Mpi value(gcry_mpi_set_opaque_copy(nullptr, encoded, kEd25519PublicKeySize * 8), gcry_mpi_release);
  Point point = NewPoint();
  if (!value || gcry_mpi_ec_decode_point(point.get(), value.get(), curve) != 0) return Point(nullptr, gcry_mpi_point_release);
  return point;
}

// The 32-byte encoding of a point: y, with the low bit of x in the top bit.
bool Encode(gcry_mpi_point_t point, gcry_ctx_t curve, std::array<unsigned char, 32>& out) {
  Mpi x = NewMpi(), y = NewMpi();
  if (gcry_mpi_ec_get_affine(x.get(), y.get(), point, curve) != 0) return false;  // the neutral point
  unsigned char bigEndian[32];
  size_t written = 0;
  if (gcry_mpi_print(GCRYMPI_FMT_USG, bigEndian, sizeof bigEndian, &written, y.get()) != 0) return false;
  out.fill(0);
  for (size_t i = 0; i < written; ++i) out[i] = bigEndian[written - 1 - i];
  if (gcry_mpi_test_bit(x.get(), 0)) out[31] |= 0x80;
  return true;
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
  const Context curve = Curve();
  if (!curve) throw SignatureKeyError("the Ed25519 verifier is not available");
  if (!DecodePoint(key.raw_.data(), curve.get())) throw SignatureKeyError("the public key is not a point of Ed25519");
  return key;
}

// RFC 8032, 5.1.7, without the cofactor, as OpenSSL checks: with
// k = SHA-512(R || A || message) mod L, the signature holds when S < L and
// [S]B - [k]A encodes to exactly the bytes of R. The message goes through
// the digest in one pass, so a program file of any size can be checked
// (libgcrypt's own Ed25519 verification takes the message inside an
// S-expression, whose values are limited to 64 KiB).
bool Ed25519PublicKey::Verifies(std::string_view message, std::string_view signature) const {
  if (signature.size() != kEd25519SignatureSize) return false;
  const auto* r = reinterpret_cast<const unsigned char*>(signature.data());
  const unsigned char* sBytes = r + 32;
  const Context curve = Curve();
  if (!curve) return false;
  const Point a = DecodePoint(raw_.data(), curve.get());
  const Mpi order(gcry_mpi_ec_get_mpi("n", curve.get(), 1), gcry_mpi_release);
  const Point base(gcry_mpi_ec_get_point("g", curve.get(), 1), gcry_mpi_point_release);
  const Mpi s = FromLittleEndian(sBytes, 32);
  if (!a || !order || !base || !s || gcry_mpi_cmp(s.get(), order.get()) >= 0) return false;

  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA512, 0) != 0) return false;
  const Digest digest(hd, gcry_md_close);
  gcry_md_write(hd, r, 32);
  gcry_md_write(hd, raw_.data(), raw_.size());
  gcry_md_write(hd, message.data(), message.size());
  const Mpi k = FromLittleEndian(gcry_md_read(hd, GCRY_MD_SHA512), 64);
  if (!k) return false;
  gcry_mpi_mod(k.get(), k.get(), order.get());
  gcry_mpi_sub(k.get(), order.get(), k.get());  // -k: [S]B + [-k]A

  const Point sb = NewPoint(), ka = NewPoint(), sum = NewPoint();
  gcry_mpi_ec_mul(sb.get(), s.get(), base.get(), curve.get());
  gcry_mpi_ec_mul(ka.get(), k.get(), a.get(), curve.get());
  gcry_mpi_ec_add(sum.get(), sb.get(), ka.get(), curve.get());
  std::array<unsigned char, 32> encoded;
  return Encode(sum.get(), curve.get(), encoded) && std::equal(encoded.begin(), encoded.end(), r);
}

}  // namespace tarvex
