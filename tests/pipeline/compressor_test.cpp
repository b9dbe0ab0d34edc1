#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>
#include <random>

#include "capture/capture.h"
#include "pipeline/pipeline.h"
#include "platform/file_helpers.h"
#include "tests/support/capabilities.h"
#include "tests/support/recording_sink.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using test::Inflate;

// zlib's own one-call compression at level 9 uses window bits 15, memory
// level 8 and the default strategy: the same stream must come out.
std::string Compress2(const std::string& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                      static_cast<uLong>(data.size()), 9),
            Z_OK);
  out.resize(size);
  return out;
}

TEST(CompressString, StandardInflateGivesTheBytesBack) {
  std::mt19937 random(7);
  std::string noise(300000, '\0');
  for (auto& c : noise) c = static_cast<char>(random());
  std::string records;
  for (int i = 0; i < 2000; ++i) records += "01/05 10:06 0042 T1001 00:01:23 5551234\r\n";
  const std::string cases[] = {"", std::string("\0\x01\xFF\r\n\x1A", 6), records, noise};
  for (const auto& data : cases) {
    const std::string stream = CompressString(data);
    ASSERT_GE(stream.size(), 2u);
    EXPECT_EQ(stream.substr(0, 2), "\x78\xDA");
    EXPECT_EQ(Inflate(stream), data);
    EXPECT_EQ(stream, Compress2(data));
  }
  EXPECT_EQ(CompressString(""), std::string("\x78\xDA\x03\x00\x00\x00\x00\x01", 8));
}

struct CompressorFixture : ::testing::Test {
  test::TempDir dir;
  ServiceConfig config;
  test::RecordedLog recorded;
  // The compressor asks the real capture which raw files are current.
  asio::io_context loop;
  PbxChannels channels;
  std::unique_ptr<Capture> capture;
  std::unique_ptr<Compressor> compressor;

  CompressorFixture() {
    config.appPath = dir.path().string() + "/";
    config.rawDir = config.appPath + "Log/Raw/";
    config.gzDir = config.appPath + "Log/Gz/";
    config.upDir = config.appPath + "Log/Up/";
    for (const auto& d : {config.rawDir, config.gzDir, config.upDir}) fs::create_directories(d);
    capture = std::make_unique<Capture>(config, channels, recorded.log, loop);
    compressor = std::make_unique<Compressor>(config, *capture, recorded.log);
  }

  std::string Raw(const std::string& name, const std::string& data) {
    test::WriteFile(config.rawDir + name, data);
    return config.rawDir + name;
  }
  std::vector<std::string> Listed(const std::string& d) {
    std::vector<std::string> names;
    ListFiles(d, names);
    return names;
  }
  std::vector<std::string> Lines() { return recorded.sink.Messages(); }
};

TEST_F(CompressorFixture, EmptyRawDirectoryLogsStartAndEndOnly) {
  compressor->GzTimerTimer();
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Compress Process Start", "Compress Process End"}));
}

TEST_F(CompressorFixture, FinishedFilesAreCompressedAndCurrentOnesLeftAlone) {
  const std::string records = "01/05 10:06 0042 T1001\r\n\0binary\xFF";
  // Channels 1 and 4 are writing their current minute; a finished file of
  // channel 1, one of channel 3 and a file of another name are due.
  Raw("PBX1-20240105606.log", "current one");
  Raw("PBX4-20240105606.log", "current four");
  Raw("PBX1-20240105605.log", records);
  Raw("PBX3-20240105605.log", "");
  Raw("notes.txt", "other");
  channels[0].RawFileName = config.rawDir + "PBX1-20240105606.log";
  channels[3].RawFileName = config.rawDir + "PBX4-20240105606.log";
  const std::map<std::string, std::string> due = {
      {"PBX1-20240105605.log", records}, {"PBX3-20240105605.log", ""}, {"notes.txt", "other"}};

  const auto listing = Listed(config.rawDir);
  compressor->GzTimerTimer();

  std::vector<std::string> expected = {"Compress Process Start"};
  for (std::size_t i = 0; i < listing.size(); ++i) {
    const std::string item = "Compress Process Item " + std::to_string(i);
    expected.push_back(item);
    if (due.count(listing[i]))
      expected.push_back(item + " Raw=> " + config.rawDir + listing[i] + " Gz=>" + config.gzDir + listing[i]);
    expected.push_back(item + " Finished");
  }
  expected.push_back("Compress Process End");
  EXPECT_EQ(Lines(), expected);

  for (const auto& [name, data] : due) {
    EXPECT_FALSE(fs::exists(config.rawDir + name)) << name;
    EXPECT_EQ(Inflate(test::ReadFile(config.gzDir + name)), data) << name;
  }
  EXPECT_EQ(test::ReadFile(config.gzDir + "PBX3-20240105605.log"),
            std::string("\x78\xDA\x03\x00\x00\x00\x00\x01", 8));
  EXPECT_EQ(test::ReadFile(config.rawDir + "PBX1-20240105606.log"), "current one");
  EXPECT_EQ(test::ReadFile(config.rawDir + "PBX4-20240105606.log"), "current four");
  EXPECT_FALSE(fs::exists(config.gzDir + "PBX1-20240105606.log"));
  EXPECT_TRUE(Listed(config.upDir).empty()) << "staging file left behind";
}

TEST_F(CompressorFixture, CurrentFileIsComparedExactlyLetterCaseIncluded) {
  Raw("PBX2-20240105605.log", "due");
  channels[1].RawFileName = config.rawDir + "pbx2-20240105605.log";
  compressor->GzTimerTimer();
  EXPECT_FALSE(fs::exists(config.rawDir + "PBX2-20240105605.log"));
  EXPECT_EQ(Inflate(test::ReadFile(config.gzDir + "PBX2-20240105605.log")), "due");
}

TEST_F(CompressorFixture, SameNamedCompressedFileIsReplaced) {
  test::WriteFile(config.gzDir + "PBX2-20240105605.log", std::string(5000, 'x'));
  Raw("PBX2-20240105605.log", "new minute");
  compressor->GzTimerTimer();
  EXPECT_EQ(Inflate(test::ReadFile(config.gzDir + "PBX2-20240105605.log")), "new minute");
}

// A crash between writing the compressed file and deleting the raw one is
// the same, on disk, as a delete that fails: both files are there.
TEST_F(CompressorFixture, FailedDeleteLosesNothingAndNextTickFinishes) {
  Raw("PBX5-20240105605.log", "five\r\n");
  ::chmod(config.rawDir.c_str(), 0555);
  test::RunHonouringFileModes([&] { compressor->GzTimerTimer(); });
  ::chmod(config.rawDir.c_str(), 0755);

  EXPECT_EQ(test::ReadFile(config.rawDir + "PBX5-20240105605.log"), "five\r\n");
  const std::string first = test::ReadFile(config.gzDir + "PBX5-20240105605.log");
  EXPECT_EQ(Inflate(first), "five\r\n");
  EXPECT_EQ(Lines().back(), "Compress Process End");

  compressor->GzTimerTimer();
  EXPECT_FALSE(fs::exists(config.rawDir + "PBX5-20240105605.log"));
  EXPECT_EQ(test::ReadFile(config.gzDir + "PBX5-20240105605.log"), first);
}

TEST_F(CompressorFixture, FailedWriteEndsTheTickAndLeavesNoPartialFile) {
  Raw("PBX6-20240105605.log", "six");
  ::chmod(config.gzDir.c_str(), 0555);
  EXPECT_THROW(test::RunHonouringFileModes([&] { compressor->GzTimerTimer(); }), FileError);
  ::chmod(config.gzDir.c_str(), 0755);

  EXPECT_EQ(test::ReadFile(config.rawDir + "PBX6-20240105605.log"), "six");
  EXPECT_TRUE(Listed(config.gzDir).empty());
  EXPECT_TRUE(Listed(config.upDir).empty());
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Compress Process Start", "Compress Process Item 0"}));
}

TEST_F(CompressorFixture, UnreadableEntryStopsEveryTickThere) {
  for (const auto* name : {"PBX1-20240105601.log", "PBX1-20240105602.log", "PBX1-20240105603.log"})
    Raw(name, name);
  // An entry that cannot be read, wherever the listing puts it.
  fs::create_symlink(config.rawDir + "gone", config.rawDir + "PBX7-20240105605.log");
  for (int tick = 0; tick < 2; ++tick) {
    const auto listing = Listed(config.rawDir);
    const auto bad = static_cast<std::size_t>(
        std::find(listing.begin(), listing.end(), "PBX7-20240105605.log") - listing.begin());
    recorded.sink.Clear();
    EXPECT_THROW(compressor->GzTimerTimer(), FileError);
    const auto lines = Lines();
    EXPECT_EQ(lines.back(), "Compress Process Item " + std::to_string(bad));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Compress Process End"), 0);
    for (std::size_t i = 0; i < listing.size(); ++i) {
      if (i == bad) continue;
      // Entries before it are done; those after it wait.
      EXPECT_EQ(fs::exists(config.rawDir + listing[i]), i > bad) << listing[i];
      EXPECT_EQ(fs::exists(config.gzDir + listing[i]), i < bad) << listing[i];
    }
  }
  EXPECT_TRUE(fs::is_symlink(config.rawDir + "PBX7-20240105605.log"));
}

}  // namespace
}  // namespace tarvex
