#include "settings/port_owner.h"

#include "settings/platform.h"

namespace tarvex::settings {

PortOwner::PortOwner(QWidget* parent) : QWidget(parent), programDir_(ProgramDirectory()) {
  setObjectName("Form1");
  setWindowTitle("PBX Logger");
  setAttribute(Qt::WA_QuitOnClose, false);
  memo1_ = new QPlainTextEdit(this);
  memo1_->setObjectName("Memo1");
  memo1_->setReadOnly(true);
}

}  // namespace tarvex::settings
