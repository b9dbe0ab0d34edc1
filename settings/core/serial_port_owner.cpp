#include "settings_core/serial_port_owner.h"

#include <algorithm>
#include <asio.hpp>
#include <chrono>

#include "links/serial_port.h"
#include "platform/app_directory.h"

namespace tarvex::settings {
namespace {

// The lines give no event of their own on every device: they are read ten
// times a second while the port is open.
constexpr std::chrono::milliseconds kModemPoll{100};

bool SameSettings(const SerialSettings& a, const SerialSettings& b) {
  return a.port == b.port && a.baudRate == b.baudRate && a.customBaudRate == b.customBaudRate &&
         a.dataBits == b.dataBits && a.stopBits == b.stopBits && a.parity == b.parity && a.flow == b.flow;
}

}  // namespace

struct SerialPortOwner::Impl {
  LinkThread links;
  std::unique_ptr<SerialPort> port;           // used on links only
  std::unique_ptr<asio::steady_timer> poll;   // used on links only
  bool open = false;                          // as last told, on the user-interface thread
  bool cts = false, dsr = false;
};

SerialPortOwner::SerialPortOwner(PostFunction post)
    : impl_(std::make_unique<Impl>()), programDir_(ResolveAppPath()), ui_(std::move(post)) {
  impl_->links.Call([this] {
    impl_->port = std::make_unique<SerialPort>(impl_->links.loop());
    impl_->poll = std::make_unique<asio::steady_timer>(impl_->links.loop());
    impl_->port->OnReceive([this](std::string_view bytes) {
      ui_.Post([this, added = std::string(bytes)] { Received(added); });
    });
    impl_->port->OnLost([this](const std::string&) { ui_.Post([this] { SetOpen(false); }); });
  });
}

SerialPortOwner::~SerialPortOwner() {
  // No link work may run once the owner is gone.
  impl_->links.Stop();
  impl_->poll.reset();
  impl_->port.reset();
}

void SerialPortOwner::AddListener(SerialPortListener* listener, bool first) {
  listeners_.insert(first ? listeners_.begin() : listeners_.end(), listener);
}

void SerialPortOwner::RemoveListener(SerialPortListener* listener) {
  listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::string SerialPortOwner::ComPortIni(int channel) const { return ComPortIniPath(programDir_, channel); }

SerialSettings SerialPortOwner::Settings() {
  return impl_->links.Call([this] { return impl_->port->Settings(); });
}

void SerialPortOwner::ApplySettings(const SerialSettings& settings) {
  SerialSettings before = impl_->links.Call([this, &settings] {
    SerialSettings old = impl_->port->Settings();
    impl_->port->Settings() = settings;
    return old;
  });
  try {
    ReopenIfChanged(before);
  } catch (const std::exception&) {
    // The port closed; the connection test reports when it is opened again.
  }
}

void SerialPortOwner::LoadAndOpen(const std::string& iniPath) {
  SerialSettings before = impl_->links.Call([this, &iniPath] {
    SerialSettings old = impl_->port->Settings();
    impl_->port->LoadSettings(iniPath);
    return old;
  });
  if (IsOpen()) {
    ReopenIfChanged(before);
    return;
  }
  impl_->links.Call([this] { impl_->port->Open(); });
  SetOpen(true);
}

bool SerialPortOwner::IsOpen() {
  return impl_->links.Call([this] { return impl_->port->Connected(); });
}

void SerialPortOwner::ReopenIfChanged(const SerialSettings& before) {
  const bool reopen = impl_->links.Call(
      [this, &before] { return impl_->port->Connected() && !SameSettings(before, impl_->port->Settings()); });
  if (!reopen) return;
  try {
    impl_->links.Call([this] { impl_->port->Open(); });  // closes, then opens with the new settings
  } catch (...) {
    SetOpen(false);
    throw;
  }
  SetOpen(true);
}

void SerialPortOwner::Received(const std::string& bytes) {
  relay_ += bytes;
  // The newest bytes stay; a quarter of the limit goes at a time, so that
  // the buffer is not moved on every arrival.
  if (relay_.size() > kRelayLimit) relay_.erase(0, relay_.size() - kRelayLimit * 3 / 4);
  for (SerialPortListener* l : std::vector<SerialPortListener*>(listeners_)) l->RelayChanged(bytes);
}

void SerialPortOwner::SetOpen(bool open) {
  const bool changed = open != impl_->open;
  impl_->open = open;
  // Lines are read while open; a closed port shows none.
  impl_->links.Post([this, open] {
    impl_->poll->cancel();
    if (!open) return;
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [this, weak = std::weak_ptr<std::function<void()>>(poll)] {
      std::optional<SerialPort::ModemLines> lines = impl_->port->ReadModemLines();
      const bool cts = lines && lines->cts, dsr = lines && lines->dsr;
      ui_.Post([this, cts, dsr] {
        if (!impl_->open || (cts == impl_->cts && dsr == impl_->dsr)) return;  // closed meanwhile, or no change
        impl_->cts = cts;
        impl_->dsr = dsr;
        for (SerialPortListener* l : std::vector<SerialPortListener*>(listeners_)) l->ModemLinesChanged(cts, dsr);
      });
      impl_->poll->expires_after(kModemPoll);
      impl_->poll->async_wait([next = weak.lock()](const asio::error_code& ec) {
        if (!ec && next) (*next)();
      });
    };
    (*poll)();
  });
  if (changed)
    for (SerialPortListener* l : std::vector<SerialPortListener*>(listeners_)) l->OpenChanged(open);
  if (!open && (impl_->cts || impl_->dsr)) {
    impl_->cts = impl_->dsr = false;
    for (SerialPortListener* l : std::vector<SerialPortListener*>(listeners_)) l->ModemLinesChanged(false, false);
  }
}

}  // namespace tarvex::settings
