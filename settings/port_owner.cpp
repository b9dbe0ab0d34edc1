#include "settings/port_owner.h"

#include <QMetaObject>

#include "links/serial_port.h"
#include "platform/app_directory.h"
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
      QMetaObject::invokeMethod(this, [this, text] { SerialRxChar(text); }, Qt::QueuedConnection);
    });
    comPort1_->OnLost([this](const std::string&) {
      QMetaObject::invokeMethod(this, [this] { emit serialOpenChanged(false); }, Qt::QueuedConnection);
    });
  });
  // The lines give no event of their own on every device: they are read
  // ten times a second while the port is open.
  modemPoll_.setInterval(kModemPollMs);
  connect(&modemPoll_, &QTimer::timeout, this, &PortOwner::PollModemLines);
  connect(this, &PortOwner::serialOpenChanged, this, [this](bool open) {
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

void PortOwner::ApplySerialSettings(const SerialSettings& settings) {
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

void PortOwner::LoadAndOpenSerialPort(const std::string& iniPath) {
  SerialSettings before = links_.Call([this, &iniPath] {
    SerialSettings old = comPort1_->Settings();
    comPort1_->LoadSettings(iniPath);
    return old;
  });
  bool wasOpen = serialPortOpen();
  if (wasOpen) {
    ReopenIfChanged(before);
    return;
  }
  links_.Call([this] { comPort1_->Open(); });
  emit serialOpenChanged(true);
}

void PortOwner::ReopenIfChanged(const SerialSettings& before) {
  bool reopen = links_.Call([this, &before] {
    return comPort1_->Connected() && !SameSettings(before, comPort1_->Settings());
  });
  if (!reopen) return;
  try {
    links_.Call([this] { comPort1_->Open(); });  // closes, then opens with the new settings
  } catch (...) {
    emit serialOpenChanged(false);
    throw;
  }
  emit serialOpenChanged(true);
}

bool PortOwner::serialPortOpen() {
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

void PortOwner::SerialRxChar(const QString& text) {
  relay_ += text;
  emit relayChanged(text);
}

}  // namespace tarvex::settings
