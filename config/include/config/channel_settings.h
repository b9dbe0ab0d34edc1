// How a channel reaches its PBX, as stored: read the same way by the
// service at start-up and by the settings application's connection test.
#pragma once

#include <functional>
#include <string>

#include "config/settings_store.h"

namespace tarvex {

// A value read once whose parse error is raised where the value is used:
// in the service a malformed channel setting stops the opening at that
// channel, after the channels before it have opened.
template <typename T>
class Checked {
 public:
  Checked() = default;
  explicit Checked(T value) : value_(std::move(value)) {}
  static Checked Read(const std::function<T()>& read) {
    Checked c;
    try {
      c.value_ = read();
    } catch (const SettingsError& e) {
      c.error_ = e.what();
      c.setting_ = e.Setting();
    }
    return c;
  }
  // Throws SettingsError when the stored text was not valid.
  const T& Get() const {
    if (!error_.empty()) throw SettingsError(error_, setting_);
    return value_;
  }

 private:
  T value_{};
  std::string error_;
  std::string setting_;
};

// How channel n reaches its PBX, as stored.
struct ChannelConfig {
  Checked<bool> enabled;  // PBXEnable<n>
  std::string conTypeText;  // ConType<n> as stored; empty: never chosen
  Checked<int> conType;     // ConType<n>: kConTypeSerial, kConTypeTelnet, kConTypeListen
  std::string ip;         // ConIP<n>: the telnet host, or the only address a calling PBX may use
  std::string listenAddress;  // ListenAddress<n>: the local address listened on; empty: every one
  std::string portText;   // ConPort<n> as stored, for the start-up's log line
  Checked<int> port;      // ConPort<n>
  std::string user;       // ConUser<n>
  std::string password;   // ConPassword<n>
};

// Reads channel n's settings from the store; never throws for a malformed
// value (see Checked).
ChannelConfig ReadChannelConfig(int n);

}  // namespace tarvex
