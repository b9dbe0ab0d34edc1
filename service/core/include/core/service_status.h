// What the running service tells an administrator: its version, each
// channel's link state and the last upload's result. The host writes it to
// <AppPath>/Log/status.json every few seconds and at stop; `tarvexctl
// status` reads it. Modules report through this object from any thread.
//
// File format (JSON object):
//   "pid"        process id of the service, 0 after a clean stop
//   "version"    the service's version string
//   "started", "updated"   UTC times, "YYYY-MM-DDTHH:MM:SSZ"
//   "channels"   array of {"number", "enabled", "link" ("serial"|"telnet"|"listen"|"none"),
//                "state" (free text such as "open", "connected", "reconnecting", "closed";
//                a "listen" channel, whose PBX calls the collector, shows "listening on
//                port 5000", "connected 192.168.1.20" (the PBX's address) or "not
//                listening (<reason>), retrying")}
//   "lastUpload" {"time", "ok" (bool), "detail"} or null before the first upload
//   "update"     {"time", "detail"} the last word of the update's download (started,
//                bytes received so far, finished, failed), or null before the first download
//   "startUpFailure" {"setting" (the setting that could not be read, or ""), "message"};
//                only when the start-up failed
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "config/settings_catalogue.h"

namespace tarvex {

class ServiceStatus {
 public:
  explicit ServiceStatus(std::string version);

  // channel is 1..8; link is "serial", "telnet", "listen" or "none".
  void SetLink(int channel, bool enabled, const std::string& link, const std::string& state);
  void SetLinkState(int channel, const std::string& state);
  void SetLastUpload(bool ok, const std::string& detail);
  // Why the start-up failed; `setting` is the one whose value could not be
  // read, empty when the failure is not about one.
  void SetStartUpFailure(const std::string& setting, const std::string& message);
  void SetUpdate(const std::string& detail);

  // The JSON text; `running` false writes pid 0.
  std::string ToJson(bool running) const;

  // Writes the file durably; errors are ignored (the status is a courtesy,
  // collection must not depend on it).
  void WriteTo(const std::string& path, bool running) const;

 private:
  struct Channel {
    bool enabled = false;
    std::string link = "none";
    std::string state = "closed";
  };
  struct Upload {
    std::string time;
    bool ok;
    std::string detail;
  };
  mutable std::mutex mutex_;
  std::string version_;
  std::string started_;
  std::array<Channel, kChannelCount> channels_;
  std::optional<Upload> lastUpload_;
  std::optional<std::pair<std::string, std::string>> startUpFailure_;  // setting, message
  struct Update {
    std::string time;
    std::string detail;
  };
  std::optional<Update> update_;
};

}  // namespace tarvex
