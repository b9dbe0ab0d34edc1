/*
 * Keeps the administrator-facing status in memory behind one mutex and turns it into the status
 * file's JSON. Setters from any thread replace a channel's entry, the last upload, the update word
 * or the start-up failure, stamping UTC time where the entry has one. ToJson reads everything
 * under the same lock, and WriteTo hands that text to the durable write, swallowing any
 * std::exception.
 */
#include "core/service_status.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "platform/file_helpers.h"
#include "platform/processes.h"

namespace tarvex {
namespace {

// The format yields 20 characters plus the terminator, so the 32-byte buffer always holds it.
std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

ServiceStatus::ServiceStatus(std::string version) : version_(std::move(version)), started_(UtcNow()) {}

void ServiceStatus::SetLink(int channel, bool enabled, const std::string& link, const std::string& state) {
  // Channels outside 1..kChannelCount are dropped without a word; channel n lives at index n - 1,
  // so channel 3 goes to [2].
  if (channel < 1 || channel > kChannelCount) return;
  std::lock_guard guard(mutex_);
  channels_[static_cast<size_t>(channel - 1)] = {enabled, link, state};
}

void ServiceStatus::SetLinkState(int channel, const std::string& state) {
  if (channel < 1 || channel > kChannelCount) return;
  std::lock_guard guard(mutex_);
  channels_[static_cast<size_t>(channel - 1)].state = state;
}

void ServiceStatus::SetLastUpload(bool ok, const std::string& detail) {
  std::lock_guard guard(mutex_);
  lastUpload_ = Upload{UtcNow(), ok, detail};
}

void ServiceStatus::SetStartUpFailure(const std::string& setting, const std::string& message) {
  std::lock_guard guard(mutex_);
  // emplace replaces any earlier failure, so the last one reported is the one written.
  startUpFailure_.emplace(setting, message);
}

void ServiceStatus::SetUpdate(const std::string& detail) {
  std::lock_guard guard(mutex_);
  update_ = Update{UtcNow(), detail};
}

std::string ServiceStatus::ToJson(bool running) const {
  std::lock_guard guard(mutex_);
  nlohmann::json j;
  // A pid of 0 tells readers the service has stopped.
  j["pid"] = running ? CurrentProcessId() : 0;
  j["version"] = version_;
  j["started"] = started_;
  j["updated"] = UtcNow();
  j["channels"] = nlohmann::json::array();
  for (size_t i = 0; i < channels_.size(); ++i) {
    const Channel& c = channels_[i];
    j["channels"].push_back({{"number", i + 1}, {"enabled", c.enabled}, {"link", c.link}, {"state", c.state}});
  }
  if (lastUpload_)
    j["lastUpload"] = {{"time", lastUpload_->time}, {"ok", lastUpload_->ok}, {"detail", lastUpload_->detail}};
  else
    j["lastUpload"] = nullptr;
  // startUpFailure is left out entirely when unset, unlike lastUpload and update, which are
  // written as null.
  if (startUpFailure_)
    j["startUpFailure"] = {{"setting", startUpFailure_->first}, {"message", startUpFailure_->second}};
  if (update_)
    j["update"] = {{"time", update_->time}, {"detail", update_->detail}};
  else
    j["update"] = nullptr;
  // Text from links and servers may hold any byte; never fail on it.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void ServiceStatus::WriteTo(const std::string& path, bool running) const {
  try {
    WriteFileDurably(path, ToJson(running));
  } catch (const std::exception&) {
  }
}

}  // namespace tarvex
