#include "settings/port_owner.h"

#include <QMetaObject>

#include "links/serial_port.h"
#include "shared/app_directory.h"
#include "settings/platform.h"

namespace tarvex::settings {
namespace {

constexpr int kModemPollMs = 100;

bool SameSettings(const SerialSettings& a, const SerialSettings& b) {
  return a.port == b.port && a.baudRate == b.baudRate && a.customBaudRate == b.customBaudRate &&
         a.dataBits == b.dataBits && a.stopBits == b.stopBits && a.parity == b.parity && a.flow == b.flow;
}

}  // namespace

PortOwner::PortOwner(QWidget* parent) : QWidget(parent), programDir_(ResolveAppPath()) {
  setObjectName("Form1");
  setWindowTitle("PBX Logger");
  setAttribute(Qt::WA_QuitOnClose, false);
  links_.Call([this] {
    comPort1_ = std::make_unique<SerialPort>(links_.loop());
    // Runs on the link thread: the text goes to the window's thread.
    comPort1_->OnReceive([this](std::string_view bytes) {
      QString text = QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
      QMetaObject::invokeMethod(this, [this, text] { ComPort1RxChar(text); }, Qt::QueuedConnection);
    });
    comPort1_->OnLost([this](const std::string&) {
      QMetaObject::invokeMethod(this, [this] { emit comPort1OpenChanged(false); }, Qt::QueuedConnection);
    });
  });
  // The lines give no event of their own on every device: they are read
  // ten times a second while the port is open.
  modemPoll_.setInterval(kModemPollMs);
  connect(&modemPoll_, &QTimer::timeout, this, &PortOwner::PollModemLines);
  connect(this, &PortOwner::comPort1OpenChanged, this, [this](bool open) {
    if (open) {
      modemPoll_.start();
      PollModemLines();
    } else {
      modemPoll_.stop();
      ShowModemLines(false, false);
    }
  });
}

PortOwner::~PortOwner() {
  // No link work may run once the window is gone.
  links_.Stop();
  comPort1_.reset();
}

SerialSettings PortOwner::comPort1Settings() {
  return links_.Call([this] { return comPort1_->Settings(); });
}

void PortOwner::ApplyComPort1Settings(const SerialSettings& settings) {
  SerialSettings before = links_.Call([this, &settings] {
    SerialSettings old = comPort1_->Settings();
    comPort1_->Settings() = settings;
    return old;
  });
  try {
    ReopenIfChanged(before);
  } catch (const std::exception&) {
    // The port closed; the connection test reports when it is opened again.
  }
}

void PortOwner::LoadAndOpenComPort1(const std::string& iniPath) {
  SerialSettings before = links_.Call([this, &iniPath] {
    SerialSettings old = comPort1_->Settings();
    comPort1_->LoadSettings(iniPath);
    return old;
  });
  bool wasOpen = comPort1Open();
  if (wasOpen) {
    ReopenIfChanged(before);
    return;
  }
  links_.Call([this] { comPort1_->Open(); });
  emit comPort1OpenChanged(true);
}

void PortOwner::ReopenIfChanged(const SerialSettings& before) {
  bool reopen = links_.Call([this, &before] {
    return comPort1_->Connected() && !SameSettings(before, comPort1_->Settings());
  });
  if (!reopen) return;
  try {
    links_.Call([this] { comPort1_->Open(); });  // closes, then opens with the new settings
  } catch (...) {
    emit comPort1OpenChanged(false);
    throw;
  }
  emit comPort1OpenChanged(true);
}

bool PortOwner::comPort1Open() {
  return links_.Call([this] { return comPort1_->Connected(); });
}

void PortOwner::PollModemLines() {
  links_.Post([this] {
    std::optional<SerialPort::ModemLines> lines = comPort1_->ReadModemLines();
    const bool cts = lines && lines->cts, dsr = lines && lines->dsr;
    QMetaObject::invokeMethod(this, [this, cts, dsr] {
      if (modemPoll_.isActive()) ShowModemLines(cts, dsr);  // else the port closed meanwhile
    }, Qt::QueuedConnection);
  });
}

void PortOwner::ShowModemLines(bool cts, bool dsr) {
  if (cts == cts_ && dsr == dsr_) return;
  cts_ = cts;
  dsr_ = dsr;
  emit modemLinesChanged(cts, dsr);
}

void PortOwner::ComPort1RxChar(const QString& text) {
  memo1_ += text;
  emit memo1Changed(text);
}

}  // namespace tarvex::settings
