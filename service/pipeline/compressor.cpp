#include <zlib.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "pipeline/pipeline.h"
#include "platform/file_helpers.h"

namespace tarvex {
namespace {

// One zlib stream made piece by piece, so that a file of any size costs a
// few hundred KiB: zlib's state and one output piece.
class Deflater {
 public:
  using Sink = std::function<void(std::string_view compressed)>;

  Deflater() {
    if (deflateInit2(&zs_, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::runtime_error("Cannot start zlib compression");
  }
  ~Deflater() { deflateEnd(&zs_); }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  void Add(std::string_view data, const Sink& out) {
    // zlib counts in 32 bits; larger inputs go in pieces.
    while (!data.empty()) {
      const std::size_t piece = std::min<std::size_t>(data.size(), UINT_MAX);
      Run(data.substr(0, piece), Z_NO_FLUSH, out);
      data.remove_prefix(piece);
    }
  }
  void Finish(const Sink& out) { Run({}, Z_FINISH, out); }

 private:
  void Run(std::string_view data, int flush, const Sink& out) {
    zs_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs_.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs_.next_out = reinterpret_cast<Bytef*>(piece_.data());
      zs_.avail_out = static_cast<uInt>(piece_.size());
      const int rc = deflate(&zs_, flush);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) throw std::runtime_error("zlib compression failed");
      const std::size_t made = piece_.size() - zs_.avail_out;
      if (made) out(std::string_view(piece_.data(), made));
      if (rc == Z_STREAM_END) return;
      // All input taken and zlib had room left: it needs more input.
      if (flush == Z_NO_FLUSH && zs_.avail_in == 0 && zs_.avail_out != 0) return;
    }
  }

  z_stream zs_{};
  std::vector<char> piece_ = std::vector<char>(1 << 16);
};

// Compresses the raw file into `gzPath`, written aside in `stagingDir`,
// flushed and renamed: the file appears whole or not at all.
void CompressFile(const std::string& rawPath, const std::string& gzPath, const std::string& stagingDir) {
  FileReader raw(rawPath);
  DurableFileWriter gz(gzPath, stagingDir, FileAccess::Private);
  const auto write = [&gz](std::string_view compressed) { gz.Write(compressed); };
  Deflater deflater;
  std::vector<char> chunk(1 << 16);
  while (const std::size_t n = raw.Read(chunk.data(), chunk.size()))
    deflater.Add(std::string_view(chunk.data(), n), write);
  deflater.Finish(write);
  gz.Commit();
}

}  // namespace

std::string CompressString(const std::string& data) {
  std::string out;
  const auto append = [&out](std::string_view compressed) { out.append(compressed); };
  Deflater deflater;
  deflater.Add(data, append);
  deflater.Finish(append);
  return out;
}

Compressor::Compressor(const ServiceConfig& config, const CurrentRawFiles& current, ActivityLog& log)
    : config_(config), current_(current), log_(log) {}

void Compressor::GzTimerTimer() {
  log_.WriteLog("Compress Process Start", 0);
  std::vector<std::string> names;
  ListFiles(config_.rawDir, names);
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string item = "Compress Process Item " + std::to_string(i);
    log_.WriteLog(item, 0);
    const std::string rawPath = config_.rawDir + names[i];
    if (current_.IsCurrentRawFile(rawPath)) {
      // Still being written.
    } else if (!IsRegularFile(rawPath)) {
      // A link could lead anywhere and a FIFO would block the tick: neither
      // is a raw file of ours.
      log_.WriteLog(item + " Skipped " + rawPath + ": not a regular file", 2);
    } else {
      const std::string gzPath = config_.gzDir + names[i];
      try {
        // Staged in Log/Up, not beside the target: the upload lists Log/Gz
        // and must never see a half-written file there.
        CompressFile(rawPath, gzPath, config_.upDir);
        // Only now that the compressed file is on disk may the raw one go.
        std::error_code ignored;
        std::filesystem::remove(PathFromUtf8(rawPath), ignored);
        log_.WriteLog(item + " Raw=> " + rawPath + " Gz=>" + gzPath, 0);
      } catch (const std::exception& e) {
        // One bad file must not hold back the ones after it; it is tried
        // again at the next tick.
        log_.WriteLog(item + " Error = " + e.what(), 1);
      }
    }
    log_.WriteLog(item + " Finished", 0);
  }
  log_.WriteLog("Compress Process End", 0);
}

}  // namespace tarvex
