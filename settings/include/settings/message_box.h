// Message boxes of the settings application. They are application-modal
// but do not block the caller: the handler that shows one ends, and the
// window keeps repainting (and tests can find and close the box).
#pragma once

#include <QMessageBox>
#include <QString>

namespace tarvex::settings {

inline constexpr const char* kMessageBoxName = "TarvexMessage";

// Shows `text` with an "OK" button, titled with the application title.
QMessageBox* ShowMessage(QWidget* parent, const QString& text,
                         QMessageBox::Icon icon = QMessageBox::Information);

// The same for an error: the text of a failure the user must act on.
QMessageBox* ShowError(QWidget* parent, const QString& text);

// The application title as Qt text.
QString AppTitle();

}  // namespace tarvex::settings
