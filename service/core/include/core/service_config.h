// The service configuration: read once from the settings store at start-up
// and handed, read-only, to every module of the service.
#pragma once

#include <array>
#include <functional>
#include <string>

#include "core/activity_log.h"
#include "shared/settings_catalogue.h"
#include "shared/settings_store.h"

namespace tarvex {

// A value read at start-up whose parse error is raised where the value is
// used: a malformed channel setting stops the opening at that channel,
// after the channels before it have opened.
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
    }
    return c;
  }
  // Throws SettingsError when the stored text was not valid.
  const T& Get() const {
    if (!error_.empty()) throw SettingsError(error_);
    return value_;
  }

 private:
  T value_{};
  std::string error_;
};

// How channel n reaches its PBX, as stored.
struct ChannelConfig {
  Checked<bool> enabled;  // PBXEnable<n>
  Checked<int> conType;   // ConType<n>: kConTypeSerial, kConTypeTelnet, kConTypeListen
  std::string ip;         // ConIP<n>: the telnet host, or the only address a calling PBX may use
  std::string portText;   // ConPort<n> as stored, for the start-up's log line
  Checked<int> port;      // ConPort<n>
  std::string user;       // ConUser<n>
  std::string password;   // ConPassword<n>
};

// Reads channel n's settings from the store; never throws for a malformed
// value (see Checked).
ChannelConfig ReadChannelConfig(int n);

// One row of the upload region table, tried in index order.
struct UploadRegion {
  std::string endpoint;       // base address, "https://host[:port]"
  std::string bucket;
  std::string signingRegion;  // e.g. "us-east-1"
};

struct ServiceConfig {
  std::string accId;      // AccID
  int login = 0;          // Login; 1 = validated account
  int packageLevel = 0;   // PackageLevel, the service tier
  LogSwitches logSwitches;
  std::string version;    // own version string, "a.b.c.d"

  // Directories, each ending with '/'.
  std::string appPath;
  std::string rawDir;     // Log/Raw/
  std::string gzDir;      // Log/Gz/
  std::string upDir;      // Log/Up/ (staging area for files written durably)
  std::string appLogDir;  // Log/App/

  int compressionIntervalS = 0;  // GzTimer, from the cadence table
  int uploadIntervalS = 0;       // SQSTimer

  std::array<UploadRegion, 8> regions;
  std::array<int, kChannelCount> pbxType{};  // PBXType of channel n at [n - 1]
  std::array<ChannelConfig, kChannelCount> channels;  // channel n at [n - 1]

  std::string probeTarget;  // ProbeTarget
  std::string s3AccessKey;  // S3AccessKey
  std::string s3SecretKey;  // S3SecretKey
  std::string updateSite;   // UpdateSite; empty: no update checks
  std::string updatePublicKey;  // UpdatePublicKey, base64; empty: updates are not signature-checked

  bool Validated() const { return login == 1; }
};

}  // namespace tarvex
