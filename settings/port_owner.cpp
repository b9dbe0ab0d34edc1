/*
 * Sets up the hidden window around the core's serial-port owner, which posts its work to the Qt
 * event loop and reports to this window as its listener.
 */
#include "settings/port_owner.h"

#include <QMetaObject>

namespace tarvex::settings {

PortOwner::PortOwner(QWidget* parent)
    : QWidget(parent), core_([this](std::function<void()> work) {
        // Queued, so the core's work always runs later in this object's event loop.
        QMetaObject::invokeMethod(this, std::move(work), Qt::QueuedConnection);
      }) {
  setObjectName("Form1");
  setWindowTitle("PBX Logger");
  setAttribute(Qt::WA_QuitOnClose, false);
  core_.AddListener(this);
}

PortOwner::~PortOwner() { core_.RemoveListener(this); }

}  // namespace tarvex::settings
