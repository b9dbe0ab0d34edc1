#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "pipeline/pipeline.h"
#include "pipeline/upload_names.h"
#include "platform/file_helpers.h"
#include "platform/probe.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

struct LogLine {
  std::string text;
  int level;
};

// One file's lines and outcome, written together once the file is done.
struct Block {
  std::vector<LogLine> lines;
  std::optional<std::pair<bool, std::string>> outcome;
  void Add(std::string text, int level) { lines.push_back({std::move(text), level}); }
};

// The names in Log/Gz, oldest first (by modification time, then name), so
// that after an outage the backlog goes out in the order it was collected.
std::vector<std::string> OldestFirst(const std::string& dir) {
  std::vector<std::string> names;
  ListFiles(dir, names);
  std::vector<std::pair<fs::file_time_type, std::string>> dated;
  dated.reserve(names.size());
  for (auto& name : names) {
    std::error_code ec;
    const fs::file_time_type when = fs::last_write_time(PathFromUtf8(dir + name), ec);
    dated.emplace_back(ec ? fs::file_time_type::min() : when, std::move(name));
  }
  std::sort(dated.begin(), dated.end());
  names.clear();
  for (auto& entry : dated) names.push_back(std::move(entry.second));
  return names;
}

// Deletes the uploaded file unless it was replaced meanwhile by a newer
// compressed file of the same name, which must wait for its own upload.
void DeleteUploaded(const std::string& path, const std::string& uploaded) {
  try {
    if (ReadWholeFile(path) != uploaded) return;
  } catch (const FileError&) {
    return;
  }
  std::error_code ignored;
  fs::remove(PathFromUtf8(path), ignored);
}

}  // namespace

// A storage client of its own for one file in flight, and the block the
// file being sent writes to. The client's error event (a refusal by the
// storage) goes into that block, in its place among the file's lines.
struct Uploader::Sender {
  Sender(const ServiceConfig& config, S3Timeouts timeouts)
      : storage({config.s3AccessKey, config.s3SecretKey}, timeouts) {
    storage.OnError([this](int code, const std::string& description) {
      if (block) block->Add("Upload Process Error Code =" + std::to_string(code) + " Desc = " + description, 1);
    });
  }
  S3Client storage;
  Block* block = nullptr;
};

// What the files of one tick share.
struct Uploader::Tick {
  Tick(ActivityLog& activityLog, const OutcomeHandler& outcomeHandler, std::vector<std::string> listed,
       std::chrono::seconds budget)
      : log(activityLog), onOutcome(outcomeHandler), names(std::move(listed)) {
    if (budget.count() > 0) deadline = SteadyClock::now() + budget;
  }

  // The time left before the budget is spent; nullopt without a budget.
  std::optional<SteadyClock::duration> Left() const {
    if (!deadline) return std::nullopt;
    return std::max(SteadyClock::duration::zero(), *deadline - SteadyClock::now());
  }
  bool OutOfTime() const {
    const auto left = Left();
    return left && *left <= SteadyClock::duration::zero();
  }

  // The next file to send, with its item index; nullopt once all are taken,
  // the budget is spent or the tick has failed.
  std::optional<int> Take() {
    if (OutOfTime() || failed) return std::nullopt;
    const std::size_t i = next++;
    if (i >= names.size()) return std::nullopt;
    return static_cast<int>(i);
  }

  // Writes the blocks in item order: a file's block waits for those taken
  // before it.
  void Finish(int index, Block block) {
    std::lock_guard guard(mutex);
    done.emplace(index, std::move(block));
    for (auto it = done.find(written); it != done.end(); it = done.find(written)) {
      for (const LogLine& line : it->second.lines) log.WriteLog(line.text, line.level);
      if (it->second.outcome && onOutcome) onOutcome(it->second.outcome->first, it->second.outcome->second);
      done.erase(it);
      ++written;
    }
  }

  // Region r could not be reached at all in this tick: later files skip
  // it at once instead of each waiting for its time-out.
  bool Down(std::size_t r) const { return down[r]; }
  void MarkDown(std::size_t r) { down[r] = true; }

  void Fail(const std::string& message) {
    std::lock_guard guard(mutex);
    if (!failed) error = message;
    failed = true;
  }

  ActivityLog& log;
  const OutcomeHandler& onOutcome;
  const std::vector<std::string> names;
  std::optional<SteadyClock::time_point> deadline;
  std::atomic<std::size_t> next{0};
  std::array<std::atomic<bool>, std::tuple_size_v<decltype(ServiceConfig::regions)>> down{};
  std::atomic<bool> failed{false};
  std::atomic<std::size_t> cutShort{0};  // files stopped by the budget before their regions were all tried

  std::mutex mutex;  // guards what follows
  std::map<int, Block> done;
  int written = 0;
  std::string error;
};

Uploader::Uploader(const ServiceConfig& config, ActivityLog& log, UploadOptions options)
    : config_(config), log_(log), options_(options) {
  options_.concurrency = std::max(1, options_.concurrency);
}

Uploader::~Uploader() = default;

void Uploader::SQSTimerTimer() {
  std::lock_guard guard(uploadLock_);
  ProbeInternetAlwaysTrue(config_.probeTarget, [this](const std::string& message) { log_.WriteLog(message, 1); });
  const bool idle = std::all_of(senders_.begin(), senders_.end(), [](const auto& s) { return s->storage.Idle(); });
  if (!config_.Validated() || !idle) {
    log_.WriteLog("Upload Process Bypass for offline status", 0);
    return;
  }
  try {
    log_.WriteLog("Upload Process Start", 0);
    Tick tick(log_, onOutcome_, OldestFirst(config_.gzDir), options_.budget);

    const std::size_t workers = std::min(static_cast<std::size_t>(options_.concurrency), tick.names.size());
    while (senders_.size() < workers) senders_.push_back(std::make_unique<Sender>(config_, options_.timeouts));
    std::vector<std::thread> helpers;
    helpers.reserve(workers);
    for (std::size_t w = 1; w < workers; ++w) {
      try {
        helpers.emplace_back([this, &tick, w] { Send(tick, *senders_[w]); });
      } catch (const std::system_error&) {
        break;  // no thread to be had: the files go with fewer at once
      }
    }
    if (workers > 0) Send(tick, *senders_[0]);
    for (auto& helper : helpers) helper.join();

    if (tick.failed) throw std::runtime_error(tick.error);
    const std::size_t taken = std::min(tick.next.load(), tick.names.size());
    if (const std::size_t waiting = tick.names.size() - taken + tick.cutShort; waiting > 0)
      log_.WriteLog("Upload Process Time Budget of " + std::to_string(options_.budget.count()) + " s used up; " +
                        std::to_string(waiting) + " files wait for the next tick",
                    2);
    log_.WriteLog("Upload Process End", 0);
  } catch (const std::exception& e) {
    log_.WriteLog(std::string("Upload Process Exception Error = ") + e.what(), 1);
  }
}

void Uploader::Send(Tick& tick, Sender& sender) {
  while (const std::optional<int> index = tick.Take()) {
    Block block;
    sender.block = &block;
    try {
      UploadFile(tick, sender, *index, tick.names[static_cast<std::size_t>(*index)]);
    } catch (const std::exception& e) {
      // Not a failed attempt but one that fails every file (an account key
      // that cannot be sent): the tick ends with it.
      tick.Fail(e.what());
    }
    sender.block = nullptr;
    tick.Finish(*index, std::move(block));
  }
}

void Uploader::UploadFile(Tick& tick, Sender& sender, int index, const std::string& name) {
  Block& block = *sender.block;
  const std::string item = std::to_string(index);
  const std::string path = config_.gzDir + name;
  const std::int64_t size = FileSizeOf(path);
  block.Add("Queue Process Item " + item + " Size=>" + std::to_string(size) + " Gz=>" + path, 0);
  // Each file starts without a channel: one whose path names none goes out
  // as channel 0, never with the previous file's channel.
  const UploadChannel channel = ChannelOfPath(path, config_.pbxType);
  const HttpHeaders metadata = UploadMetadata(config_.accId, channel, config_.packageLevel, config_.version);

  auto tooLarge = [&](std::int64_t bytes) {
    if (bytes <= kUploadSizeLimit) return false;
    block.Add("Upload Process Item " + item + " not sent: " + path + " has " + std::to_string(bytes) +
                  " bytes, more than the limit of " + std::to_string(kUploadSizeLimit) + "; it stays in place",
              2);
    return true;
  };
  if (tooLarge(size)) return;

  // Read once: the name's digest and the bytes sent come from the same copy.
  std::optional<std::string> content;
  std::string lastError;
  for (std::size_t r = 0; r < config_.regions.size(); ++r) {
    const UploadRegion& region = config_.regions[r];
    S3Timeouts timeouts = options_.timeouts;
    if (const auto left = tick.Left()) {
      // Whole seconds, at least one: the HTTP layer's time-outs are seconds.
      const auto seconds = std::chrono::ceil<std::chrono::seconds>(*left);
      if (seconds.count() <= 0) {
        ++tick.cutShort;
        return;
      }
      timeouts.connect = std::min(timeouts.connect, seconds);
      timeouts.request = std::min(timeouts.request, seconds);
    }
    block.Add("Try Upload to " + region.bucket, 0);
    try {
      // The reason was logged with the failure that found the region down.
      if (tick.Down(r)) throw S3Error("not tried: unreachable since earlier in this upload tick");
      if (!content) {
        content = ReadWholeFile(path);
        if (tooLarge(static_cast<std::int64_t>(content->size()))) return;
      }
      const std::string key = ObjectName(config_.accId, channel, Md5Hex(*content));
      sender.storage.PutObject({region.endpoint, region.bucket, region.signingRegion}, key, *content, metadata,
                               timeouts);
      DeleteUploaded(path, *content);
      block.Add("Upload Process Item " + item + " Finished", 0);
      block.outcome = {true, name + " stored as " + key + " in " + region.bucket};
      return;
    } catch (const S3Unreachable& e) {
      lastError = e.what();
      tick.MarkDown(r);
      block.Add("Upload to " + region.bucket + " Error =" + lastError, 1);
    } catch (const std::exception& e) {
      lastError = e.what();
      block.Add("Upload to " + region.bucket + " Error =" + lastError, 1);
    }
  }
  // Every region failed: the file stays for the next tick, the others go on.
  block.outcome = {false, name + " refused by every region; last error: " + lastError};
}

}  // namespace tarvex
