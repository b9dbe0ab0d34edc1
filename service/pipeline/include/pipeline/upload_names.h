// What an upload carries besides the bytes: the object name, the channel a
// compressed file belongs to, and the metadata headers.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/http_client.h"
#include "config/settings_catalogue.h"

namespace tarvex {

// Files above this many bytes are not uploaded.
inline constexpr std::int64_t kUploadSizeLimit = 102400;

struct UploadChannel {
  int number = 0;   // 1..8; 0 when the path names no channel
  int pbxType = 0;
};

// The channel whose "PBX<n>-" the path contains; the highest n wins.
UploadChannel ChannelOfPath(const std::string& path, const std::array<int, kChannelCount>& pbxTypes);

// The x-amz-meta-* headers in their fixed order. Throws std::invalid_argument
// when the account key holds control characters.
HttpHeaders UploadMetadata(const std::string& accId, const UploadChannel& channel, int packageLevel,
                           const std::string& version);

// The headers as one text: "name:value" lines joined by CR LF, none after
// the last.
std::string MetadataBlock(const HttpHeaders& metadata);

// AccID-n-MD5-PBXType.log, the account key percent-encoded (every byte
// outside A-Z a-z 0-9 - . _ ~), so the name is always one path segment.
std::string ObjectName(const std::string& accId, const UploadChannel& channel, const std::string& md5Hex);

}  // namespace tarvex
