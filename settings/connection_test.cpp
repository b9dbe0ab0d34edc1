/*
 * Connects a ConnectionSession to Qt widgets: the terminal pane, five status LEDs, the arrival
 * label and message boxes. The session reports through these methods. Post queues work into this
 * object's event loop, which moves work from other threads onto the GUI thread.
 */
#include "settings/connection_test.h"

#include <QDateTime>
#include <QLocale>
#include <QScrollBar>

#include "settings/message_box.h"

namespace tarvex::settings {
namespace {

void ScrollToEnd(QPlainTextEdit* edit) { edit->verticalScrollBar()->setValue(edit->verticalScrollBar()->maximum()); }

}  // namespace

// The QObject parent is messageParent, so Qt deletes the test together with that widget.
ConnectionTest::ConnectionTest(SerialPortOwner& port, QPlainTextEdit* terminal, QLabel* arrivalLabel,
                               std::array<StatusLed*, 5> leds, QWidget* messageParent)
    : QObject(messageParent),
      terminal_(terminal),
      arrivalLabel_(arrivalLabel),
      leds_(leds),
      messageParent_(messageParent),
      session_(*this, port) {}

ConnectionTest::~ConnectionTest() = default;

void ConnectionTest::Post(std::function<void()> work) {
  // Qt::QueuedConnection defers work to this object's event loop even when Post is called on the
  // GUI thread.
  QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
}

// at() throws std::out_of_range for an index past the five LEDs.
void ConnectionTest::SetLed(Led led, bool lit) { leds_.at(static_cast<std::size_t>(led))->setLit(lit); }

void ConnectionTest::SetTerminal(const std::string& text) {
  terminal_->setPlainText(QString::fromStdString(text));
  ScrollToEnd(terminal_);
}

void ConnectionTest::AppendTerminal(const std::string& text) {
  // Inserting at the document's end adds text directly to the last line. appendPlainText would
  // start a new paragraph.
  QTextCursor end(terminal_->document());
  end.movePosition(QTextCursor::End);
  end.insertText(QString::fromStdString(text));
  ScrollToEnd(terminal_);
}

void ConnectionTest::ShowArrival(std::chrono::system_clock::time_point when) {
  QLocale locale = QLocale::system();
  QString timeFormat = locale.timeFormat(QLocale::LongFormat);
  // Removes the zone token with its adjacent space on either side, e.g. "h:mm:ss t" becomes
  // "h:mm:ss".
  timeFormat.remove(" t").remove("t ");  // no time zone name
  const QDateTime at = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
  const QString text = locale.toString(at.date(), QLocale::ShortFormat) + " " + locale.toString(at.time(), timeFormat);
  arrivalLabel_->setText(QString::fromStdString(ArrivalCaption(text.toStdString())));
}

void ConnectionTest::ShowMessage(MessageKind kind, const std::string& text) {
  if (kind == MessageKind::Error) ShowError(messageParent_, QString::fromStdString(text));
  else settings::ShowMessage(messageParent_, QString::fromStdString(text));
}

}  // namespace tarvex::settings
