// The delivery pipeline: finished raw files are compressed into Log/Gz
// (Compressor, main thread) and uploaded from there to the storage regions
// in turn (Uploader, network thread). The two meet only in Log/Gz: a
// compressed file appears there whole (written aside in Log/Up, flushed,
// renamed), and the upload reads each file once, whole, so name, digest
// and content always agree.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// How an upload tick sends.
struct UploadOptions {
  S3Timeouts timeouts;
  // Files in flight at once, each over a kept-alive connection of its own;
  // 1 sends one file after the other. The service takes UploadConcurrency.
  int concurrency = 1;
  // Once this much time has passed no file and no region is begun, and the
  // requests under way are cut off at it; the next tick goes on with what
  // is left. Zero: no limit.
  std::chrono::seconds budget{0};
};

// The upload tick: the files of Log/Gz, oldest first, up to
// `concurrency` at a time. Each file's lines are written as one block, in
// the order the files were taken, so the activity log reads as if they had
// gone one after the other. A region that cannot be reached at all is
// skipped for the rest of the tick (its lines still written, its reason
// given at its first failure). Errors are logged; none escapes.
class Uploader {
 public:
  Uploader(const ServiceConfig& config, ActivityLog& log, UploadOptions options = {});
  ~Uploader();
  void SQSTimerTimer();

  // Told the outcome of each file the tick tried to send: stored (with the
  // bucket and object name) or refused by every region (with the last
  // error). For the service's status file; optional. Called on the
  // thread that writes the file's log lines, one call at a time.
  using OutcomeHandler = std::function<void(bool stored, const std::string& detail)>;
  void OnOutcome(OutcomeHandler handler) { onOutcome_ = std::move(handler); }

 private:
  struct Tick;
  struct Sender;

  void Send(Tick& tick, Sender& sender);
  void UploadFile(Tick& tick, Sender& sender, int index, const std::string& name);

  const ServiceConfig& config_;
  ActivityLog& log_;
  UploadOptions options_;
  // One storage client per file in flight, kept between ticks so that their
  // connections stay open.
  std::vector<std::unique_ptr<Sender>> senders_;
  OutcomeHandler onOutcome_;
  std::mutex uploadLock_;  // the compressed-upload lock, held for a whole tick
};

}  // namespace tarvex
