// The connection test behind the "Open" button, free of any toolkit: opens
// the active channel's stored link (the one serial-port object, the telnet
// client with its login, or the listening port that a PBX calls) with the
// service's own link code, and keeps what the view shows: the terminal
// text, the time of the last arrival and the five status lights. Link work
// runs on link threads; the view is told on its user-interface thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "settings_core/form_view.h"
#include "settings_core/link_thread.h"
#include "settings_core/serial_port_owner.h"
#include "settings_core/ui_thread.h"

namespace tarvex {
struct ChannelConfig;
class TcpListenLink;
class TelnetLink;
}  // namespace tarvex

namespace tarvex::settings {

// The five lights, ComLed1 to ComLed5.
enum class Led { Con, Cts, Dsr, Rx, Tx };

// What the connection test asks of a view. Every member runs on the
// user-interface thread except Post (any thread; see FormView::Post).
class ConnectionView {
 public:
  virtual ~ConnectionView() = default;
  virtual void Post(std::function<void()> work) = 0;
  virtual void SetLed(Led led, bool lit) = 0;
  // Memo1: its whole text (lines end with "\n"), or text added at its end
  // (continuing its last line; a "\n" in it starts a new one). Scrolled to
  // the end either way.
  virtual void SetTerminal(const std::string& text) = 0;
  virtual void AppendTerminal(const std::string& text) = 0;
  // Label11 after an arrival at `when`: ArrivalCaption() with the date and
  // time in the user's short date and long time format.
  virtual void ShowArrival(std::chrono::system_clock::time_point when) = 0;
  virtual void ShowMessage(MessageKind kind, const std::string& text) = 0;
  // The telnet connect and login have ended (false: the error was shown).
  virtual void TelnetOpenFinished(bool /*ok*/) {}
};

// Turns received bytes into terminal text: CR LF, CR and LF each end a
// line, also when a CR LF pair is split between two arrivals; bytes are
// shown one character per byte.
class TerminalText {
 public:
  std::string Convert(const std::string& bytes);

 private:
  bool lastWasCr_ = false;
};

// The terminal's text, kept to the newest kLimit bytes: when it grows past
// that, the oldest lines go, a quarter of the limit at a time, so that a
// PBX that talks for days costs neither memory nor a redraw per arrival.
class TerminalBuffer {
 public:
  static constexpr std::size_t kLimit = 256 * 1024;

  explicit TerminalBuffer(std::string start) : text_(std::move(start)) {}
  const std::string& text() const { return text_; }
  // Replaces the text; returns what the view must show.
  const std::string& Set(std::string text);
  // Adds at the end. Returns false when only `added` needs adding on the
  // view, true when old text was dropped and the view must show text() whole.
  bool Append(const std::string& added);

 private:
  bool Trim();
  std::string text_;
};

class ConnectionSession : private SerialPortListener {
 public:
  // Lit this long after each arrival.
  static constexpr std::chrono::milliseconds kRxLight{150};

  // `port` is the one serial-port object; it must outlive this object.
  ConnectionSession(ConnectionView& view, SerialPortOwner& port);
  ~ConnectionSession() override;  // closes the telnet link and the listening port
  ConnectionSession(const ConnectionSession&) = delete;
  ConnectionSession& operator=(const ConnectionSession&) = delete;

  // "Open" for channel n, from the stored settings only.
  void Open(int channel);

  bool telnetConnected();
  // The port listened on for a PBX that calls; 0 while none is.
  int listeningPort();

 private:
  void RelayChanged(const std::string& added) override;
  void OpenChanged(bool open) override;
  void ModemLinesChanged(bool cts, bool dsr) override;

  void OpenSerial(int channel);
  // ConPort<n>, or nothing after `error` and the reason were shown.
  std::optional<int> StoredPort(const ChannelConfig& config, const char* error);
  void OpenTelnet(const ChannelConfig& config);
  void OpenListen(const ChannelConfig& config);
  void TelnetFinished(const std::string& error);
  void TelnetData(const std::string& bytes);
  // A line about the listening port; it is no arrival.
  void ShowListenEvent(const std::string& text);
  void ShowTerminal(const std::string& added, bool whole);
  void Arrived();

  ConnectionView& view_;
  SerialPortOwner& port_;
  TerminalBuffer terminal_;
  TerminalText serialText_;
  // The terminal shows exactly the relay buffer (no other line since the
  // last serial arrival): new serial data can simply be added at its end.
  bool terminalIsRelay_ = false;
  bool telnetBusy_ = false;  // connect or login under way
  unsigned rxArrivals_ = 0;  // the Rx light goes out after the last one
  LinkThread tcpThread_;
  std::unique_ptr<TelnetLink> telnet_;         // used on tcpThread_ only
  std::unique_ptr<TcpListenLink> listenLink_;  // used on tcpThread_ only
  struct Timer;
  std::unique_ptr<Timer> rxTimer_;  // on tcpThread_
  UiThread ui_;
};

}  // namespace tarvex::settings
