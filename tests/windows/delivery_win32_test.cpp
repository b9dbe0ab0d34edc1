// The delivery path on Windows: compression of finished raw files, and the
// upload through WinHTTP to the S3-compatible server that the test run
// starts on loopback (its address in TARVEX_TEST_S3; see with_s3rver.py,
// which also checks the stored object afterwards).
#include <gtest/gtest.h>

#include <filesystem>

#include "capture/capture.h"
#include "pipeline/pipeline.h"
#include "platform/file_helpers.h"
#include "config/upload_regions.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

struct Delivery : ::testing::Test {
  Delivery() {
    config.accId = "WinUpload";
    config.login = 1;
    config.packageLevel = 4;
    config.version = TARVEX_PROJECT_VERSION;
    config.appPath = dir.path().string() + "\\";
    config.rawDir = config.appPath + "Log\\Raw\\";
    config.gzDir = config.appPath + "Log\\Gz\\";
    config.upDir = config.appPath + "Log\\Up\\";
    for (const auto& d : {config.rawDir, config.gzDir, config.upDir}) fs::create_directories(d);
    config.pbxType = {7, 0, 0, 0, 0, 0, 0, 0};
    config.probeTarget = "127.0.0.1";
    config.s3AccessKey = "S3RVER";
    config.s3SecretKey = "S3RVER";
  }

  test::TempDir dir;
  ServiceConfig config;
  test::RecordedLog recorded;
  // The compressor asks the real capture which raw files are current.
  asio::io_context loop;
  PbxChannels channels;
  Capture capture{config, channels, recorded.log, loop};
};

TEST_F(Delivery, FinishedRawFileIsCompressedUnderItsNameAndTheRawFileDeleted) {
  const std::string records("01/05 10:06 0042 T1001 00:01:23 5551234\r\n\0\xFF\n", 45);
  test::WriteFile(config.rawDir + "PBX1-20240105605.log", records);
  Compressor compressor(config, capture, recorded.log);
  compressor.GzTimerTimer();
  EXPECT_FALSE(fs::exists(config.rawDir + "PBX1-20240105605.log"));
  const std::string stream = ReadWholeFile(config.gzDir + "PBX1-20240105605.log");
  EXPECT_EQ(stream.substr(0, 2), "\x78\xDA");
  EXPECT_EQ(test::Inflate(stream), records);
}

// Several files in flight at once, each over a WinHTTP session of its own,
// as on Linux: every one is stored and deleted, and logged as one block.
TEST_F(Delivery, CompressedFilesAreStoredInTheFirstRegionFourAtATimeAndDeleted) {
  const char* endpoint = std::getenv("TARVEX_TEST_S3");
  if (!endpoint) GTEST_SKIP() << "no loopback S3 server (run through with_s3rver.py)";
  for (std::size_t r = 0; r < 8; ++r)
    config.regions[r] = {endpoint, std::string(kRegionRows[r].bucket), "us-east-1"};
  for (int k = 0; k < 10; ++k)
    test::WriteFile(config.gzDir + "PBX1-2024010560" + std::to_string(k) + ".log",
                    CompressString("record " + std::to_string(k) + "\r\n"));
  Uploader uploader(config, recorded.log, UploadOptions{{}, 4, std::chrono::seconds(60)});
  uploader.SQSTimerTimer();
  const auto lines = recorded.sink.Messages();
  EXPECT_TRUE(fs::is_empty(config.gzDir)) << ::testing::PrintToString(lines);
  ASSERT_EQ(lines.size(), 2u + 3 * 10) << ::testing::PrintToString(lines);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(lines[1 + 3 * i].starts_with("Queue Process Item " + std::to_string(i) + " ")) << lines[1 + 3 * i];
    EXPECT_EQ(lines[3 + 3 * i], "Upload Process Item " + std::to_string(i) + " Finished");
  }
}

}  // namespace
}  // namespace tarvex
