/*
 * Derives what an upload carries besides the bytes: the channel named in a file's path, the
 * x-amz-meta headers, their one-text form and the object name.
 */
#include "pipeline/upload_names.h"

#include <stdexcept>

namespace tarvex {

UploadChannel ChannelOfPath(const std::string& path, const std::array<int, kChannelCount>& pbxTypes) {
  UploadChannel channel;
  for (int n = 1; n <= kChannelCount; ++n) {
    // A later match overwrites an earlier one, so a path holding both "PBX2-" and "PBX5-" gets
    // channel 5.
    if (path.find("PBX" + std::to_string(n) + "-") != std::string::npos) channel = {n, pbxTypes[n - 1]};
  }
  return channel;
}

HttpHeaders UploadMetadata(const std::string& accId, const UploadChannel& channel, int packageLevel,
                           const std::string& version) {
  for (unsigned char c : accId) {
    if (c < 0x20 || c == 0x7F)
      throw std::invalid_argument(
          "The account key AccID holds control characters and is not sent; enter it again in the settings "
          "application");
  }
  return {{"x-amz-meta-accid", accId},
          {"x-amz-meta-pbxtype", std::to_string(channel.pbxType)},
          {"x-amz-meta-pbxid", std::to_string(channel.number)},
          {"x-amz-meta-userlevel", std::to_string(packageLevel)},
          {"x-amz-meta-clip", "win"},
          {"x-amz-meta-cliver", version}};
}

std::string MetadataBlock(const HttpHeaders& metadata) {
  std::string block;
  // Example: headers a=1 and b=2 give "a:1\r\nb:2".
  for (const auto& [name, value] : metadata) block += (block.empty() ? "" : "\r\n") + name + ":" + value;
  return block;
}

// Example: account key "A/B" with channel 3 and PBX type 2 gives "A%2FB-3-<md5>-2.log".
std::string ObjectName(const std::string& accId, const UploadChannel& channel, const std::string& md5Hex) {
  // The account key is the one part that comes from outside: encoded, a
  // "/" or ".." in it cannot add levels to the name or leave the bucket.
  return PercentEncode(accId) + "-" + std::to_string(channel.number) + "-" + md5Hex + "-" + std::to_string(channel.pbxType) +
         ".log";
}

}  // namespace tarvex
