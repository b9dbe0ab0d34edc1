#include <filesystem>
#include <optional>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/upload_names.h"
#include "platform/file_helpers.h"
#include "platform/probe.h"

namespace tarvex {

Uploader::Uploader(const ServiceConfig& config, ActivityLog& log, S3Timeouts timeouts)
    : config_(config), log_(log), storage_({config.s3AccessKey, config.s3SecretKey}, timeouts) {
  storage_.OnError([this](int code, const std::string& description) { StorageError(code, description); });
}

void Uploader::StorageError(int code, const std::string& description) {
  log_.WriteLog("Upload Process Error Code =" + std::to_string(code) + " Desc = " + description, 1);
}

void Uploader::SQSTimerTimer() {
  std::lock_guard guard(uploadLock_);
  ProbeInternetAlwaysTrue(config_.probeTarget, [this](const std::string& message) { log_.WriteLog(message, 1); });
  if (!config_.Validated() || !storage_.Idle()) {
    log_.WriteLog("Upload Process Bypass for offline status", 0);
    return;
  }
  try {
    log_.WriteLog("Upload Process Start", 0);
    std::vector<std::string> names;
    ListFiles(config_.gzDir, names);
    for (std::size_t i = 0; i < names.size(); ++i) UploadFile(static_cast<int>(i), names[i]);
    log_.WriteLog("Upload Process End", 0);
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("Upload Process Exception Error = ") + e.what(), 1);
  }
}

namespace {

// Deletes the uploaded file unless it was replaced meanwhile by a newer
// compressed file of the same name, which must wait for its own upload.
void DeleteUploaded(const std::string& path, const std::string& uploaded) {
  try {
    if (ReadWholeFile(path) != uploaded) return;
  } catch (const FileError&) {
    return;
  }
  std::error_code ignored;
  std::filesystem::remove(PathFromUtf8(path), ignored);
}

}  // namespace

void Uploader::UploadFile(int index, const std::string& name) {
  const std::string item = std::to_string(index);
  const std::string path = config_.gzDir + name;
  const std::int64_t size = FileSizeOf(path);
  log_.WriteLog("Queue Process Item " + item + " Size=>" + std::to_string(size) + " Gz=>" + path, 0);
  // Each file starts without a channel: one whose path names none goes out
  // as channel 0, never with the previous file's channel.
  const UploadChannel channel = ChannelOfPath(path, config_.pbxType);
  const HttpHeaders metadata = UploadMetadata(config_.accId, channel, config_.packageLevel, config_.version);

  auto tooLarge = [&](std::int64_t bytes) {
    if (bytes <= kUploadSizeLimit) return false;
    log_.WriteLog("Upload Process Item " + item + " not sent: " + path + " has " + std::to_string(bytes) +
                      " bytes, more than the limit of " + std::to_string(kUploadSizeLimit) + "; it stays in place",
                  2);
    return true;
  };
  if (tooLarge(size)) return;

  // Read once: the name's digest and the bytes sent come from the same copy.
  std::optional<std::string> content;
  std::string lastError;
  for (const UploadRegion& region : config_.regions) {
    log_.WriteLog("Try Upload to " + region.bucket, 0);
    try {
      if (!content) {
        content = ReadWholeFile(path);
        if (tooLarge(static_cast<std::int64_t>(content->size()))) return;
      }
      const std::string key = ObjectName(config_.accId, channel, Md5Hex(*content));
      storage_.PutObject({region.endpoint, region.bucket, region.signingRegion}, key, *content, metadata);
      DeleteUploaded(path, *content);
      log_.WriteLog("Upload Process Item " + item + " Finished", 0);
      if (onOutcome_) onOutcome_(true, name + " stored as " + key + " in " + region.bucket);
      return;
    } catch (const std::exception& e) {
      lastError = e.what();
      log_.WriteLog("Upload to " + region.bucket + " Error =" + lastError, 1);
    }
  }
  // Every region failed: the file stays for the next tick, the others go on.
  if (onOutcome_) onOutcome_(false, name + " refused by every region; last error: " + lastError);
}

}  // namespace tarvex
