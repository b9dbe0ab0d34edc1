// The service configuration: read once from the settings store at start-up
// and handed, read-only, to every module of the service.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "core/activity_log.h"
#include "config/channel_settings.h"
#include "config/settings_catalogue.h"

namespace tarvex {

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
  int uploadConcurrency = 1;  // UploadConcurrency: files in flight at once
  std::array<int, kChannelCount> pbxType{};  // PBXType of channel n at [n - 1]
  std::array<ChannelConfig, kChannelCount> channels;  // channel n at [n - 1]

  // RawBufferLimit: a channel's buffer past this many bytes, all of them in
  // its raw file, starts again.
  std::size_t rawBufferLimit = static_cast<std::size_t>(DefaultNumber("RawBufferLimit"));
  // RawBacklogLimit: bytes per channel the disk has not taken, kept in
  // memory; past it TCP links pause and serial data is dropped.
  std::size_t rawBacklogLimit = static_cast<std::size_t>(DefaultNumber("RawBacklogLimit"));

  std::string probeTarget;  // ProbeTarget
  std::string s3AccessKey;  // S3AccessKey
  std::string s3SecretKey;  // S3SecretKey
  std::string updateSite;   // UpdateSite; empty: no update checks
  std::string updatePublicKey;  // UpdatePublicKey (else the build's key), base64; empty: no self-update
  bool updateAllowHttp = false;  // UpdateAllowHttp: a plain http:// update site may be used

  bool Validated() const { return login == 1; }
  // Updates are checked for only with a site to ask and a key to check them with.
  bool SelfUpdateOn() const { return !updateSite.empty() && !updatePublicKey.empty(); }
};

}  // namespace tarvex
