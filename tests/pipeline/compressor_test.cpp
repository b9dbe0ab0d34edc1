#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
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

// A file that cannot be compressed stays for the next tick, with an error
// line; the files after it go on, and nothing half-written is left behind.
TEST_F(CompressorFixture, FailingFileIsLoggedAndTheOthersGoOn) {
  struct Case {
    const char* name;
    std::function<void()> spoil, mend;
    std::string error;
    bool othersGo;  // false: the fault hits every file alike
  };
  const std::string bad = config.rawDir + "PBX6-20240105605.log";
  const Case cases[] = {
      {"unreadable raw file", [&] { ::chmod(bad.c_str(), 0); }, [&] { ::chmod(bad.c_str(), 0640); },
       " Error = Cannot open " + bad, true},
      {"compressed file cannot be written", [&] { ::chmod(config.upDir.c_str(), 0555); },
       [&] { ::chmod(config.upDir.c_str(), 0755); }, " Error = Cannot create " + config.upDir, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recorded.sink.Clear();
    fs::remove_all(config.gzDir);
    fs::create_directories(config.gzDir);
    Raw("PBX6-20240105605.log", "six");
    for (const auto* name : {"PBX1-20240105601.log", "PBX1-20240105602.log"}) Raw(name, name);
    c.spoil();
    test::RunHonouringFileModes([&] { compressor->GzTimerTimer(); });
    c.mend();

    EXPECT_EQ(test::ReadFile(bad), "six");
    EXPECT_FALSE(fs::exists(config.gzDir + "PBX6-20240105605.log"));
    for (const auto* name : {"PBX1-20240105601.log", "PBX1-20240105602.log"}) {
      EXPECT_EQ(fs::exists(config.rawDir + name), !c.othersGo) << name;
      if (c.othersGo) {
        EXPECT_EQ(Inflate(test::ReadFile(config.gzDir + name)), name);
      }
    }
    EXPECT_TRUE(Listed(config.upDir).empty());
    std::vector<std::string> errors;
    for (const auto& e : recorded.sink.Events())
      if (e.level == 1) errors.push_back(e.message);
    ASSERT_EQ(errors.size(), c.othersGo ? 1u : 3u);
    EXPECT_EQ(errors[0].rfind("Compress Process Item ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.error), std::string::npos) << errors[0];
    EXPECT_EQ(Lines().back(), "Compress Process End");

    // Mended, it goes at the next tick.
    compressor->GzTimerTimer();
    EXPECT_EQ(Inflate(test::ReadFile(config.gzDir + "PBX6-20240105605.log")), "six");
    EXPECT_TRUE(Listed(config.rawDir).empty());
  }
}

// Links and FIFOs in Log/Raw are no raw files of ours: never read, never
// deleted, a warning each tick; the regular files around them go on.
TEST_F(CompressorFixture, LinksAndFifosAreSkippedWithAWarning) {
  test::TempDir outside;
  test::WriteFile(outside / "secret", "not a call record");
  Raw("PBX1-20240105601.log", "one");
  fs::create_symlink(outside / "secret", config.rawDir + "PBX2-20240105601.log");
  fs::create_symlink(config.rawDir + "gone", config.rawDir + "PBX3-20240105601.log");
  ASSERT_EQ(::mkfifo((config.rawDir + "PBX4-20240105601.log").c_str(), 0640), 0);
  compressor->GzTimerTimer();

  EXPECT_EQ(Inflate(test::ReadFile(config.gzDir + "PBX1-20240105601.log")), "one");
  std::vector<std::string> warnings;
  for (const auto& e : recorded.sink.Events())
    if (e.level == 2) warnings.push_back(e.message);
  ASSERT_EQ(warnings.size(), 3u);
  for (const char* name : {"PBX2-20240105601.log", "PBX3-20240105601.log", "PBX4-20240105601.log"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(config.rawDir + name))) << name;
    EXPECT_FALSE(fs::exists(fs::symlink_status(config.gzDir + name))) << name;
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& w) {
                              return w.find(" Skipped " + config.rawDir + name + ": not a regular file") !=
                                     std::string::npos;
                            }),
              1)
        << name;
  }
  EXPECT_EQ(test::ReadFile(outside / "secret"), "not a call record");
  EXPECT_EQ(Lines().back(), "Compress Process End");
  // The file helpers refuse them too, whoever asks.
  EXPECT_THROW(ReadWholeFile(config.rawDir + "PBX2-20240105601.log"), FileError);
  EXPECT_THROW(ReadWholeFile(config.rawDir + "PBX4-20240105601.log"), FileError);
}

// Compressed files hold call records: 0640.
TEST_F(CompressorFixture, CompressedFilesAreForOwnerAndGroup) {
  Raw("PBX1-20240105601.log", "one");
  compressor->GzTimerTimer();
  struct stat st {};
  ASSERT_EQ(::stat((config.gzDir + "PBX1-20240105601.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Peak resident memory of this process, in bytes.
std::size_t PeakResident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

// Hands 48 MiB of records with some noise to `take`, 1 KiB at a time, the
// same every time.
template <typename Take>
void HugeRecords(Take take) {
  std::mt19937 random(11);
  std::string piece;
  for (int i = 0; i < 48 * 1024; ++i) {
    piece.clear();
    while (piece.size() < 1024) piece += "01/05 10:06 " + std::to_string(random() % 100000) + " T1001 00:01:23\r\n";
    take(std::string_view(piece.data(), 1024));
  }
}

// A raw file far larger than any minute should be (a flood) is streamed:
// memory stays at zlib's state and a piece, and the stream is zlib's own.
TEST_F(CompressorFixture, HugeRawFileCompressesInBoundedMemory) {
  const std::string raw = config.rawDir + "PBX1-20240105601.log";
  {
    std::ofstream out(raw, std::ios::binary);
    HugeRecords([&](std::string_view piece) { out.write(piece.data(), static_cast<std::streamsize>(piece.size())); });
  }
  // Start the peak afresh (Linux: "5" to clear_refs resets VmHWM).
  std::ofstream("/proc/self/clear_refs") << "5";
  const std::size_t before = PeakResident();
  compressor->GzTimerTimer();
  const std::size_t grew = PeakResident() - before;
  EXPECT_LT(grew, 8u << 20) << "peak grew by " << grew << " bytes";

  EXPECT_FALSE(fs::exists(raw));
  // The reference: zlib in one call over the whole input.
  std::string input;
  input.reserve(48u << 20);
  HugeRecords([&](std::string_view piece) { input.append(piece); });
  EXPECT_TRUE(test::ReadFile(config.gzDir + "PBX1-20240105601.log") == Compress2(input));
}

}  // namespace
}  // namespace tarvex
