// The storage regions an upload tries, in order: each row's default
// endpoint (the setting S3Endpoint<row> overrides it), bucket and signing
// region. The service and the settings catalogue both read this table.
#pragma once

#include <array>
#include <string_view>

namespace tarvex {

struct RegionRow {
  std::string_view endpoint;
  std::string_view bucket;
  std::string_view signingRegion;
};

inline constexpr std::array<RegionRow, 8> kRegionRows = {{
    {"https://s3.amazonaws.com", "velloran-US-Main", "us-east-1"},
    {"https://s3.us-west-2.amazonaws.com", "velloran-us-oregon", "us-west-2"},
    {"https://s3.us-west-1.amazonaws.com", "velloran-us-ncalifornia", "us-west-1"},
    {"https://s3.eu-west-1.amazonaws.com", "velloran-ireland", "eu-west-1"},
    {"https://s3.ap-southeast-1.amazonaws.com", "velloran-singapore", "ap-southeast-1"},
    {"https://s3.ap-southeast-2.amazonaws.com", "velloran-sydney", "ap-southeast-2"},
    {"https://s3.ap-northeast-1.amazonaws.com", "velloran-tokyo", "ap-northeast-1"},
    {"https://s3.sa-east-1.amazonaws.com", "velloran-saopaulo", "sa-east-1"},
}};

}  // namespace tarvex
