/*
 * Keeps the stored bytes behind a text field so that an untouched value is written back byte for
 * byte. Load shows the bytes as UTF-8, or as Latin-1 when they are not valid UTF-8, and remembers
 * which. Bytes turns the field's text back into bytes and gives none while the field is marked not
 * loaded.
 */
#include "settings/stored_text.h"

#include <QStringDecoder>

namespace tarvex::settings {

void StoredText::Load(QLineEdit* field, const std::string& bytes) {
  bytes_ = bytes;
  notLoaded_ = false;
  if (bytes.empty()) {
    shown_ = field->text();
    return;
  }
  // Stateless: a sequence cut off at the end is an error, not a wait for more.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom | QStringDecoder::Flag::Stateless);
  const QByteArrayView view(bytes.data(), static_cast<qsizetype>(bytes.size()));
  shown_ = utf8(view);
  latin1_ = utf8.hasError();
  if (latin1_) shown_ = QString::fromLatin1(view);
  field->setText(shown_);
}

void StoredText::MarkNotLoaded(QLineEdit* field) {
  field->clear();
  field->setPlaceholderText("(not loaded)");
  notLoaded_ = true;
  shown_.clear();
  // A new text makes the field's text the value again.
  QObject::connect(field, &QLineEdit::textChanged, field, [this, field] {
    notLoaded_ = false;
    field->setPlaceholderText({});
  }, Qt::SingleShotConnection);
}

std::optional<std::string> StoredText::Bytes(const QString& text) const {
  if (notLoaded_) return std::nullopt;
  // Unchanged text returns the stored bytes exactly as they were, whatever re-encoding would give.
  if (text == shown_ && !bytes_.empty()) return bytes_;
  bool fitsLatin1 = true;
  for (QChar c : text) fitsLatin1 = fitsLatin1 && c.unicode() <= 0xFF;
  // After a Latin-1 load, text whose characters all lie at or below U+00FF stays Latin-1, so é
  // becomes one byte; adding € switches the whole value to UTF-8.
  return (latin1_ && fitsLatin1 ? text.toLatin1() : text.toUtf8()).toStdString();
}

void ShowNotLoaded(QCheckBox* box) {
  box->setTristate(true);
  box->setCheckState(Qt::PartiallyChecked);
  QObject::connect(box, &QCheckBox::stateChanged, box, [box](int state) {
    // Once the user leaves grey, the box loses its third state and cannot return to it.
    if (state != Qt::PartiallyChecked) box->setTristate(false);
  });
}

std::string NotLoadedMessage(const std::string& setting, const std::string& reason, const std::string& control) {
  return setting + ": " + reason + ". It stays as stored until you set " + control + ".";
}

}  // namespace tarvex::settings
