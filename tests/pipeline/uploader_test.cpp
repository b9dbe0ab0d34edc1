/*
 * Tests the upload naming helpers and the Uploader tick, SQSTimerTimer, against one S3-compatible
 * test server holding eight buckets, one per region. The UploadTick fixture builds a fresh
 * configuration in a temporary directory for each test and creates the Uploader lazily. In each
 * tick the Uploader logs a start line, queues each compressed file and tries the regions in order
 * until one stores the file. A stored file is deleted locally and its item is logged as finished,
 * then an end line closes the tick. The tests check this log, the stored objects and their
 * metadata, and what happens with refusals, unreachable or slow endpoints, size limits, untrusted
 * certificates, concurrency, a time budget and a compressor running alongside.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "pipeline/pipeline.h"
#include "pipeline/sigv4.h"
#include "pipeline/upload_names.h"
#include "platform/file_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/recording_sink.h"
#include "tests/support/s3_server.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Both arrays are index-aligned and follow the order in which regions are tried: region r stores
// into kBuckets[r] and is signed for kSigningRegions[r].
const std::array<std::string, 8> kBuckets = {"velloran-US-Main",        "velloran-us-oregon",  "velloran-us-ncalifornia",
                                             "velloran-ireland",        "velloran-singapore",  "velloran-sydney",
                                             "velloran-tokyo",          "velloran-saopaulo"};
const std::array<std::string, 8> kSigningRegions = {"us-east-1",      "us-west-2",      "us-west-1",
                                                    "eu-west-1",      "ap-southeast-1", "ap-southeast-2",
                                                    "ap-northeast-1", "sa-east-1"};

TEST(UploadNames, MetadataBlockOfChannelFiveWithoutPbxType) {
  // The type of channel n is types[n - 1], so channel 5 gets types[4], which is 0. The metadata
  // block joins its header lines with CRLF and has no trailing CRLF.
  const std::array<int, kChannelCount> types = {12, 0, 7, 0, 0, 0, 0, 0};
  const UploadChannel channel = ChannelOfPath("/opt/tarvex/Log/Gz/PBX5-20240105605.log", types);
  EXPECT_EQ(MetadataBlock(UploadMetadata("ACME-0042", channel, 4, "1.5.36.440")),
            "x-amz-meta-accid:ACME-0042\r\nx-amz-meta-pbxtype:0\r\nx-amz-meta-pbxid:5\r\n"
            "x-amz-meta-userlevel:4\r\nx-amz-meta-clip:win\r\nx-amz-meta-cliver:1.5.36.440");
}

TEST(UploadNames, ChannelIsTheHighestPbxNumberInThePath) {
  // The channel is the highest PBX number found anywhere in the path. A number above kChannelCount
  // (PBX9), an underscore after the number or no PBX at all gives channel 0 with type 0.
  const std::array<int, kChannelCount> types = {11, 22, 33, 44, 55, 66, 77, 88};
  struct Case {
    std::string path;
    int channel;
    int type;
  };
  const Case cases[] = {
      {"/a/Log/Gz/PBX3-20240105605.log", 3, 33},
      {"/a/PBX2-site/Log/Gz/PBX1-20240105605.log", 2, 22},
      {"/a/Log/Gz/PBX8-PBX1-x.log", 8, 88},
      {"/a/Log/Gz/PBX9-20240105605.log", 0, 0},
      {"/a/Log/Gz/PBX3_20240105605.log", 0, 0},
      {"/a/Log/Gz/notes.txt", 0, 0},
  };
  for (const auto& c : cases) {
    const UploadChannel channel = ChannelOfPath(c.path, types);
    EXPECT_EQ(channel.number, c.channel) << c.path;
    EXPECT_EQ(channel.pbxType, c.type) << c.path;
  }
  // An object name is the account key, channel, digest and type joined by hyphens, followed by
  // ".log".
  EXPECT_EQ(ObjectName("ACME-0042", {3, 33}, "D41D8CD98F00B204E9800998ECF8427E"),
            "ACME-0042-3-D41D8CD98F00B204E9800998ECF8427E-33.log");
}

TEST(UploadNames, AccountKeyWithControlCharactersIsRefused) {
  // CR/LF, NUL and DEL each make UploadMetadata throw. The NUL case passes a length of 3 so the
  // character survives construction of the string.
  for (const std::string& bad : {std::string("ACME\r\nx-amz-acl:public-read"), std::string("A\0B", 3), std::string("A\x7F")})
    EXPECT_THROW(UploadMetadata(bad, {1, 0}, 4, "1.0.0.1"), std::invalid_argument);
  // Spaces, '+', '/' and non-ASCII bytes are accepted in the account key.
  EXPECT_NO_THROW(UploadMetadata("ACME Corp+1/\xC3\xA9", {1, 0}, 4, "1.0.0.1"));
}

// One real S3-compatible server with the eight buckets for all upload tests;
// each test uses an account key of its own, so object names never meet.
class UploadTick : public ::testing::Test {
 protected:
  // One server, created before the first test and deleted after the last, is shared by the whole
  // suite.
  static void SetUpTestSuite() { server = new test::S3Server({kBuckets.begin(), kBuckets.end()}); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  UploadTick() {
    // The test's own name serves as its account key, so Keys() can pick out this test's objects by
    // prefix.
    config.accId = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    config.login = 1;
    config.packageLevel = 4;
    config.version = "1.5.36.440";
    config.appPath = dir.path().string() + "/";
    config.gzDir = config.appPath + "Log/Gz/";
    config.upDir = config.appPath + "Log/Up/";
    fs::create_directories(config.gzDir);
    // Channel 1 has type 12 and channel 3 has type 7; every other channel has type 0.
    config.pbxType = {12, 0, 7, 0, 0, 0, 0, 0};
    config.probeTarget = "127.0.0.1";
    config.s3AccessKey = test::S3Server::kAccessKey;
    config.s3SecretKey = test::S3Server::kSecretKey;
    // All eight regions point at the same server and differ only in bucket and signing region.
    for (std::size_t r = 0; r < 8; ++r) config.regions[r] = {server->endpoint(), kBuckets[r], kSigningRegions[r]};
  }

  // Made after the test has adjusted the configuration.
  Uploader& uploader() {
    // Built on the first call, so a test must change config, timeouts, concurrency and budget
    // before the first uploader() call.
    if (!uploader_) uploader_ = std::make_unique<Uploader>(config, recorded.log, UploadOptions{timeouts, concurrency, budget});
    return *uploader_;
  }
  std::string Gz(const std::string& name, const std::string& data) {
    test::WriteFile(config.gzDir + name, data);
    return config.gzDir + name;
  }
  std::vector<std::string> Listed() {
    std::vector<std::string> names;
    ListFiles(config.gzDir, names);
    return names;
  }
  // The queue line the uploader is expected to log for item i. FileSizeOf gives the size shown
  // after "Size=>", -1 for an unreadable file.
  std::string Queue(std::size_t i, const std::string& path) {
    return "Queue Process Item " + std::to_string(i) + " Size=>" + std::to_string(FileSizeOf(path)) + " Gz=>" + path;
  }
  Lines Messages() { return recorded.sink.Messages(); }
  // The keys this test's account stored in a bucket.
  std::vector<std::string> Keys(const std::string& bucket) {
    std::vector<std::string> mine;
    for (const auto& key : server->ListKeys(bucket))
      if (key.starts_with(config.accId + "-")) mine.push_back(key);
    return mine;
  }

  static test::S3Server* server;
  test::TempDir dir;
  ServiceConfig config;
  test::RecordedLog recorded;
  S3Timeouts timeouts;
  // One file at a time unless the test changes it.
  int concurrency = 1;
  std::chrono::seconds budget{0};
  std::unique_ptr<Uploader> uploader_;
};

// The suite-wide server pointer, set and cleared by SetUpTestSuite and TearDownTestSuite.
test::S3Server* UploadTick::server = nullptr;

TEST_F(UploadTick, EmptyDirectoryGivesStartThenEnd) {
  // With no files, the tick logs only its opening and closing lines.
  uploader().SQSTimerTimer();
  EXPECT_EQ(Messages(), (Lines{"Upload Process Start", "Upload Process End"}));
}

TEST_F(UploadTick, AccountNotValidatedOnlyLogsTheBypass) {
  // An account that is not logged in stops the tick before any file is handled: there are no start
  // or end lines, and the file stays.
  config.login = 0;
  Gz("PBX1-20240105605.log", "x");
  uploader().SQSTimerTimer();
  EXPECT_EQ(Messages(), (Lines{"Upload Process Bypass for offline status"}));
  EXPECT_TRUE(fs::exists(config.gzDir + "PBX1-20240105605.log"));
}

TEST_F(UploadTick, EachFileBecomesAnObjectWithItsNameBytesAndMetadata) {
  // The explicit length of 26 keeps the NUL and 0xFF bytes, so binary content is carried through
  // byte for byte.
  const std::string three = CompressString(std::string("01/05 10:06 0042 T1001\r\n\0\xFF", 26));
  const std::string five = CompressString("channel five\r\n");
  Gz("PBX3-20240105605.log", three);
  Gz("PBX5-20240105605.log", five);
  const auto listing = Listed();

  uploader().SQSTimerTimer();

  // Item numbers follow the directory listing, so expected lines are built in Listed() order, with
  // each file's own size.
  Lines expected = {"Upload Process Start"};
  for (std::size_t i = 0; i < listing.size(); ++i) {
    expected.push_back("Queue Process Item " + std::to_string(i) + " Size=>" +
                       std::to_string(listing[i].starts_with("PBX3") ? three.size() : five.size()) +
                       " Gz=>" + config.gzDir + listing[i]);
    expected.push_back("Try Upload to velloran-US-Main");
    expected.push_back("Upload Process Item " + std::to_string(i) + " Finished");
  }
  expected.push_back("Upload Process End");
  EXPECT_EQ(Messages(), expected);
  // Every stored file has been removed from the Gz directory.
  EXPECT_TRUE(Listed().empty());

  // Channel 3 gets type 7 from the configuration and channel 5 gets type 0, each under the MD5 of
  // its compressed bytes.
  const std::string key3 = config.accId + "-3-" + Md5Hex(three) + "-7.log";
  const std::string key5 = config.accId + "-5-" + Md5Hex(five) + "-0.log";
  EXPECT_EQ(Keys("velloran-US-Main"), (std::vector<std::string>{key3, key5}));
  EXPECT_EQ(server->GetObject("velloran-US-Main", key3), three);
  EXPECT_EQ(server->GetObject("velloran-US-Main", key5), five);
  const std::map<std::string, std::string> meta3 = {{"accid", config.accId}, {"pbxtype", "7"}, {"pbxid", "3"},
                                                    {"userlevel", "4"},      {"clip", "win"},   {"cliver", "1.5.36.440"}};
  EXPECT_EQ(server->Metadata("velloran-US-Main", key3), meta3);
  EXPECT_EQ(server->Metadata("velloran-US-Main", key5).at("pbxtype"), "0");
  EXPECT_EQ(server->Metadata("velloran-US-Main", key5).at("pbxid"), "5");
}

// The account key is percent-encoded in the object name: a "/" or ".." in
// it cannot add levels to the name or reach another bucket. The metadata
// carries it unchanged.
TEST_F(UploadTick, AccountKeyIsOneSegmentOfTheObjectName) {
  struct Case {
    std::string accId;
    std::string keyPrefix;
  };
  // Every reserved character, '/' included, is percent-encoded. A bare ".." has no slash to encode
  // and stays as it is. An empty account key gives a name that begins with "-1-".
  const Case cases[] = {
      {"AccountKey ACME Corp+1/%?#&=;", "AccountKey%20ACME%20Corp%2B1%2F%25%3F%23%26%3D%3B"},
      {"../../velloran-tokyo/./x", "..%2F..%2Fvelloran-tokyo%2F.%2Fx"},
      {"..", ".."},
      {"", ""},
  };
  for (const Case& c : cases) {
    config.accId = c.accId;
    // A new Uploader is built for each case because the account key changes. The same file name
    // can be reused because the previous upload removed the file.
    Uploader fresh(config, recorded.log);
    const std::string data = CompressString("key test " + c.accId);
    Gz("PBX1-20240105605.log", data);
    fresh.SQSTimerTimer();
    const std::string key = c.keyPrefix + "-1-" + Md5Hex(data) + "-12.log";
    EXPECT_FALSE(fs::exists(config.gzDir + "PBX1-20240105605.log")) << c.accId;
    EXPECT_EQ(server->GetObject("velloran-US-Main", key), data) << c.accId;
    EXPECT_EQ(server->Metadata("velloran-US-Main", key).at("accid"), c.accId);
  }
  // No key in the bucket holds a '/', and the ".." case stored nothing in the tokyo bucket.
  for (const auto& key : server->ListKeys("velloran-US-Main")) EXPECT_EQ(key.find('/'), std::string::npos) << key;
  EXPECT_TRUE(server->ListKeys("velloran-tokyo").empty());
}

TEST_F(UploadTick, FirstRegionClosedSecondAccepts) {
  // A closed loopback port refuses the connection, so the first region fails at once and the file
  // goes to the second.
  config.regions[0].endpoint = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
  const std::string path = Gz("PBX3-20240105605.log", CompressString("oregon"));
  const std::string queue = Queue(0, path);
  std::vector<std::pair<bool, std::string>> outcomes;
  // The outcome callback fires once per file, with whether the file was stored and a text naming
  // the file, its object and the bucket.
  uploader().OnOutcome([&](bool stored, const std::string& detail) { outcomes.emplace_back(stored, detail); });
  uploader().SQSTimerTimer();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].first);
  EXPECT_TRUE(outcomes[0].second.starts_with("PBX3-20240105605.log stored as " + config.accId + "-3-"));
  EXPECT_TRUE(outcomes[0].second.ends_with(" in velloran-us-oregon")) << outcomes[0].second;

  const auto lines = Messages();
  ASSERT_EQ(lines.size(), 7u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Upload Process Start");
  EXPECT_EQ(lines[1], queue);
  EXPECT_EQ(lines[2], "Try Upload to velloran-US-Main");
  EXPECT_TRUE(lines[3].starts_with("Upload to velloran-US-Main Error =")) << lines[3];
  EXPECT_GT(lines[3].size(), std::string("Upload to velloran-US-Main Error =").size());
  // Events and Messages list the same entries in the same order, so the fourth event is the error
  // line, logged at level 1.
  EXPECT_EQ(recorded.sink.Events()[3].level, 1);
  EXPECT_EQ(lines[4], "Try Upload to velloran-us-oregon");
  EXPECT_EQ(lines[5], "Upload Process Item 0 Finished");
  EXPECT_EQ(lines[6], "Upload Process End");
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(Keys("velloran-us-oregon").size(), 1u);
  EXPECT_TRUE(Keys("velloran-US-Main").empty());
}

// Every attempt of a file fails: the eight regions are tried in order, the
// file stays, and the tick goes on with the next file.
void ExpectAllRegionsTried(const Lines& lines, std::size_t from, const std::string& errorText) {
  // Starting at from, there must be sixteen lines: for each bucket in order, a Try line followed
  // by an Error line that contains errorText.
  ASSERT_GE(lines.size(), from + 16) << ::testing::PrintToString(lines);
  for (std::size_t r = 0; r < 8; ++r) {
    EXPECT_EQ(lines[from + 2 * r], "Try Upload to " + kBuckets[r]);
    EXPECT_TRUE(lines[from + 2 * r + 1].starts_with("Upload to " + kBuckets[r] + " Error =")) << lines[from + 2 * r + 1];
    EXPECT_NE(lines[from + 2 * r + 1].find(errorText), std::string::npos) << lines[from + 2 * r + 1];
  }
}

TEST_F(UploadTick, WrongSecretIsRefusedEverywhereAndFilesStay) {
  // Every region answers 403 SignatureDoesNotMatch, so each file is refused eight times.
  config.s3SecretKey = "not-the-secret";
  Gz("PBX1-20240105605.log", CompressString("one"));
  Gz("PBX3-20240105605.log", CompressString("three"));
  int refusedFiles = 0;
  uploader().OnOutcome([&](bool stored, const std::string& detail) {
    EXPECT_FALSE(stored);
    EXPECT_NE(detail.find("refused by every region; last error: HTTP 403"), std::string::npos) << detail;
    ++refusedFiles;
  });
  uploader().SQSTimerTimer();
  EXPECT_EQ(refusedFiles, 2);

  // The storage's refusals also come through the error event.
  Lines attempts;
  int refusals = 0;
  for (const auto& e : recorded.sink.Events()) {
    if (e.message.starts_with("Upload Process Error Code =403 Desc = SignatureDoesNotMatch")) {
      ++refusals;
      EXPECT_EQ(e.level, 1);
    } else {
      attempts.push_back(e.message);
    }
  }
  // Two files times eight regions gives 16 refusal events. The other lines are the start line,
  // then for each file one queue line plus sixteen attempt lines, then the end line: 1 + 2*17 + 1.
  EXPECT_EQ(refusals, 16);
  ASSERT_EQ(attempts.size(), 1u + 2 * 17 + 1) << ::testing::PrintToString(attempts);
  EXPECT_TRUE(attempts[1].starts_with("Queue Process Item 0 "));
  ExpectAllRegionsTried(attempts, 2, "SignatureDoesNotMatch");
  EXPECT_TRUE(attempts[18].starts_with("Queue Process Item 1 "));
  ExpectAllRegionsTried(attempts, 19, "SignatureDoesNotMatch");
  EXPECT_EQ(attempts.back(), "Upload Process End");
  EXPECT_EQ(Listed().size(), 2u);
  for (const auto& bucket : kBuckets) EXPECT_TRUE(Keys(bucket).empty()) << bucket;
}

TEST_F(UploadTick, FileFailingOnAllRegionsStaysAndTheNextIsSent) {
  // A compressed file that cannot be read (size -1) is still tried.
  fs::create_symlink(config.gzDir + "gone", config.gzDir + "PBX2-20240105605.log");
  Gz("PBX3-20240105605.log", CompressString("three"));
  const auto listing = Listed();
  uploader().SQSTimerTimer();

  const auto lines = Messages();
  std::size_t at = 1;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (listing[i] == "PBX2-20240105605.log") {
      EXPECT_EQ(lines.at(at), "Queue Process Item " + std::to_string(i) + " Size=>-1 Gz=>" + config.gzDir + listing[i]);
      ExpectAllRegionsTried(lines, at + 1, config.gzDir + "PBX2-20240105605.log");
      // Skips the queue line and the sixteen attempt lines of the failing file.
      at += 17;
    } else {
      EXPECT_TRUE(lines.at(at).starts_with("Queue Process Item " + std::to_string(i)));
      EXPECT_EQ(lines.at(at + 1), "Try Upload to velloran-US-Main");
      EXPECT_EQ(lines.at(at + 2), "Upload Process Item " + std::to_string(i) + " Finished");
      at += 3;
    }
  }
  EXPECT_EQ(lines.at(at), "Upload Process End");
  EXPECT_EQ(Listed(), (std::vector<std::string>{"PBX2-20240105605.log"}));
  EXPECT_EQ(Keys("velloran-US-Main").size(), 1u);
}

TEST_F(UploadTick, SizeLimitIsInclusiveAndLargerFilesAreNamedAtEveryTick) {
  // A file of exactly 102400 bytes is sent; one byte more is kept back.
  std::string limit(102400, 'a'), over(102401, 'b');
  limit[0] = 'x';  // distinct bytes, distinct digests
  const std::string atLimit = Gz("PBX1-20240105605.log", limit);
  const std::string tooLarge = Gz("PBX2-20240105605.log", over);

  // Two ticks on the same Uploader: the oversized file is queued and warned about at level 2 in
  // each tick, with its path and size, but it is never tried. Only the first tick has a Try line,
  // for the file at the limit, which is gone by the second tick.
  for (int tick = 0; tick < 2; ++tick) {
    recorded.sink.Clear();
    uploader().SQSTimerTimer();
    const auto events = recorded.sink.Events();
    int warnings = 0;
    for (const auto& e : events) {
      if (e.level != 2) continue;
      ++warnings;
      EXPECT_NE(e.message.find(tooLarge), std::string::npos) << e.message;
      EXPECT_NE(e.message.find("102401"), std::string::npos) << e.message;
    }
    EXPECT_EQ(warnings, 1) << "tick " << tick;
    const auto lines = Messages();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.starts_with("Queue Process Item") && l.ends_with(tooLarge); }),
              lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("Try Upload"); }),
              tick == 0 ? 1 : 0);
    EXPECT_EQ(lines.back(), "Upload Process End");
  }
  EXPECT_FALSE(fs::exists(atLimit));
  EXPECT_EQ(test::ReadFile(tooLarge), over);
  const std::string key = config.accId + "-1-" + Md5Hex(limit) + "-12.log";
  EXPECT_EQ(server->GetObject("velloran-US-Main", key), limit);
}

TEST_F(UploadTick, MissingCredentialsFailEachAttemptClearly) {
  // With empty credentials, every region's attempt fails with a message naming the settings to
  // fill in, and the file stays.
  config.s3AccessKey.clear();
  config.s3SecretKey.clear();
  Gz("PBX1-20240105605.log", CompressString("one"));
  uploader().SQSTimerTimer();
  const auto lines = Messages();
  ExpectAllRegionsTried(lines, 2, "No storage credentials: set S3AccessKey and S3SecretKey");
  EXPECT_EQ(lines.back(), "Upload Process End");
  EXPECT_EQ(Listed().size(), 1u);
}

TEST_F(UploadTick, AccountKeyWithControlCharactersIsNotSent) {
  // The account key is checked when the file is handled. The tick stops after the queue line with
  // one exception at level 1: there is no Try line and no end line, and the file stays.
  config.accId = "ACME\r\nx-amz-acl: public-read";
  Gz("PBX1-20240105605.log", CompressString("one"));
  uploader().SQSTimerTimer();
  const auto events = recorded.sink.Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].message, "Upload Process Start");
  EXPECT_TRUE(events[1].message.starts_with("Queue Process Item 0 "));
  EXPECT_TRUE(events[2].message.starts_with("Upload Process Exception Error = The account key AccID holds control"))
      << events[2].message;
  EXPECT_EQ(events[2].level, 1);
  EXPECT_EQ(Listed().size(), 1u);
  for (const auto& key : server->ListKeys("velloran-US-Main")) EXPECT_FALSE(key.starts_with("ACME\r")) << key;
}

TEST_F(UploadTick, ChannelInADirectoryNameWins) {
  // The directory's PBX2 is higher than the file's PBX1, so the object gets channel 2, whose type
  // is 0.
  config.gzDir = config.appPath + "PBX2-site/Log/Gz/";
  fs::create_directories(config.gzDir);
  const std::string data = CompressString("two");
  Gz("PBX1-20240105605.log", data);
  uploader().SQSTimerTimer();
  const std::string key = config.accId + "-2-" + Md5Hex(data) + "-0.log";
  EXPECT_EQ(server->Metadata("velloran-US-Main", key).at("pbxid"), "2");
}

// The storage is reached over HTTPS by default, and a certificate that no
// one vouches for is refused before anything is sent.
TEST_F(UploadTick, UntrustedCertificateIsRefused) {
  test::TempDir certDir;
  // A self-signed certificate gives an HTTPS endpoint that is not trusted, so the handshake fails
  // and no request reaches the handler.
  test::LoopbackHttpServer https(test::MakeSelfSignedCertificate(certDir.path().string()));
  https.server().Put(R"(/.*)", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
  https.Start();
  config.regions[0].endpoint = https.url();
  ASSERT_TRUE(config.regions[0].endpoint.starts_with("https://"));
  const std::string path = Gz("PBX1-20240105605.log", CompressString("tls"));
  uploader().SQSTimerTimer();

  const auto lines = Messages();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[2], "Try Upload to velloran-US-Main");
  EXPECT_TRUE(lines[3].starts_with("Upload to velloran-US-Main Error =")) << lines[3];
  EXPECT_NE(lines[3].find("certificate"), std::string::npos) << lines[3];
  EXPECT_TRUE(https.Requests().empty());
  EXPECT_EQ(lines[4], "Try Upload to velloran-us-oregon");
  // The second region stores the file, so it is still removed.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(UploadTick, StalledEndpointIsGivenUpAfterTheTimeOut) {
  test::LoopbackHttpServer stalled;
  stalled.server().Put(R"(/.*)", [](const httplib::Request&, httplib::Response& res) {
    // The handler holds each request for 4 s, longer than both 1 s time-outs, so the tick must
    // finish well before the reply.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    res.status = 200;
  });
  stalled.Start();
  config.regions[0].endpoint = stalled.url();
  timeouts = {std::chrono::seconds(1), std::chrono::seconds(1)};
  const std::string path = Gz("PBX1-20240105605.log", CompressString("slow"));
  const auto started = std::chrono::steady_clock::now();
  uploader().SQSTimerTimer();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));

  const auto lines = Messages();
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[3].starts_with("Upload to velloran-US-Main Error =")) << lines[3];
  EXPECT_NE(lines[3].find("Timeout"), std::string::npos) << lines[3];
  // After the time-out line come the oregon Try line and then the finished line, in the positions
  // following it.
  EXPECT_EQ(lines[5], "Upload Process Item 0 Finished");
  EXPECT_FALSE(fs::exists(path));
}

// A plain HTTP peer that accepts every PUT shows what goes over the wire:
// one connection for all files, and each request as signed.
TEST_F(UploadTick, OneConnectionServesEveryFileOfATick) {
  test::LoopbackHttpServer peer;
  std::mutex mutex;
  std::vector<int> ports;
  std::vector<httplib::Request> requests;
  peer.server().Put(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard guard(mutex);
    ports.push_back(req.remote_port);
    requests.push_back(req);
    res.status = 200;
  });
  peer.Start();
  // Every region points at this peer, which accepts everything, so all four files go to the first
  // region's bucket.
  for (auto& region : config.regions) region.endpoint = peer.url();
  for (int n = 1; n <= 4; ++n) Gz("PBX" + std::to_string(n) + "-20240105605.log", CompressString(std::to_string(n)));
  uploader().SQSTimerTimer();
  // The peer records the remote port of each request. All four ports being equal means one
  // connection carried every request.
  uploader_.reset();  // closes the connection, so the peer stops at once

  EXPECT_TRUE(Listed().empty());
  ASSERT_EQ(ports.size(), 4u);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), ports[0]), 4) << ::testing::PrintToString(ports);
  for (const auto& request : requests) {
    EXPECT_EQ(request.method, "PUT");
    EXPECT_TRUE(request.path.starts_with("/velloran-US-Main/" + config.accId + "-")) << request.path;
    EXPECT_EQ(request.get_header_value("Content-Type"), "application/octet-stream");
    EXPECT_EQ(request.get_header_value("Content-MD5"), Md5Base64(request.body));
    EXPECT_EQ(request.get_header_value("x-amz-content-sha256"), Sha256Hex(request.body));
    const std::string authorization = request.get_header_value("Authorization");
    // The credential scope is the first region's: us-east-1 and the s3 service.
    EXPECT_TRUE(authorization.starts_with("AWS4-HMAC-SHA256 Credential=S3RVER/")) << authorization;
    EXPECT_NE(authorization.find("/us-east-1/s3/aws4_request"), std::string::npos) << authorization;
    EXPECT_EQ(request.get_header_value("x-amz-meta-clip"), "win");
  }
}

// A region that answers every PUT slowly with a refusal, counting the
// requests it holds at once.
class RefusingRegion {
 public:
  RefusingRegion() {
    peer_.server().Put(R"(/.*)", [this](const httplib::Request&, httplib::Response& res) {
      // Counts this request as in flight and raises the peak to the new count. The loop reloads
      // seen whenever another thread changed it, and stops once the peak is at least the count.
      const int now = ++inFlight_;
      int seen = most_.load();
      while (now > seen && !most_.compare_exchange_weak(seen, now)) {
      }
      // Holding each request for 40 ms lets requests that run at once overlap, so the peak shows
      // them.
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      --inFlight_;
      res.status = 503;
      res.set_content("<Error><Code>SlowDown</Code><Message>Reduce your request rate.</Message></Error>",
                      "application/xml");
    });
    peer_.Start();
  }
  std::string url() const { return peer_.url(); }
  // Returns the peak and resets it to zero for the next run.
  int MostAtOnce() { return most_.exchange(0); }

 private:
  test::LoopbackHttpServer peer_;
  std::atomic<int> inFlight_{0};
  std::atomic<int> most_{0};
};

// Files in flight at once change nothing in what the activity log says of
// each file: every line, in the same order, as when the files go one
// after the other, oldest first.
TEST_F(UploadTick, ConcurrentTickLogsTheSameLinesAsOneAtATime) {
  RefusingRegion refusing;
  config.regions[0].endpoint = refusing.url();
  // Modification times against name order: the oldest file has the last name.
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto place = [&] {
    // File k is named PBX(k%8+1)-2024010560(10+k).log and is made k seconds older than base, so
    // the last name, k = 23, is the oldest file. One more file of 102401 bytes is over the limit
    // and stays.
    for (int k = 0; k < 24; ++k) {
      const std::string path = Gz("PBX" + std::to_string(k % 8 + 1) + "-2024010560" + std::to_string(10 + k) + ".log",
                                  CompressString("file " + std::to_string(k)));
      fs::last_write_time(path, base - std::chrono::seconds(k));
    }
    fs::last_write_time(Gz("PBX2-20240105699.log", std::string(102401, 'b')), base);
  };

  std::vector<Lines> runs;
  // The same files are placed again for each run, since the run before uploaded them. The run with
  // one file in flight is compared with the run with eight.
  for (int inFlight : {1, 8}) {
    place();
    recorded.sink.Clear();
    Uploader uploader(config, recorded.log, UploadOptions{timeouts, inFlight, std::chrono::seconds(0)});
    uploader.SQSTimerTimer();
    // Requests overlap at the refusing region only when more than one file is in flight.
    EXPECT_EQ(refusing.MostAtOnce() > 1, inFlight > 1) << inFlight;
    EXPECT_EQ(Listed(), (std::vector<std::string>{"PBX2-20240105699.log"}));
    runs.push_back(Messages());
  }
  EXPECT_EQ(runs[0], runs[1]);
  const Lines& lines = runs[1];
  ASSERT_GE(lines.size(), 8u);
  // The oldest file comes first: k = 23 gives channel 8 and the name ending "33.log".
  EXPECT_EQ(lines[1], "Queue Process Item 0 Size=>" + std::to_string(CompressString("file 23").size()) + " Gz=>" +
                          config.gzDir + "PBX8-2024010560" + "33.log");
  EXPECT_EQ(lines[2], "Try Upload to velloran-US-Main");
  // The refusal's code and message from the XML body are logged before the attempt's own error
  // line.
  EXPECT_EQ(lines[3], "Upload Process Error Code =503 Desc = SlowDown: Reduce your request rate.");
  EXPECT_TRUE(lines[4].starts_with("Upload to velloran-US-Main Error =HTTP 503 from ")) << lines[4];
  EXPECT_EQ(lines[5], "Try Upload to velloran-us-oregon");
  EXPECT_EQ(lines[6], "Upload Process Item 0 Finished");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.ends_with(" Finished"); }), 24);
  EXPECT_EQ(lines.back(), "Upload Process End");
  // Every refused file went on to the second region, so all 24 are stored there.
  EXPECT_EQ(Keys("velloran-us-oregon").size(), 24u);
}

// A region that does not answer at all costs its time-out once per tick,
// not once per file: the files after the first that found it down skip it
// at once, with their lines still written.
TEST_F(UploadTick, BlackHoledRegionIsSkippedForTheRestOfTheTick) {
  test::BlackHole hole;
  config.regions[0].endpoint = hole.endpoint();
  // Each attempt gives up after 2 s, and four files are in flight at once.
  timeouts = {std::chrono::seconds(2), std::chrono::seconds(10)};
  concurrency = 4;
  for (int k = 0; k < 40; ++k) Gz("PBX1-202401056" + std::to_string(10 + k) + ".log", CompressString(std::to_string(k)));
  const auto started = std::chrono::steady_clock::now();
  uploader().SQSTimerTimer();
  // Each of 40 files waiting its 2 s, four at a time, would take 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));

  EXPECT_TRUE(Listed().empty());
  EXPECT_EQ(Keys("velloran-us-oregon").size(), 40u);
  const Lines lines = Messages();
  const auto count = [&](const std::string& text) {
    return std::count_if(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  };
  const auto waited = count("Upload to velloran-US-Main Error =Timeout was reached");
  EXPECT_GE(waited, 1);
  // Only files whose attempts were already under way when the region was found down wait out the
  // time-out, at most the four in flight. Every other file logs "not tried", and all 40 still log
  // their Try line.
  EXPECT_LE(waited, 4);
  EXPECT_EQ(count("Upload to velloran-US-Main Error =not tried: unreachable since earlier in this upload tick"),
            40 - waited);
  EXPECT_EQ(count("Try Upload to velloran-US-Main"), 40);
}

// With no region answering, the tick ends at its budget: the requests under
// way are cut off there, nothing more is begun, and the files wait.
TEST_F(UploadTick, BlackHoledRegionsDoNotHoldTheTickPastItsBudget) {
  test::BlackHole hole;
  // Every region is black-holed, with a time-out far above the 3 s budget.
  for (auto& region : config.regions) region.endpoint = hole.endpoint();
  timeouts = {std::chrono::seconds(10), std::chrono::seconds(60)};
  concurrency = 2;
  budget = std::chrono::seconds(3);
  for (int k = 0; k < 10; ++k) Gz("PBX1-202401056" + std::to_string(10 + k) + ".log", CompressString(std::to_string(k)));
  const auto started = std::chrono::steady_clock::now();
  uploader().SQSTimerTimer();
  // The tick ends close to its budget rather than waiting out the 10 s time-outs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  EXPECT_EQ(Listed().size(), 10u);
  const auto events = recorded.sink.Events();
  ASSERT_GE(events.size(), 2u);
  // The last two events are a level-2 warning naming the budget and the ten waiting files, then
  // the end line.
  EXPECT_EQ(events[events.size() - 2].message, "Upload Process Time Budget of 3 s used up; 10 files wait for the next tick");
  EXPECT_EQ(events[events.size() - 2].level, 2);
  EXPECT_EQ(events.back().message, "Upload Process End");
}

// Compression (main thread) and upload (network thread) run at once: every
// raw file must arrive exactly once, whole, under the digest of its bytes.
TEST_F(UploadTick, OverlappingCompressionAndUploadLoseNothing) {
  config.rawDir = config.appPath + "Log/Raw/";
  fs::create_directories(config.rawDir);
  fs::create_directories(config.upDir);
  // No channel is writing: every raw file is a finished minute.
  struct NoneCurrent : CurrentRawFiles {
    // No raw file counts as still being written, so the compressor takes every one.
    bool IsCurrentRawFile(const std::string&) const override { return false; }
  } noneCurrent;
  Compressor compressor(config, noneCurrent, recorded.log);
  // A fixed seed gives the same content on every run; each byte lies between 32 and 95.
  std::mt19937 random(11);
  std::map<std::string, std::string> raw;  // name -> content
  for (int i = 0; i < 24; ++i) {
    std::string data(20000 + 1500 * i, '\0');
    for (auto& c : data) c = static_cast<char>(random() % 64 + 32);
    const std::string name = "PBX" + std::to_string(i % 8 + 1) + "-2024010560" + std::to_string(i) + ".log";
    test::WriteFile(config.rawDir + name, data);
    raw[name] = data;
  }

  std::atomic<bool> compressed{false};
  std::thread network([&] {
    while (!compressed || !Listed().empty()) uploader().SQSTimerTimer();
  });
  for (const auto& [name, data] : raw) {
    (void)data;
    compressor.GzTimerTimer();  // one tick per file keeps the two threads meeting
  }
  compressed = true;
  network.join();

  std::vector<std::string> staged;
  ListFiles(config.upDir, staged);
  // Nothing is left in the Up directory or the raw directory.
  EXPECT_TRUE(staged.empty());
  std::vector<std::string> left;
  ListFiles(config.rawDir, left);
  EXPECT_TRUE(left.empty());
  std::vector<std::string> expected;
  for (const auto& [name, data] : raw) {
    const UploadChannel channel = ChannelOfPath(name, config.pbxType);
    // The expected names assume that CompressString gives the same bytes as the compressor, so
    // each name carries the digest of the compressed file.
    expected.push_back(ObjectName(config.accId, channel, Md5Hex(CompressString(data))));
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Keys("velloran-US-Main"), expected);
}

}  // namespace
}  // namespace tarvex
