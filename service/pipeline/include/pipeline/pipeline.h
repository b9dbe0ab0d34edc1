// The delivery pipeline: finished raw files are compressed into Log/Gz
// (Compressor, main thread) and uploaded from there to the storage regions
// in turn (Uploader, network thread). The two meet only in Log/Gz: a
// compressed file appears there whole (written aside in Log/Up, flushed,
// renamed), and the upload reads each file once, whole, so name, digest
// and content always agree.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "core/activity_log.h"
#include "core/raw_file_state.h"
#include "core/service_config.h"
#include "pipeline/s3_client.h"

namespace tarvex {

// One zlib stream (RFC 1950) of `data`: deflate level 9, window bits 15,
// memory level 8, default strategy. Empty input gives 78 DA 03 00 00 00 00 01.
std::string CompressString(const std::string& data);

// The compression tick. Each finished raw file is streamed through zlib
// into Log/Gz, so a file of any size costs the same small memory. A file
// that cannot be read, compressed or written is logged and stays for the
// next tick; the files after it go on. Entries that are not regular files
// (symbolic links, FIFOs) are skipped with a warning, never read or deleted.
class Compressor {
 public:
  Compressor(const ServiceConfig& config, const CurrentRawFiles& current, ActivityLog& log);
  void GzTimerTimer();

 private:
  const ServiceConfig& config_;
  const CurrentRawFiles& current_;
  ActivityLog& log_;
};

// The upload tick. Errors are logged; none escapes.
class Uploader {
 public:
  Uploader(const ServiceConfig& config, ActivityLog& log, S3Timeouts timeouts = {});
  void SQSTimerTimer();
  // The storage client's error event: logs the code and description.
  void StorageError(int code, const std::string& description);

  // Told the outcome of each file the tick tried to send: stored (with the
  // bucket and object name) or refused by every region (with the last
  // error). For the service's status file; optional.
  using OutcomeHandler = std::function<void(bool stored, const std::string& detail)>;
  void OnOutcome(OutcomeHandler handler) { onOutcome_ = std::move(handler); }

 private:
  void UploadFile(int index, const std::string& name);

  const ServiceConfig& config_;
  ActivityLog& log_;
  S3Client storage_;
  OutcomeHandler onOutcome_;
  std::mutex uploadLock_;  // the compressed-upload lock, held for a whole tick
};

}  // namespace tarvex
