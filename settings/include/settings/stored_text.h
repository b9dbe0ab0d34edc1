// A text control loaded from the settings store. Stored values are bytes;
// the control shows text. What the user did not change goes back to the
// store with the bytes it had, also when they are not valid UTF-8 (shown
// then one character per byte, as Latin-1).
#pragma once

#include <QCheckBox>
#include <QLineEdit>
#include <QString>
#include <optional>
#include <string>

namespace tarvex::settings {

class StoredText {
 public:
  // Puts the stored bytes into the field (an empty value leaves the field
  // as it is, in its initial state).
  void Load(QLineEdit* field, const std::string& bytes);

  // The field could not be loaded: it is emptied and says so, and Bytes()
  // gives nothing until its text is set (typed) anew.
  void MarkNotLoaded(QLineEdit* field);

  // What Save stores for `text`: the loaded bytes when `text` is the loaded
  // text unchanged, else `text` encoded as the loaded value was (Latin-1 when
  // it was not UTF-8 and every character fits, UTF-8 otherwise). nullopt
  // while the field is not loaded and nothing was typed.
  std::optional<std::string> Bytes(const QString& text) const;

 private:
  std::string bytes_;
  QString shown_;
  bool latin1_ = false;
  bool notLoaded_ = false;
};

// A check box whose stored value could not be loaded shows grey (partly
// checked) until it is set; it then takes two states again.
void ShowNotLoaded(QCheckBox* box);

// The message for a stored value that could not be loaded into `control`.
std::string NotLoadedMessage(const std::string& setting, const std::string& reason, const std::string& control);

}  // namespace tarvex::settings
