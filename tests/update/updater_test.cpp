// The update against a real update site on loopback: version files and
// program files served by a cpp-httplib server, programs that are stand-ins
// built with stamped versions, and an agent stand-in that records how it was
// started. The test calls the handlers as the host's timers would. The site
// signs what it serves with a publisher's key made by the openssl tool, or
// is made whole by tarvexrelease.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "update/update.h"
#include "update/version_file.h"
#include "platform/file_helpers.h"
#include "platform/version.h"
#include "tests/support/child_process.h"
#include "tests/support/http_server.h"
#include "tests/support/publisher_key.h"
#include "tests/support/recording_sink.h"
#include "tests/support/value_timer.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::BuiltProgram;
using test::ChildProcess;
using test::ReadFile;
using test::TempDir;
using test::WaitFor;

// Both builds come from the same source with different version stamps; only the stamp read by
// ReadFileVersion and the digest tell them apart, so V2 is the newer release in every test below.
const std::string kProgramV1 = BuiltProgram("update_stand_in_1_0_0_1");
const std::string kProgramV2 = BuiltProgram("update_stand_in_2_0_0_2");

// Names a parameterised case after its `name` field.
struct ByName {
  template <typename T>
  std::string operator()(const ::testing::TestParamInfo<T>& p) const {
    return p.param.name;
  }
};

// How the update site sends a program file.
enum class Delivery {
  Whole,     // with its length
  NoLength,  // chunked, no length stated
  CutOnce,   // the first request breaks off in the middle, later ones are whole
};

// One publisher's key for the whole run: making keys costs openssl runs.
const test::PublisherKey& Publisher() {
  // This function-local static is made on the first call only and shared by every test. C++
  // guarantees its initialisation runs once, even when several threads call this at the same time.
  static const test::PublisherKey key;
  return key;
}

// The update site: "/ver.txt" answers POST requests, "/<program>" GET. With
// a signer, each file is served with its signature "<path>.sig" beside it,
// which a test may then replace or withdraw.
class UpdateSite {
 public:
  UpdateSite() {
    // Answers every POST with the current version text and status, whatever the request body
    // holds. It reads both under the lock, and tests set them through SetVersionFile.
    http_.server().Post("/ver.txt", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard guard(mutex_);
      res.status = versionStatus_;
      res.set_content(versionFile_, "text/plain");
    });
    // Only paths made of lower-case letters and dots reach this handler, which covers the program
    // names and their ".sig" files. A path it does not hold gets 404.
    http_.server().Get(R"(/([a-z.]+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard guard(mutex_);
      auto it = programs_.find(req.path);
      if (it == programs_.end()) {
        res.status = 404;
        return;
      }
      // The content is copied into a shared pointer because the provider lambdas run after this
      // handler returns and the lock is released. The copy keeps their bytes intact even if a test
      // replaces or withdraws the entry in the meantime.
      auto data = std::make_shared<std::string>(it->second.content);
      Delivery delivery = it->second.delivery;
      // This is flipped under the lock, so exactly the first request for a CutOnce entry is cut
      // and every later one is sent whole.
      if (delivery == Delivery::CutOnce) it->second.delivery = Delivery::Whole;
      if (delivery == Delivery::NoLength) {
        // Sends a chunked answer with no Content-Length, in slices of at most 8192 bytes. For
        // example, a 20000-byte file goes out as 8192, 8192 and 3616 bytes, then done() at offset
        // 20000.
        res.set_chunked_content_provider("application/octet-stream", [data](size_t offset, httplib::DataSink& sink) {
          if (offset < data->size()) sink.write(data->data() + offset, std::min<size_t>(8192, data->size() - offset));
          else sink.done();
          return true;
        });
        return;
      }
      // For CutOnce the full length is still announced but only the first half is sent. With 10000
      // bytes, Content-Length says 10000 while only offsets 0 to 4999 are written, so the client
      // receives a short body.
      const size_t stop = delivery == Delivery::CutOnce ? data->size() / 2 : data->size();
      res.set_content_provider(data->size(), "application/octet-stream",
                               [data, stop](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (offset >= stop) return false;  // drops the connection
                                 sink.write(data->data() + offset, std::min(length, stop - offset));
                                 return true;
                               });
    });
    http_.Start();
  }

  void SignWith(const test::PublisherKey* signer) { signer_ = signer; }
  void SetVersionFile(std::string text, int status = 200) {
    // Serve takes mutex_ itself and std::mutex is not recursive, so the signature is stored before
    // the guard below is taken. The signature covers exactly the text stored next.
    if (signer_) Serve("/ver.txt.sig", signer_->Sign(text));
    std::lock_guard guard(mutex_);
    versionFile_ = std::move(text);
    versionStatus_ = status;
  }
  void Offer(const std::string& path, const std::string& programFile, Delivery delivery = Delivery::Whole) {
    Serve(path, ReadFile(programFile), delivery);
  }
  void Serve(const std::string& path, std::string content, Delivery delivery = Delivery::Whole) {
    // Signing every path that does not end in ".sig" puts a valid signature beside each file, and
    // the suffix test stops a signature from being signed in turn. A later Serve or Withdraw of
    // "<path>.sig" overrides the automatic one.
    if (signer_ && !path.ends_with(".sig")) Serve(path + ".sig", signer_->Sign(content));
    std::lock_guard guard(mutex_);
    programs_[path] = {std::move(content), delivery};
  }
  void Withdraw(const std::string& path) {
    std::lock_guard guard(mutex_);
    programs_.erase(path);
  }
  std::string url() const { return http_.url(); }
  std::vector<test::RecordedRequest> Requests() const { return http_.Requests(); }

 private:
  struct Program {
    std::string content;
    Delivery delivery;
  };
  // Its Requests() keeps every request the server saw, in arrival order, and RequestedPaths
  // flattens that list.
  test::LoopbackHttpServer http_;
  const test::PublisherKey* signer_ = nullptr;
  std::mutex mutex_;
  std::string versionFile_;
  int versionStatus_ = 200;
  std::map<std::string, Program> programs_;
};

// "version=digest" for a program file.
std::string Entry(const std::string& version, const std::string& programFile) {
  return version + "=" + FileMd5Hex(programFile);
}

std::string InstalledVersionFile() {
  return Entry("1.0.0.1", kProgramV1) + "#" + Entry("1.0.0.1", kProgramV1) + "#" + Entry("1.0.0.1", kProgramV1);
}

bool Executable(const std::string& path) {
  // Only the owner's execute bit counts; the group and other bits are ignored.
  return (fs::status(path).permissions() & fs::perms::owner_exec) != fs::perms::none;
}

// An installation with the publisher's key (and a site it signs), on plain
// http:// as UpdateAllowHttp lets it.
class UpdaterTest : public ::testing::Test {
 protected:
  // ReleaseToolTest passes its own key and a null signer, so the site then serves only the
  // signatures that the test itself puts there.
  explicit UpdaterTest(std::string updatePublicKey = Publisher().PublicKeyBase64(),
                       const test::PublisherKey* signer = &Publisher())
      : config(Config(app, site, std::move(updatePublicKey))) {
    site.SignWith(signer);
    for (auto name : {kServiceProgramFile, kSettingsProgramFile, kAgentProgramFile})
      fs::copy_file(kProgramV1, AppFile(std::string(name)));
    log.sink.Clear();  // what the updater says at start-up has tests of its own
  }

  static ServiceConfig Config(const TempDir& app, const UpdateSite& site, std::string updatePublicKey) {
    ServiceConfig c;
    // AppFile appends names straight onto appPath, so the path has to end in a slash.
    c.appPath = app.path().string() + "/";
    c.version = "1.0.0.1";
    c.probeTarget = "127.0.0.1";
    c.updateSite = site.url();
    c.updatePublicKey = std::move(updatePublicKey);
    // The loopback server speaks plain HTTP. Without this flag the check is refused before the
    // site is asked anything, as RefusedSettingsTest shows.
    c.updateAllowHttp = true;
    return c;
  }

  std::string AppFile(const std::string& name) const { return config.appPath + name; }

  // What the timers do: the check, then the download and the apply when armed.
  void RunUpdate() {
    // Each handler is expected to disarm its own timer when it is done. A download step runs only
    // if the step before armed it, and its interval is checked first: 2000 ms for the download,
    // 1000 ms for the progress step.
    updater.AppUpdateTimerTimer();
    if (downloadUpdate.Enabled()) {
      EXPECT_EQ(downloadUpdate.Interval(), 2000ms);
      updater.DownloadUpdateTimerTimer();
      EXPECT_FALSE(downloadUpdate.Enabled());
    }
    if (downloadProgress.Enabled()) {
      EXPECT_EQ(downloadProgress.Interval(), 1000ms);
      updater.DownloadProgressTimerTimer();
      EXPECT_FALSE(downloadProgress.Enabled());
    }
  }

  std::vector<std::string> Lines() const { return log.sink.Messages(); }
  // The lines without the transfer's "Download .... n KB" lines.
  std::vector<std::string> StepLines() const {
    std::vector<std::string> out;
    for (const auto& l : Lines())
      if (!l.starts_with("Download .... ")) out.push_back(l);
    return out;
  }
  std::vector<long> DownloadKilobytes() const {
    // Captures a signed count, because a transfer with no stated length counts below zero.
    static const std::regex line(R"(Download \.\.\.\. (-?\d+) KB)");
    std::vector<long> out;
    for (const auto& l : Lines()) {
      std::smatch m;
      // regex_match needs the whole line to match, so other lines that merely mention KB are not
      // counted.
      if (std::regex_match(l, m, line)) out.push_back(std::stol(m[1]));
    }
    return out;
  }
  std::vector<test::ReportedEvent> Errors() const {
    std::vector<test::ReportedEvent> out;
    // Level 1 is the level the tests expect for failures. Level 0 events, such as the self-update
    // notice, are left out.
    for (const auto& e : log.sink.Events())
      if (e.level == 1) out.push_back(e);
    return out;
  }
  // The files in the application folder; folders (the staging folder) aside.
  std::vector<std::string> RequestedPaths() const {
    // Gives one "METHOD /path" string per request the site received, in arrival order.
    std::vector<std::string> paths;
    for (const auto& r : site.Requests()) paths.push_back(r.method + " " + r.path);
    return paths;
  }
  std::vector<std::string> AppFiles() const {
    std::vector<std::string> names;
    // Lists only the top level of the application folder, so files inside the staging folder never
    // show up.
    for (const auto& e : fs::directory_iterator(app.path())) {
      std::string name = e.path().filename().string();
      if (!e.is_directory() && !name.ends_with(".args")) names.push_back(name);  // left by stand-ins that ran
    }
    // Sorted so that comparisons against fixed lists do not depend on the order in which the
    // directory is read.
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir app;
  UpdateSite site;
  // Field order matters here. config needs app and site, and updater, declared last, is built from
  // config, log and both timers. Tests also edit config after construction and rely on the next
  // handler call seeing the change.
  ServiceConfig config;
  test::RecordedLog log;
  test::ValueTimer downloadUpdate;
  test::ValueTimer downloadProgress;
  Updater updater{config, log.log, downloadUpdate, downloadProgress};
};

// Sorted, in the same order AppFiles returns.
const std::vector<std::string> kInstalledFiles = {"tarvexagent", "tarvexcollectorservice", "tarvexsettings"};

TEST_F(UpdaterTest, NothingIsFetchedWhenEveryVersionMatches) {
  config.updateSite = site.url() + "/";  // a trailing slash is no part of the paths
  for (const std::string& text :
       {InstalledVersionFile(),
        // Blanks around a version field and a digest in lower case still match.
        Entry(" 1.0.0.1", kProgramV1) + "\r\n" + Entry("1.0.0.1 ", kProgramV1) + "\r\n1.0.0.1=" +
            [] {
              std::string d = FileMd5Hex(kProgramV1);
              for (char& c : d) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
              return d;
            }()}) {
    // Each version text gets its own trace and a cleared log, but the site's request record keeps
    // growing across both passes.
    SCOPED_TRACE(text);
    log.sink.Clear();
    site.SetVersionFile(text);
    RunUpdate();
    // A check that finds nothing new logs only its opening line.
    EXPECT_EQ(Lines(), std::vector<std::string>{"Check UpdateSite Available"});
    EXPECT_FALSE(downloadUpdate.Enabled());
    EXPECT_EQ(updater.Target(), UpdateTarget::None);
  }
  EXPECT_EQ(AppFiles(), kInstalledFiles);

  // The version file is asked for with an empty form, as the update site expects.
  EXPECT_EQ(RequestedPaths(),
            (std::vector<std::string>{"POST /ver.txt", "GET /ver.txt.sig", "POST /ver.txt", "GET /ver.txt.sig"}));
  // Only the POST requests are inspected; the signature GETs carry no form.
  for (const auto& r : site.Requests()) {
    if (r.method != "POST") continue;
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/ver.txt");
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(r.Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
    EXPECT_EQ(r.Header("Accept"), "text/html, */*");
  }
}

TEST_F(UpdaterTest, ANewServiceIsHandedToTheAgentAndTheServiceFileStaysAsItIs) {
  // The digest is taken before the run, to show afterwards that the service file was left for the
  // agent to replace.
  const std::string serviceBefore = FileMd5Hex(AppFile("tarvexcollectorservice"));
  site.SetVersionFile(Entry("2.0.0.2", kProgramV2) + "#" + Entry("1.0.0.1", kProgramV1) + "#" +
                      Entry("1.0.0.1", kProgramV1));
  site.Offer("/tarvexcollectorservice", kProgramV2);
  // Only this agent's signature is fetched, not the program itself, as the request list below
  // shows. The copy on disk is what gets checked.
  site.Offer("/tarvexagent", kProgramV1);  // the agent installed is the current one

  RunUpdate();

  const std::string address = site.url() + "/tarvexcollectorservice";
  EXPECT_EQ(StepLines(), (std::vector<std::string>{
                             "Check UpdateSite Available",
                             "New Update Fournd For Tarvex Services Ver :2.0.0.2 Current Ver : 1.0.0.1",
                             "Start Download Update",
                             "Update Complete => " + address,
                             "Donwload Update Completed and Now Can Update It",
                             "Check File CRC",
                             "Check File Signature",
                             "CRC OK and Start Update",
                         }));
  // The agent was started with the one argument that asks it to replace the service.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(AppFile("tarvexagent.args")); }, 10s)) << "the agent was not started";
  // One argument gives one line in the record the program writes.
  EXPECT_EQ(ReadFile(AppFile("tarvexagent.args")), "serviceupdate\n");
  // Started detached: nothing of it is left for the service to reap.
  errno = 0;
  // With WNOHANG, waitpid(-1) fails with ECHILD only when the process has no children at all,
  // whether running or unreaped. errno is cleared first so that a stale ECHILD cannot make this
  // check pass.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);

  EXPECT_EQ(FileMd5Hex(AppFile("tarvexcollectorservice")), serviceBefore);
  EXPECT_EQ(ReadFile(AppFile("1-newupdate")), ReadFile(kProgramV2));
  EXPECT_TRUE(Executable(AppFile("1-newupdate"))) << "the agent gets a runnable program";
  EXPECT_EQ(AppFiles(), (std::vector<std::string>{"1-newupdate", "tarvexagent", "tarvexcollectorservice",
                                                   "tarvexsettings"}));

  // Five requests in all: the version file and its signature, then the new service and its
  // signature, then the agent's signature alone.
  EXPECT_EQ(RequestedPaths(),
            (std::vector<std::string>{"POST /ver.txt", "GET /ver.txt.sig", "GET /tarvexcollectorservice",
                                      "GET /tarvexcollectorservice.sig", "GET /tarvexagent.sig"}));
  auto requests = site.Requests();
  // requests[2] is the program download, which must carry the same headers as the version file
  // request.
  EXPECT_EQ(requests[2].Header("User-Agent"), "Mozilla/3.0 (compatible; Indy Library)");
  EXPECT_EQ(requests[2].Header("Accept"), "text/html, */*");
}

// Right before the agent starts it is checked against the publisher's
// signature of the current agent, as it lies on disk.
TEST_F(UpdaterTest, AnAgentThatIsNotThePublishersIsNotStarted) {
  site.SetVersionFile(Entry("2.0.0.2", kProgramV2) + "#" + Entry("1.0.0.1", kProgramV1) + "#" +
                      Entry("1.0.0.1", kProgramV1));
  site.Offer("/tarvexcollectorservice", kProgramV2);
  site.Offer("/tarvexagent", kProgramV1);
  // The appended bytes keep the file a working program but change its digest. The publisher's
  // signature of the current agent therefore no longer matches.
  test::WriteFile(AppFile("tarvexagent"), ReadFile(kProgramV1) + "changed");
  // Gives the owner read, write and execute, so only the signature check can keep this agent from
  // starting.
  fs::permissions(AppFile("tarvexagent"), fs::perms::owner_all);

  RunUpdate();

  const std::string line = "Signature File " + AppFile("tarvexagent") + " Not Valid";
  EXPECT_EQ(StepLines().back(), line);
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].message, line);
  // Gives a wrongly started agent time to write its ".args" record before the test checks that the
  // record is absent.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(AppFile("tarvexagent.args"))) << "the agent was started";
}

TEST_F(UpdaterTest, AServiceUpdateWithoutAnAgentToStartIsReported) {
  fs::remove(AppFile("tarvexagent"));
  // The agent is gone and there are only two fields, with the service newer than the installed
  // one.
  site.SetVersionFile(Entry("2.0.0.2", kProgramV2) + "#" + Entry("1.0.0.1", kProgramV1));
  site.Offer("/tarvexcollectorservice", kProgramV2);

  // The handlers are called one by one instead of through RunUpdate, so that the throw from the
  // apply step can be caught here.
  updater.AppUpdateTimerTimer();
  updater.DownloadUpdateTimerTimer();
  try {
    updater.DownloadProgressTimerTimer();
    FAIL() << "a missing agent went unnoticed";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(AppFile("tarvexagent")), std::string::npos) << e.what();
  }
  // Even when the apply step throws, its timer ends up disarmed and does not fire again.
  EXPECT_FALSE(downloadProgress.Enabled());
}

// The settings application and the agent are swapped by the service itself.
struct SwapCase {
  const char* name;
  std::string programFile;
  int entry;  // position in the version file
  // The found, start and done lines expected for this program, and the name of its download file.
  std::string foundLine, startLine, doneLine, download;
};

// Makes failure messages name the case instead of dumping its bytes.
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture with a parameter, so each case gets a fresh installation, site and updater.
class SwapTest : public UpdaterTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwapTest, TheNewProgramTakesThePlaceOfTheOldWhoseRunningCopyIsEnded) {
  const SwapCase& c = GetParam();
  std::vector<std::string> entries(3, Entry("1.0.0.1", kProgramV1));
  entries[static_cast<size_t>(c.entry)] = Entry("2.0.0.2", kProgramV2);
  site.SetVersionFile(entries[0] + "#" + entries[1] + "#" + entries[2]);
  site.Offer("/" + c.programFile, kProgramV2);
  // Left from an earlier update: it goes first, so the swap can take the name.
  test::WriteFile(AppFile("$$oldver"), "an earlier program");

  // The installed program is running, and so is a program of the same name
  // that belongs to another installation.
  const std::string installed = AppFile(c.programFile);
  // Started from the installed file itself, so it runs as that program.
  ChildProcess running({installed, "--stay"});
  TempDir elsewhere;
  fs::copy_file(kProgramV1, elsewhere / c.programFile);
  // Same file name in a different folder: only a match on the whole path can tell the two apart.
  ChildProcess unrelated({elsewhere / c.programFile, "--stay"});
  // Both processes have written their ".args" files, so both run as their programs before the
  // update starts.
  ASSERT_TRUE(WaitFor([&] { return fs::exists(installed + ".args") && fs::exists(elsewhere / c.programFile + ".args"); },
                      10s));

  RunUpdate();

  EXPECT_EQ(StepLines(), (std::vector<std::string>{
                             "Check UpdateSite Available",
                             c.foundLine,
                             "Start Download Update",
                             "Update Complete => " + site.url() + "/" + c.programFile,
                             "Donwload Update Completed and Now Can Update It",
                             "Check File CRC",
                             "Check File Signature",
                             "CRC OK and Start Update",
                             c.startLine,
                             c.doneLine,
                         }));
  // The transfer counted down to nothing left.
  auto kb = DownloadKilobytes();
  // is_sorted over reverse iterators checks that the counts never rise from one line to the next,
  // e.g. 120, 64, 8, 0.
  ASSERT_FALSE(kb.empty());
  EXPECT_EQ(kb.back(), 0);
  EXPECT_TRUE(std::is_sorted(kb.rbegin(), kb.rend()));

  // The installed copy must be ended, while the copy in the other folder must still be running.
  EXPECT_EQ(running.Wait(10s), std::optional<int>(-1)) << "the running copy was not ended";
  EXPECT_TRUE(unrelated.Running()) << "a program of another installation was ended";

  // The version is read from the stamp built into the file, not from its name.
  EXPECT_EQ(VersionString(ReadFileVersion(installed)), "2.0.0.2");
  EXPECT_TRUE(Executable(installed));
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("$$oldver"))), "1.0.0.1");
  EXPECT_EQ(AppFiles(), (std::vector<std::string>{"$$oldver", "tarvexagent", "tarvexcollectorservice",
                                                   "tarvexsettings"}));
  EXPECT_TRUE(Errors().empty());
  // Downloads were written where only the service may write.
  EXPECT_EQ(fs::symlink_status(app / "update-staging").permissions() & fs::perms::mask, fs::perms::owner_all);

  // The next check finds everything current and clears the replaced file away.
  log.sink.Clear();
  // A second full run finds nothing newer and removes "$$oldver", leaving only the three installed
  // names.
  RunUpdate();
  EXPECT_EQ(Lines(), std::vector<std::string>{"Check UpdateSite Available"});
  EXPECT_EQ(AppFiles(), kInstalledFiles);
}

// Two cases, the settings application at field 1 and the agent at field 2, which ByName names
// SettingsApplication and Agent.
INSTANTIATE_TEST_SUITE_P(
    UpdateSwaps, SwapTest,
    ::testing::Values(SwapCase{"SettingsApplication", "tarvexsettings", 1,
                               "New Update Fournd For Tarvex ClientSettings Ver :2.0.0.2 Current Ver : 1.0.0.1",
                               "Start Update ClientSetting Local", "Update ClientSetting Completed", "2-newupdate"},
                      SwapCase{"Agent", "tarvexagent", 2,
                               "New Update Fournd For Tarvex Agent Ver :2.0.0.2 Current Ver : 1.0.0.1",
                               "Start Update Agent Local", "Update Agent Completed", "3-newupdate"}),
    ByName());

// A program that was never installed here is not wanted here: a newer one
// on the site is neither fetched nor installed, and the check goes on.
TEST_F(UpdaterTest, AProgramNeverInstalledIsNotFetched) {
  // Only the service stays installed, while the site offers newer settings and agent programs.
  fs::remove(AppFile("tarvexsettings"));
  fs::remove(AppFile("tarvexagent"));
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#" + Entry("2.0.0.2", kProgramV2) + "#" +
                      Entry("2.0.0.2", kProgramV2));
  site.Offer("/tarvexsettings", kProgramV2);
  site.Offer("/tarvexagent", kProgramV2);

  RunUpdate();

  // No found line, no download and no target are expected.
  EXPECT_EQ(Lines(), std::vector<std::string>{"Check UpdateSite Available"});
  EXPECT_EQ(updater.Target(), UpdateTarget::None);
  // The removed programs stay removed.
  EXPECT_EQ(AppFiles(), std::vector<std::string>{"tarvexcollectorservice"});
}

// The digest test of a downloaded settings application.
struct DigestCase {
  const char* name;
  std::string digest;
  // Whether the download is expected to replace the installed program.
  bool applied;
};

void PrintTo(const DigestCase& c, std::ostream* os) { *os << c.name; }

class DigestTest : public UpdaterTest, public ::testing::WithParamInterface<DigestCase> {};

TEST_P(DigestTest, OnlyAProgramWithTheExpectedDigestIsPutInPlace) {
  const DigestCase& c = GetParam();
  // The raw digest goes into the settings field as given, so it may be in either case or not a
  // digest at all.
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#2.0.0.2=" + c.digest + "#" + Entry("1.0.0.1", kProgramV1));
  site.Offer("/tarvexsettings", kProgramV2);

  RunUpdate();

  if (c.applied) {
    EXPECT_EQ(StepLines().back(), "Update ClientSetting Completed");
    EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "2.0.0.2");
    EXPECT_TRUE(Errors().empty());
    return;
  }
  // The failure names the downloaded file under its download name.
  EXPECT_EQ(StepLines().back(), "CRC File " + AppFile("2-newupdate") + " Not Valid");
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, "CRC File " + AppFile("2-newupdate") + " Not Valid");
  // Nothing replaced; the rejected download stays where it is.
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "1.0.0.1");
  // The rejected download stays in place with its full content.
  EXPECT_EQ(ReadFile(AppFile("2-newupdate")), ReadFile(kProgramV2));
  EXPECT_FALSE(Executable(AppFile("2-newupdate"))) << "an untested download is no program to run";
  EXPECT_EQ(AppFiles(), (std::vector<std::string>{"2-newupdate", "tarvexagent", "tarvexcollectorservice",
                                                   "tarvexsettings"}));
}

// Lower-cases byte by byte; the unsigned char cast keeps tolower defined for bytes above 127.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The upper- and lower-case forms of the right digest pass, while the other build's digest and a
// non-digest fail.
INSTANTIATE_TEST_SUITE_P(
    UpdateDigests, DigestTest,
    ::testing::Values(DigestCase{"UpperCase", FileMd5Hex(kProgramV2), true},
                      DigestCase{"LowerCase", Lower(FileMd5Hex(kProgramV2)), true},
                      DigestCase{"OfAnotherFile", FileMd5Hex(kProgramV1), false},
                      DigestCase{"Garbage", "not-a-digest", false}),
    ByName());

// Every form of the version file that the update site may write.
class VersionFileFormTest : public UpdaterTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(VersionFileFormTest, IsReadAlike) {
  const std::string current = Entry("1.0.0.1", kProgramV1);
  const std::string offered = Entry("2.0.0.2", kProgramV2);
  std::string text = GetParam();
  // CUR and NEW are markers in each form, replaced by the installed and the offered entry before
  // the text is served.
  text = std::regex_replace(text, std::regex("CUR"), current);
  text = std::regex_replace(text, std::regex("NEW"), offered);
  site.SetVersionFile(text);

  // Only the check runs, so the armed download timer can be inspected before anything else touches
  // it.
  updater.AppUpdateTimerTimer();

  EXPECT_EQ(Lines(), (std::vector<std::string>{
                         "Check UpdateSite Available",
                         "New Update Fournd For Tarvex ClientSettings Ver :2.0.0.2 Current Ver : 1.0.0.1"}));
  EXPECT_EQ(updater.Target(), UpdateTarget::Settings);
  EXPECT_EQ(updater.NewVersion(), "2.0.0.2");
  EXPECT_EQ(updater.ExpectedDigest(), FileMd5Hex(kProgramV2));
  EXPECT_TRUE(downloadUpdate.Enabled());
  EXPECT_EQ(downloadUpdate.Interval(), 2000ms);
}

INSTANTIATE_TEST_SUITE_P(UpdateSiteVersionFiles, VersionFileFormTest,
                         ::testing::Values("CUR#NEW#CUR", "CUR\r\nNEW\r\nCUR", "CUR\r\nNEW\r\nCUR\r\n", "CUR##NEW##CUR",
                                           "\r\n  CUR#NEW#CUR\r\n\r\n", "CUR\nNEW\nCUR"));

// Checks that end in "Check Update Failed" and arm nothing.
struct FailedCheckCase {
  const char* name;
  std::string versionFile;
  int status;
  // Whether the installed settings program is overwritten with bytes that carry no version stamp.
  bool settingsWithoutStamp;
};

void PrintTo(const FailedCheckCase& c, std::ostream* os) { *os << c.name; }

class FailedCheckTest : public UpdaterTest, public ::testing::WithParamInterface<FailedCheckCase> {};

TEST_P(FailedCheckTest, EndsWithCheckUpdateFailed) {
  const FailedCheckCase& c = GetParam();
  site.SetVersionFile(c.versionFile, c.status);
  // Without a stamp the installed settings version cannot be read, and the test expects the check
  // to fail on that.
  if (c.settingsWithoutStamp) test::WriteFile(AppFile("tarvexsettings"), "no version stamp in here");

  RunUpdate();

  EXPECT_EQ(Lines(), (std::vector<std::string>{"Check UpdateSite Available", "Check Update Failed"}));
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Errors()[0].message, "Check Update Failed");
  EXPECT_FALSE(downloadUpdate.Enabled());
  EXPECT_EQ(updater.Target(), UpdateTarget::None);
}

// Covers short files, a field without a digest, blank text, error statuses and an unreadable
// installed version; all of them must end the same way.
INSTANTIATE_TEST_SUITE_P(
    UpdateCheckFailures, FailedCheckTest,
    ::testing::Values(
        // One entry that matches the running service: no entry for the settings application.
        FailedCheckCase{"OneEntryOnly", Entry("1.0.0.1", kProgramV1), 200, false},
        FailedCheckCase{"TwoEntriesOnly", Entry("1.0.0.1", kProgramV1) + "#" + Entry("1.0.0.1", kProgramV1), 200, false},
        FailedCheckCase{"EntryWithoutDigest", "1.0.0.1#" + Entry("1.0.0.1", kProgramV1), 200, false},
        FailedCheckCase{"Blank", "\r\n \r\n", 200, false},
        FailedCheckCase{"ErrorAnswer", InstalledVersionFile(), 500, false},
        FailedCheckCase{"NotFound", InstalledVersionFile(), 404, false},
        FailedCheckCase{"SettingsProgramWithoutStamp", InstalledVersionFile(), 200, true}),
    ByName());

TEST_F(UpdaterTest, AnUnreachableInternetEndsTheCheckBeforeTheSiteIsAsked) {
  config.probeTarget = "0.0.0.0";  // never answers
  // Left over from a past swap. The test expects it gone even though the check stops at the probe.
  test::WriteFile(AppFile("$$oldver"), "replaced by the last update");
  site.SetVersionFile(Entry("2.0.0.2", kProgramV2));

  RunUpdate();

  EXPECT_EQ(Lines(), (std::vector<std::string>{"Check UpdateSite Available", "Updatesite Not Available"}));
  // The probe failed, so the site received no request at all.
  EXPECT_TRUE(site.Requests().empty());
  EXPECT_FALSE(fs::exists(AppFile("$$oldver"))) << "the replaced file goes at every check that is not bypassed";
}

TEST_F(UpdaterTest, ATransferCutInTheMiddleInstallsNothingAndTheNextCheckSucceeds) {
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#" + Entry("2.0.0.2", kProgramV2) + "#" +
                      Entry("1.0.0.1", kProgramV1));
  // The first GET of the settings program breaks off halfway, and a second GET is served whole.
  site.Offer("/tarvexsettings", kProgramV2, Delivery::CutOnce);
  // Left by an earlier download that failed its digest test.
  test::WriteFile(AppFile("2-newupdate"), "rejected earlier");
  // What the status file is told of the download.
  std::vector<std::string> progress;
  // Collects every progress detail the updater reports, in order.
  updater.OnProgress([&](const std::string& detail) { progress.push_back(detail); });

  updater.AppUpdateTimerTimer();
  ASSERT_TRUE(downloadUpdate.Enabled());
  // The cut transfer surfaces as an exception from the download handler.
  EXPECT_THROW(updater.DownloadUpdateTimerTimer(), std::runtime_error);

  EXPECT_FALSE(updater.UpdateInProgress());
  EXPECT_FALSE(updater.DownloadComplete());
  EXPECT_FALSE(downloadUpdate.Enabled());
  EXPECT_FALSE(downloadProgress.Enabled());
  // Both the partial download and the older "2-newupdate" are gone.
  EXPECT_EQ(AppFiles(), kInstalledFiles) << "a download file was left behind";
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(progress.back().starts_with("download of " + site.url() + "/tarvexsettings failed: ")) << progress.back();
  const size_t linesBefore = Lines().size();
  // The apply handler, called after the failure, must do nothing and log nothing.
  updater.DownloadProgressTimerTimer();  // a late tick finds nothing to apply
  EXPECT_EQ(Lines().size(), linesBefore);
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "1.0.0.1");

  log.sink.Clear();
  RunUpdate();

  // The second run begins with a full check rather than picking up the failed download.
  EXPECT_EQ(StepLines().front(), "Check UpdateSite Available") << "the check was bypassed";
  EXPECT_EQ(StepLines().back(), "Update ClientSetting Completed");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "2.0.0.2");
  const std::string size = std::to_string(fs::file_size(kProgramV2));
  EXPECT_EQ(progress.back(), "downloaded " + site.url() + "/tarvexsettings");
  // The last two reports are the full byte count, "N of N bytes", and then the finished download.
  EXPECT_EQ(progress[progress.size() - 2], "downloading " + site.url() + "/tarvexsettings: " + size + " of " + size + " bytes");
}

TEST_F(UpdaterTest, AnAnswerWithoutLengthCountsBelowZeroAndIsAppliedAllTheSame) {
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#" + Entry("1.0.0.1", kProgramV1) + "#" +
                      Entry("2.0.0.2", kProgramV2));
  // Sent chunked, so the length is not known in advance.
  site.Offer("/tarvexagent", kProgramV2, Delivery::NoLength);

  RunUpdate();

  auto kb = DownloadKilobytes();
  ASSERT_FALSE(kb.empty());
  // With no known total, the expected last count is what KilobytesLeft gives with 0 as its first
  // argument and the file size as its second, which is below zero.
  EXPECT_EQ(kb.back(), KilobytesLeft(0, static_cast<std::int64_t>(fs::file_size(kProgramV2))));
  EXPECT_LT(kb.back(), 0);
  // The counts still never rise; they only end below zero instead of at zero.
  EXPECT_TRUE(std::is_sorted(kb.rbegin(), kb.rend()));
  EXPECT_EQ(StepLines().back(), "Update Agent Completed");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexagent"))), "2.0.0.2");
}

TEST_F(UpdaterTest, AnUpdateSiteWithoutSchemeIsAskedOverHttps) {
  site.SetVersionFile(InstalledVersionFile());
  config.updateSite = site.url().substr(std::string("http://").size());  // "127.0.0.1:<port>"

  updater.AppUpdateTimerTimer();

  // Over plain HTTP this site would have answered.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Check UpdateSite Available", "Check Update Failed"}));
  // No request was recorded, so the updater did not ask this site over plain HTTP.
  EXPECT_TRUE(site.Requests().empty());
}

TEST_F(UpdaterTest, AnUpdateSiteWhoseCertificateIsNotTrustedIsNotAsked) {
  TempDir certDir;
  // A TLS server with a freshly made self-signed certificate.
  test::LoopbackHttpServer tlsSite(test::MakeSelfSignedCertificate(certDir.path().string()));
  tlsSite.server().Post("/ver.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Entry("2.0.0.2", kProgramV2), "text/plain");
  });
  tlsSite.Start();
  config.updateSite = tlsSite.url();

  updater.AppUpdateTimerTimer();

  EXPECT_EQ(Lines(), (std::vector<std::string>{"Check UpdateSite Available", "Check Update Failed"}));
  // The test expects the connection to fail before any request reaches the handler.
  EXPECT_TRUE(tlsSite.Requests().empty());
  EXPECT_FALSE(downloadUpdate.Enabled());
}

TEST_F(UpdaterTest, ADownloadTheSiteDoesNotHaveFailsLikeACutTransfer) {
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#" + Entry("2.0.0.2", kProgramV2) + "#" +
                      Entry("1.0.0.1", kProgramV1));
  // Nothing offered: the program file answers 404.
  updater.AppUpdateTimerTimer();
  try {
    updater.DownloadUpdateTimerTimer();
    FAIL() << "a 404 answer was taken for a program";
  } catch (const std::runtime_error& e) {
    // The error text must include the status.
    EXPECT_NE(std::string(e.what()).find("404"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(updater.UpdateInProgress());
  EXPECT_FALSE(downloadProgress.Enabled());
  EXPECT_EQ(AppFiles(), kInstalledFiles);
}

// What the updater says when it is made, that is at every start of the service.
TEST_F(UpdaterTest, WithoutAKeyThereIsNoSelfUpdateAndEveryStartSaysSo) {
  // An empty key, with no built-in key as the expected notice says, leaves self-update off.
  config.updatePublicKey = "";
  site.SetVersionFile(Entry("2.0.0.2", kProgramV2) + "#" + Entry("2.0.0.2", kProgramV2) + "#" +
                      Entry("2.0.0.2", kProgramV2));
  // Two constructions stand for two starts of the service, and each must log the same single line.
  for (int start = 0; start < 2; ++start) {
    log.sink.Clear();
    Updater off{config, log.log, downloadUpdate, downloadProgress};
    auto events = log.sink.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "Self-update is off: no publisher key is built in and UpdatePublicKey is not set");
    // Level 0 marks a notice, not an error.
    EXPECT_EQ(events[0].level, 0);
    // Calling the check directly shows that nothing is logged or requested even if the timer
    // fired.
    off.AppUpdateTimerTimer();  // were its timer armed, it would still do nothing
    EXPECT_EQ(log.sink.Events().size(), 1u);
  }
  EXPECT_TRUE(site.Requests().empty());
  EXPECT_FALSE(downloadUpdate.Enabled());

  log.sink.Clear();
  // With no update site at all, the constructor logs nothing.
  config.updateSite = "";  // no updates wanted at all: nothing to say
  Updater noUpdates{config, log.log, downloadUpdate, downloadProgress};
  EXPECT_TRUE(Lines().empty());
}

// Settings with which no update is checked for until they are corrected.
struct RefusedCase {
  const char* name;
  std::string publicKey;
  bool allowHttp;
  std::string lineStart;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
class RefusedSettingsTest : public UpdaterTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedSettingsTest, FailEveryCheckAndAskNothingOfTheSite) {
  const RefusedCase& c = GetParam();
  config.updatePublicKey = c.publicKey;
  config.updateAllowHttp = c.allowHttp;
  // Built after the config edits, so its constructor reports the refusal once, at level 1.
  Updater refused{config, log.log, downloadUpdate, downloadProgress};
  auto events = log.sink.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, 1);
  EXPECT_TRUE(events[0].message.starts_with(c.lineStart)) << events[0].message;
  site.SetVersionFile(Entry("2.0.0.2", kProgramV2) + "#" + Entry("2.0.0.2", kProgramV2) + "#" +
                      Entry("2.0.0.2", kProgramV2));

  // Cleared so that only what the check itself logs is compared.
  log.sink.Clear();
  // Thrown, so that the host reports it even with the activity log off.
  try {
    refused.AppUpdateTimerTimer();
    FAIL() << "the check went on";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with(c.lineStart)) << e.what();
  }
  // Besides throwing, the check still logs "Check Update Failed".
  EXPECT_EQ(Lines(), std::vector<std::string>{"Check Update Failed"});
  EXPECT_TRUE(site.Requests().empty());
  EXPECT_FALSE(downloadUpdate.Enabled());
  EXPECT_EQ(AppFiles(), kInstalledFiles);
}

INSTANTIATE_TEST_SUITE_P(
    UpdateSettings, RefusedSettingsTest,
    ::testing::Values(RefusedCase{"KeyOneCharacterShort", "KMzgiAZtjOEA389LDJmBpOvnClrxz/+H7FkR3NYx2w", true,
                                  "UpdatePublicKey cannot be used: the public key is not base64 text"},
                      RefusedCase{"PlainHttpSiteNotAllowed", Publisher().PublicKeyBase64(), false,
                                  "UpdateSite http://127.0.0.1:"}),
    ByName());

const std::string kOffersNewSettings =
    Entry("1.0.0.1", kProgramV1) + "#" + Entry("2.0.0.2", kProgramV2) + "#" + Entry("1.0.0.1", kProgramV1);

TEST_F(UpdaterTest, ASignedSettingsApplicationIsInstalled) {
  site.SetVersionFile(kOffersNewSettings);
  site.Offer("/tarvexsettings", kProgramV2);

  RunUpdate();

  EXPECT_EQ(StepLines(), (std::vector<std::string>{
                             "Check UpdateSite Available",
                             "New Update Fournd For Tarvex ClientSettings Ver :2.0.0.2 Current Ver : 1.0.0.1",
                             "Start Download Update",
                             "Update Complete => " + site.url() + "/tarvexsettings",
                             "Donwload Update Completed and Now Can Update It",
                             "Check File CRC",
                             "Check File Signature",
                             "CRC OK and Start Update",
                             "Start Update ClientSetting Local",
                             "Update ClientSetting Completed",
                         }));
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "2.0.0.2");
  // The settings program and its signature are fetched, but no agent signature, since the agent is
  // not started here.
  EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"POST /ver.txt", "GET /ver.txt.sig", "GET /tarvexsettings",
                                                         "GET /tarvexsettings.sig"}));
}

// A downloaded settings application whose signature does not hold.
enum class BadSignature { ChangedAfterSigning, Missing, CutShort, OfAnotherKey };
struct BadSignatureCase {
  const char* name;
  BadSignature kind;
};
void PrintTo(const BadSignatureCase& c, std::ostream* os) { *os << c.name; }

class BadProgramSignatureTest : public UpdaterTest, public ::testing::WithParamInterface<BadSignatureCase> {};

TEST_P(BadProgramSignatureTest, InstallsNothingAndTheNextCheckStartsOver) {
  // The signature is always made over the real program bytes; each case then breaks either the
  // bytes or the signature.
  const std::string signedBytes = ReadFile(kProgramV2);
  std::string servedBytes = signedBytes;
  std::optional<std::string> signature = Publisher().Sign(signedBytes);
  switch (GetParam().kind) {
    case BadSignature::ChangedAfterSigning:
      // Flips one bit of the middle byte after signing, so the bytes differ but their length does
      // not.
      servedBytes[servedBytes.size() / 2] = static_cast<char>(servedBytes[servedBytes.size() / 2] ^ 0x20);
      break;
    case BadSignature::Missing: signature.reset(); break;
    // Drops the last byte of the signature.
    case BadSignature::CutShort: signature->pop_back(); break;
    // A newly made key pair signs the same bytes, so the signature is sound but not the
    // publisher's.
    case BadSignature::OfAnotherKey: signature = test::PublisherKey().Sign(signedBytes); break;
  }
  // The signed version file carries the digest of the bytes served, so the
  // digest test passes and the signature alone has to catch them.
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#2.0.0.2=" + Md5Hex(servedBytes) + "#" +
                     Entry("1.0.0.1", kProgramV1));
  // Serve signs servedBytes with the publisher's key on its own, which would give a valid
  // signature. The next line then overwrites or withdraws that signature, so the order of these
  // two lines matters.
  site.Serve("/tarvexsettings", servedBytes);
  if (signature) site.Serve("/tarvexsettings.sig", *signature);
  else site.Withdraw("/tarvexsettings.sig");

  RunUpdate();

  // The failure names the download file.
  const std::string line = "Signature File " + AppFile("2-newupdate") + " Not Valid";
  auto steps = StepLines();
  ASSERT_GE(steps.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(steps.end() - 3, steps.end()),
            (std::vector<std::string>{"Check File CRC", "Check File Signature", line}));
  auto errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, line);
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "1.0.0.1");
  // After a failed signature the download is removed, unlike after a failed digest.
  EXPECT_EQ(AppFiles(), kInstalledFiles) << "the download was kept";

  // The publisher puts the site right; the next hourly check fetches anew.
  site.SetVersionFile(kOffersNewSettings);
  // Offer signs the real bytes again, replacing the broken signature.
  site.Offer("/tarvexsettings", kProgramV2);
  log.sink.Clear();
  RunUpdate();
  EXPECT_EQ(StepLines().back(), "Update ClientSetting Completed");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "2.0.0.2");
}

INSTANTIATE_TEST_SUITE_P(SignedUpdates, BadProgramSignatureTest,
                         ::testing::Values(BadSignatureCase{"ChangedAfterSigning", BadSignature::ChangedAfterSigning},
                                           BadSignatureCase{"Missing", BadSignature::Missing},
                                           BadSignatureCase{"CutShort", BadSignature::CutShort},
                                           BadSignatureCase{"OfAnotherKey", BadSignature::OfAnotherKey}),
                         ByName());

// A version file whose signature does not hold is not read at all.
enum class BadVersionFile { ChangedAfterSigning, SignatureMissing, SignatureOfAProgram };
struct BadVersionFileCase {
  const char* name;
  BadVersionFile kind;
};
void PrintTo(const BadVersionFileCase& c, std::ostream* os) { *os << c.name; }

class BadVersionFileSignatureTest : public UpdaterTest,
                                    public ::testing::WithParamInterface<BadVersionFileCase> {};

TEST_P(BadVersionFileSignatureTest, EndsTheCheckBeforeAnythingInItIsUsed) {
  // The installed version file. In the ChangedAfterSigning case its signature is served beside a
  // different text.
  const std::string signedText = InstalledVersionFile();
  site.Offer("/tarvexsettings", kProgramV2);
  switch (GetParam().kind) {
    case BadVersionFile::ChangedAfterSigning:
      // SetVersionFile signs the new text on its own, and the next line replaces that signature
      // with one over the unchanged installed text.
      site.SetVersionFile(kOffersNewSettings);
      site.Serve("/ver.txt.sig", Publisher().Sign(signedText));
      break;
    case BadVersionFile::SignatureMissing:
      site.SetVersionFile(kOffersNewSettings);
      // Removes the signature that SetVersionFile just made.
      site.Withdraw("/ver.txt.sig");
      break;
    case BadVersionFile::SignatureOfAProgram:
      site.SetVersionFile(kOffersNewSettings);
      // A valid publisher signature, but made over program bytes rather than over this text.
      site.Serve("/ver.txt.sig", Publisher().Sign(ReadFile(kProgramV2)));
      break;
  }

  RunUpdate();

  const std::string line = "Signature File " + site.url() + "/ver.txt Not Valid";
  // The signature failure comes before "Check Update Failed", and both count as errors.
  EXPECT_EQ(Lines(), (std::vector<std::string>{"Check UpdateSite Available", line, "Check Update Failed"}));
  ASSERT_EQ(Errors().size(), 2u);
  EXPECT_EQ(Errors()[0].message, line);
  EXPECT_FALSE(downloadUpdate.Enabled());
  EXPECT_EQ(updater.Target(), UpdateTarget::None);
  // Nothing beyond the version file's signature is fetched.
  EXPECT_EQ(RequestedPaths(), (std::vector<std::string>{"POST /ver.txt", "GET /ver.txt.sig"}));
  EXPECT_EQ(AppFiles(), kInstalledFiles);
}

INSTANTIATE_TEST_SUITE_P(SignedUpdates, BadVersionFileSignatureTest,
                         ::testing::Values(
                             BadVersionFileCase{"ChangedAfterSigning", BadVersionFile::ChangedAfterSigning},
                             BadVersionFileCase{"SignatureMissing", BadVersionFile::SignatureMissing},
                             BadVersionFileCase{"SignatureOfAProgram", BadVersionFile::SignatureOfAProgram}),
                         ByName());

// A signature says who made a release, not that it is current: an older
// signed release offered again must not take the installation back.
TEST_F(UpdaterTest, AnOlderSignedReleaseIsNotInstalledAndTheCheckGoesOn) {
  config.version = "2.0.0.2";
  fs::copy_file(kProgramV2, AppFile("tarvexsettings"), fs::copy_options::overwrite_existing);
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#" + Entry("1.0.0.1", kProgramV1) + "#" +
                     Entry("2.0.0.2", kProgramV2));
  site.Offer("/tarvexcollectorservice", kProgramV1);
  site.Offer("/tarvexsettings", kProgramV1);
  site.Offer("/tarvexagent", kProgramV2);

  RunUpdate();

  auto steps = StepLines();
  ASSERT_GE(steps.size(), 4u);
  // Both older offers are logged as ignored, and the check goes on to the agent field.
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + 4),
            (std::vector<std::string>{
                "Check UpdateSite Available",
                "Older Update Ignored For Tarvex Services Ver :1.0.0.1 Current Ver : 2.0.0.2",
                "Older Update Ignored For Tarvex ClientSettings Ver :1.0.0.1 Current Ver : 2.0.0.2",
                "New Update Fournd For Tarvex Agent Ver :2.0.0.2 Current Ver : 1.0.0.1",
            }));
  EXPECT_EQ(steps.back(), "Update Agent Completed");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "2.0.0.2");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexagent"))), "2.0.0.2");
  // No service download was made.
  EXPECT_FALSE(fs::exists(AppFile("1-newupdate")));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(UpdaterTest, AVersionFieldThatIsNoVersionFailsTheCheck) {
  // Field 1 carries "latest" in place of a version.
  site.SetVersionFile(Entry("1.0.0.1", kProgramV1) + "#" + Entry("latest", kProgramV2) + "#" +
                     Entry("1.0.0.1", kProgramV1));
  site.Offer("/tarvexsettings", kProgramV2);

  RunUpdate();

  EXPECT_EQ(Lines(), (std::vector<std::string>{"Check UpdateSite Available", "Check Update Failed"}));
  EXPECT_FALSE(downloadUpdate.Enabled());
}

// The publisher's tool end to end: its key pair, and the site folder it
// writes, served as it lies, taken by the updater.
class ReleaseKey {
 public:
  ReleaseKey() {
    // keygen writes the private key to the given file and prints the public key on standard
    // output.
    test::ProcessResult r = test::RunProgram({BuiltProgram("tarvexrelease"), "keygen", privateKeyFile});
    if (r.exitCode != 0) throw std::runtime_error("tarvexrelease keygen failed: " + r.err);
    // Trimmed, since the printed key may end in a line break.
    publicKey = TrimBlanks(r.out);
  }
  TempDir dir;
  // Initialised from dir, which is declared just above and so is built first.
  std::string privateKeyFile = dir / "publisher.pem";
  std::string publicKey;
};

const ReleaseKey& ToolKey() {
  // Made once per test run, like Publisher().
  static const ReleaseKey key;
  return key;
}

class ReleaseToolTest : public UpdaterTest {
 protected:
  // With no signer, the site serves only the files and signatures the tool wrote.
  ReleaseToolTest() : UpdaterTest(ToolKey().publicKey, nullptr) {}
};

TEST_F(ReleaseToolTest, TheSiteItWritesIsTakenProgramByProgram) {
  // The private key file must be readable and writable by its owner alone, that is 0600.
  EXPECT_EQ(fs::status(ToolKey().privateKeyFile).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
  TempDir out;
  const std::string folder = out / "site";
  test::ProcessResult r = test::RunProgram(
      {BuiltProgram("tarvexrelease"), "site", ToolKey().privateKeyFile, kProgramV1, kProgramV2, kProgramV2, folder});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"tarvexagent", "tarvexagent.sig", "tarvexcollectorservice",
                                             "tarvexcollectorservice.sig", "tarvexsettings", "tarvexsettings.sig",
                                             "ver.txt", "ver.txt.sig"}));
  // The fields follow the argument order, ending with a line break.
  EXPECT_EQ(ReadFile(folder + "/ver.txt"), Entry("1.0.0.1", kProgramV1) + "#" + Entry("2.0.0.2", kProgramV2) + "#" +
                                               Entry("2.0.0.2", kProgramV2) + "\n");
  // Ed25519 signatures are deterministic: each must be byte for byte what
  // the openssl tool makes with the same key.
  for (const char* signedFile : {"ver.txt", "tarvexcollectorservice", "tarvexsettings", "tarvexagent"}) {
    // pkeyutl -rawin signs the file's bytes directly with the same key.
    test::ProcessResult sig = test::RunProgram({"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                                ToolKey().privateKeyFile, "-in", folder + "/" + signedFile});
    ASSERT_EQ(sig.exitCode, 0) << sig.err;
    EXPECT_EQ(ReadFile(folder + "/" + signedFile + ".sig"), sig.out) << signedFile;
  }

  for (const std::string& name : names) {
    // The version file goes through SetVersionFile and everything else, its signature included,
    // through Serve; with no signer, nothing is added.
    if (name == "ver.txt") site.SetVersionFile(ReadFile(folder + "/" + name));
    else site.Serve("/" + name, ReadFile(folder + "/" + name));
  }

  // Each run applies one program: first the settings application, then the agent, and then nothing
  // is left to apply.
  RunUpdate();
  EXPECT_EQ(StepLines().back(), "Update ClientSetting Completed");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexsettings"))), "2.0.0.2");
  EXPECT_TRUE(Errors().empty());

  log.sink.Clear();
  RunUpdate();
  EXPECT_EQ(StepLines().back(), "Update Agent Completed");
  EXPECT_EQ(VersionString(ReadFileVersion(AppFile("tarvexagent"))), "2.0.0.2");
  EXPECT_TRUE(Errors().empty());

  log.sink.Clear();
  RunUpdate();
  EXPECT_EQ(Lines(), std::vector<std::string>{"Check UpdateSite Available"});
}

TEST(ReleaseTool, RefusesWhatItCannotSignAndWritesNothing) {
  TempDir dir;
  const std::string tool = BuiltProgram("tarvexrelease");

  test::WriteFile(dir / "kept.pem", "an existing key");
  // keygen refuses a path that already exists and leaves the file as it was.
  test::ProcessResult r = test::RunProgram({tool, "keygen", dir / "kept.pem"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("never replaced"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir / "kept.pem"), "an existing key");

  struct Case {
    std::string key, settingsProgram, reason;
  };
  const test::TlsFiles tls = test::MakeSelfSignedCertificate(dir.path().string());  // an EC key, not Ed25519
  test::WriteFile(dir / "unstamped", "a program without a version stamp");
  // Three failures: a key that is not Ed25519, a key file that does not exist, and a settings
  // program without a stamp.
  for (const Case& c : {Case{tls.keyFile, kProgramV2, "holds no Ed25519 private key"},
                        Case{dir / "missing.pem", kProgramV2, "Cannot open the private key"},
                        Case{ToolKey().privateKeyFile, dir / "unstamped", "No version stamp in"}}) {
    r = test::RunProgram({tool, "site", c.key, kProgramV1, c.settingsProgram, kProgramV1, dir / "site"});
    EXPECT_EQ(r.exitCode, 1) << c.reason;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    // No output folder is left behind after a refusal.
    EXPECT_FALSE(fs::exists(dir / "site"));
  }
}

}  // namespace
}  // namespace tarvex

namespace tarvex {
namespace {

// The update as the systemd unit runs it: a system user that owns the
// application directory, no new privileges, CAP_NET_RAW alone, and every
// file system read-only but that directory. Some of the cases above run
// again in such a sandbox, made with unshare and setpriv.
TEST(UpdateAsTheServiceUser, SwapsAndHandsOverWhereTheUnitLetsItWrite) {
  // Making a mount namespace and switching to another user both need root.
  if (::geteuid() != 0) GTEST_SKIP() << "the sandbox needs root to make";
  // $1 is the granted folder, $2 the test program and $3 the filter. Every mount is remounted
  // read-only, then the folder is bound onto itself and made writable. setpriv drops to uid and
  // gid 65534 with no groups, no new privileges and net_raw as the only capability. The inner
  // shell exits with 97 if /var/tmp is still writable, then runs the tests with TMPDIR set to the
  // granted folder.
  constexpr const char* kSandbox = R"(
    for mp in $(awk '{ print $2 }' /proc/self/mounts); do mount -o remount,bind,ro "$mp" 2>/dev/null || true; done
    mount --bind "$1" "$1"
    mount -o remount,bind,rw "$1"
    exec setpriv --reuid=65534 --regid=65534 --clear-groups --no-new-privs \
      --inh-caps=-all,+net_raw --ambient-caps=-all,+net_raw --bounding-set=-all,+net_raw \
      sh -c 'if touch /var/tmp/tarvex-sandbox-probe 2>/dev/null; then echo "/var/tmp is writable"; exit 97; fi
             TMPDIR="$1" exec "$2" --gtest_filter="$3"' sh "$@")";
  TempDir granted;
  // Hands the folder to user 65534, the user the tests run as inside the sandbox, so that it is
  // the only place they can write.
  ASSERT_EQ(::chown(granted.path().c_str(), 65534, 65534), 0);
  // unshare gives the script its own mount namespace with private propagation, so the read-only
  // remounts do not reach the rest of the machine. The timeout is raised to 120 s.
  const test::ProcessResult r = test::RunProgram(
      {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-ec", kSandbox, "sh", granted.path().string(),
       BuiltProgram("update_tests"),
       "UpdateSwaps/*:UpdaterTest.ANewServiceIsHandedToTheAgentAndTheServiceFileStaysAsItIs"},
      {}, {}, 120s);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  // Expects three passing tests: the two UpdateSwaps cases and the handover test.
  EXPECT_NE(r.out.find("[  PASSED  ] 3 tests."), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarvex
