#include <zlib.h>

#include <climits>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "pipeline/pipeline.h"
#include "platform/file_helpers.h"

namespace tarvex {

std::string CompressString(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 9, Z_DEFLATED, 15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("Cannot start zlib compression");
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  std::size_t inLeft = data.size();
  std::size_t outDone = 0;
  int rc = Z_OK;
  // zlib counts in 32 bits; feed larger inputs in pieces.
  while (rc != Z_STREAM_END) {
    const auto inPiece = static_cast<uInt>(std::min<std::size_t>(inLeft, UINT_MAX));
    zs.avail_in = inPiece;
    if (out.size() - outDone < 64) out.resize(out.size() * 2 + 64);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + outDone);
    const auto outPiece = static_cast<uInt>(std::min<std::size_t>(out.size() - outDone, UINT_MAX));
    zs.avail_out = outPiece;
    rc = deflate(&zs, inPiece == inLeft ? Z_FINISH : Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("zlib compression failed");
    }
    inLeft -= inPiece - zs.avail_in;
    outDone += outPiece - zs.avail_out;
  }
  deflateEnd(&zs);
  out.resize(outDone);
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
    if (!current_.IsCurrentRawFile(rawPath)) {
      const std::string gzPath = config_.gzDir + names[i];
      // Staged in Log/Up, not beside the target: the upload lists Log/Gz
      // and must never see a half-written file there.
      WriteFileDurably(gzPath, CompressString(ReadWholeFile(rawPath)), config_.upDir);
      // Only now that the compressed file is on disk may the raw one go.
      std::error_code ignored;
      std::filesystem::remove(PathFromUtf8(rawPath), ignored);
      log_.WriteLog(item + " Raw=> " + rawPath + " Gz=>" + gzPath, 0);
    }
    log_.WriteLog(item + " Finished", 0);
  }
  log_.WriteLog("Compress Process End", 0);
}

}  // namespace tarvex
