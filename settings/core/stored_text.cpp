/*
 * Keeps a stored setting's text in the encoding it was read in, so that unchanged text is written
 * back byte for byte. Load reads the bytes as UTF-8, or as Latin-1 when they are not valid UTF-8,
 * and remembers which. Bytes turns edited text back into that encoding where it can, and after
 * MarkNotLoaded it returns nothing.
 */
#include "settings_core/stored_text.h"

namespace tarvex::settings {
namespace {

// The code points of UTF-8 text; nothing when `text` is not well-formed.
std::optional<std::u32string> DecodeUtf8(const std::string& text) {
  std::u32string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the count of continuation bytes: 0xxxxxxx none, 110xxxxx one, 1110xxxx
    // two, 11110xxx three; a stray continuation byte or 0xF8 and above is rejected.
    const int extra = lead < 0x80            ? 0
                      : (lead & 0xE0) == 0xC0 ? 1
                      : (lead & 0xF0) == 0xE0 ? 2
                      : (lead & 0xF8) == 0xF0 ? 3
                                              : -1;
    if (extra < 0) return std::nullopt;
    char32_t c = extra == 0 ? lead : extra == 1 ? (lead & 0x1Fu) : extra == 2 ? (lead & 0x0Fu) : (lead & 0x07u);
    for (int k = 1; k <= extra; ++k) {
      if (i + static_cast<std::size_t>(k) >= text.size()) return std::nullopt;
      const auto next = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (next & 0x3Fu);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // Example: C0 80 decodes to 0 with one extra byte, which is below 0x80, so it is rejected as
    // overlong.
    if (c < kLeast[extra] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
    out += c;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

bool IsUtf8(const std::string& bytes) { return DecodeUtf8(bytes).has_value(); }

}  // namespace

std::string Latin1ToUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char b : bytes) {
    const auto c = static_cast<unsigned char>(b);
    if (c < 0x80) {
      out += b;
    } else {
      // Each byte above 0x7F is a code point below U+0100 and needs two UTF-8 bytes: 0xE9 becomes
      // C3 A9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::optional<std::string> StoredText::Load(const std::string& bytes, const std::string& current) {
  bytes_ = bytes;
  notLoaded_ = false;
  latin1_ = false;
  // Empty stored bytes show the current text and report that no stored value was read.
  if (bytes.empty()) {
    shown_ = current;
    return std::nullopt;
  }
  latin1_ = !IsUtf8(bytes);
  shown_ = latin1_ ? Latin1ToUtf8(bytes) : bytes;
  return shown_;
}

void StoredText::MarkNotLoaded() {
  notLoaded_ = true;
  shown_.clear();
}

std::optional<std::string> StoredText::Bytes(const std::string& text) const {
  if (notLoaded_) return std::nullopt;
  // Unchanged text returns the exact bytes that were read.
  if (text == shown_ && !bytes_.empty()) return bytes_;
  if (latin1_) {
    // Back to one byte per character when every character fits.
    if (std::optional<std::u32string> chars = DecodeUtf8(text)) {
      std::string latin1;
      for (char32_t c : *chars) {
        // A single character beyond Latin-1 keeps the whole text as UTF-8.
        if (c > 0xFF) return text;
        latin1 += static_cast<char>(c);
      }
      return latin1;
    }
  }
  return text;
}

std::string NotLoadedMessage(const std::string& setting, const std::string& reason, const std::string& control) {
  return setting + ": " + reason + ". It stays as stored until you set " + control + ".";
}

}  // namespace tarvex::settings
