#include "settings/message_box.h"

namespace tarvex::settings {

QMessageBox* ShowMessage(QWidget* parent, const QString& text, QMessageBox::Icon icon) {
  auto* box = new QMessageBox(icon, QString::fromLatin1(kAppTitle), text, QMessageBox::Ok, parent);
  box->setObjectName(QString::fromLatin1(kMessageBoxName));
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->show();
  return box;
}

QMessageBox* ShowError(QWidget* parent, const QString& text) {
  return ShowMessage(parent, text, QMessageBox::Critical);
}

}  // namespace tarvex::settings
