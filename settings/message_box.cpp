/*
 * Builds the program's message boxes: each is created on the heap, titled with the application
 * title, tagged with one object name so it can be found, and shown without running a nested event
 * loop.
 */
#include "settings/message_box.h"

#include "settings_core/shell.h"

namespace tarvex::settings {

QString AppTitle() { return QString::fromUtf8(kAppTitle.data(), static_cast<qsizetype>(kAppTitle.size())); }

QMessageBox* ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
  auto* box = new QMessageBox(icon, AppTitle(), text, QMessageBox::Ok, parent);
  box->setObjectName(QString::fromLatin1(kMessageBoxName));
  // The box deletes itself on close, so the returned pointer must not be used after that.
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
  return box;
}

QMessageBox* ShowError(QWidget* parent, const QString& text) {
  return ShowMessage(parent, text, QMessageBox::Critical);
}

}  // namespace tarvex::settings
