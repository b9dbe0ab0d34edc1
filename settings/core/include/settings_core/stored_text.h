// A text field loaded from the settings store. Stored values are bytes; a
// field shows text (UTF-8 here). What the user did not change goes back to
// the store with the bytes it had, also when they are not valid UTF-8
// (shown then one character per byte, as Latin-1).
#pragma once

#include <optional>
#include <string>

namespace tarvex::settings {

class StoredText {
 public:
  // The text a field shows for stored `bytes`; nothing for an empty value,
  // which leaves the field as it is (`current` is what it shows).
  std::optional<std::string> Load(const std::string& bytes, const std::string& current);

  // The value could not be loaded: the field is to be emptied, and Bytes()
  // gives nothing until the field's text changes.
  void MarkNotLoaded();
  // The field's text changed (typed or set): it is the value again.
  void Changed() { notLoaded_ = false; }
  bool notLoaded() const { return notLoaded_; }

  // What Save stores for `text`: the loaded bytes when `text` is the loaded
  // text unchanged, else `text` encoded as the loaded value was (Latin-1
  // when it was not UTF-8 and every character fits, UTF-8 otherwise).
  // nullopt while the field is not loaded.
  std::optional<std::string> Bytes(const std::string& text) const;

 private:
  std::string bytes_;
  std::string shown_;
  bool latin1_ = false;
  bool notLoaded_ = false;
};

// Bytes shown one character per byte: Latin-1 to UTF-8.
std::string Latin1ToUtf8(const std::string& bytes);

// The message for a stored value that could not be loaded into `control`.
std::string NotLoadedMessage(const std::string& setting, const std::string& reason, const std::string& control);

}  // namespace tarvex::settings
