// An update of the settings application on Windows: the version file and
// the program, signed by the test publisher when the test was built, come
// over WinHTTP from an update site on a loopback port, the
// running copy is ended through the process list, and the new program file
// takes the old one's place, which stays as $$oldver.exe.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <asio.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "update/update.h"
#include "update/version_file.h"
#include "platform/file_helpers.h"
#include "platform/processes.h"
#include "platform/version.h"
#include "tests/support/recording_sink.h"
#include "tests/support/value_timer.h"
#include "tests/support/test_support.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;
using asio::ip::tcp;

// A plain HTTP/1.1 site on 127.0.0.1 that serves fixed files, one request
// per connection.
class UpdateSite {
 public:
  explicit UpdateSite(std::map<std::string, std::string> files)
      : files_(std::move(files)), acceptor_(loop_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~UpdateSite() {
    // Sets stopping_ before the connect, so the accept it wakes sees the flag and the loop ends.
    // Without this connection the blocking accept would keep join() waiting.
    stopping_ = true;
    asio::error_code ec;
    tcp::socket poke(loop_);
    poke.connect(acceptor_.local_endpoint(), ec);  // wakes the accept
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  void Serve() {
    while (!stopping_) {
      tcp::socket socket(loop_);
      asio::error_code ec;
      acceptor_.accept(socket, ec);
      // Accept errors and the waking connection during shutdown are skipped without a reply. The
      // loop condition then ends the thread.
      if (ec || stopping_) continue;
      asio::streambuf request;
      asio::read_until(socket, request, "\r\n\r\n", ec);
      std::istream in(&request);
      std::string method, path;
      in >> method >> path;
      // Only the first two words of the request line are read, so "GET /ver.txt HTTP/1.1" looks up
      // "/ver.txt". The headers are left unread.
      const auto it = files_.find(path);
      const std::string body = it == files_.end() ? std::string() : it->second;
      // An unknown path gets a 404 with an empty body. Content-Length and Connection: close tell
      // the client where the response ends.
      const std::string head = std::string(it == files_.end() ? "HTTP/1.1 404 Not Found" : "HTTP/1.1 200 OK") +
                               "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      asio::write(socket, asio::buffer(head + body), ec);
      socket.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  std::map<std::string, std::string> files_;
  asio::io_context loop_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

// Counts processes whose executable name equals the file name of path, ignoring case and
// directory. Same-named programs from other folders are counted too.
int ProcessesRunning(const std::string& path) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  int count = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
    count += _wcsicmp(entry.szExeFile, fs::path(path).filename().wstring().c_str()) == 0;
  CloseHandle(snapshot);
  return count;
}

TEST(UpdateOnWindows, TheNewSettingsApplicationTakesThePlaceOfTheRunningOne) {
  const std::string v1 = test::BuiltProgram("tarvex_stand_in.exe");     // 1.5.36.440
  const std::string v2 = test::BuiltProgram("tarvex_stand_in_v2.exe");  // 2.0.0.2
  test::TempDir app;
  // The trailing backslash is needed because program paths are built by appending file names to
  // appPath, and config.appPath gets the same form.
  const std::string appPath = app.path().string() + "\\";
  // The service, settings and agent programs all start as copies of the v1 build.
  for (auto name : {kServiceProgramFile, kSettingsProgramFile, kAgentProgramFile})
    fs::copy_file(v1, appPath + std::string(name));
  const std::string signedSite = test::BuiltProgram("update-site/");
  const std::string settings = "/" + std::string(kSettingsProgramFile);
  // The signatures come from the site directory signed at build time, while the settings program
  // itself is the v2 build. The URL paths are the names the updater asks for.
  UpdateSite site({{"/ver.txt", ReadWholeFile(signedSite + "ver.txt")},
                   {"/ver.txt.sig", ReadWholeFile(signedSite + "ver.txt.sig")},
                   {settings, ReadWholeFile(v2)},
                   {settings + ".sig", ReadWholeFile(signedSite + std::string(kSettingsProgramFile) + ".sig")}});

  const std::string installed = appPath + std::string(kSettingsProgramFile);
  ASSERT_TRUE(StartDetached(installed, {}));
  // Waits for exactly one running copy, so the update has a running process to end.
  ASSERT_TRUE(test::WaitFor([&] { return ProcessesRunning(installed) == 1; }, std::chrono::seconds(10)));

  ServiceConfig config;
  config.appPath = appPath;
  config.version = "1.5.36.440";
  config.probeTarget = "127.0.0.1";
  config.updateSite = site.url();
  config.updateAllowHttp = true;
  config.updatePublicKey = TrimBlanks(ReadWholeFile(std::string(TARVEX_SOURCE_DIR) + "/tests/support/test_publisher.pub"));
  test::RecordedLog log;
  test::ValueTimer downloadUpdate, downloadProgress;
  Updater updater(config, log.log, downloadUpdate, downloadProgress);
  // Drives the steps in the service's order: check, download, apply. Each step runs only if the
  // one before enabled its timer, and a failed assertion prints the activity log.
  updater.AppUpdateTimerTimer();
  ASSERT_TRUE(downloadUpdate.Enabled()) << ::testing::PrintToString(log.sink.Messages());
  updater.DownloadUpdateTimerTimer();
  ASSERT_TRUE(downloadProgress.Enabled()) << ::testing::PrintToString(log.sink.Messages());
  updater.DownloadProgressTimerTimer();

  const std::vector<std::string> lines = log.sink.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Update ClientSetting Completed"), lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_EQ(VersionString(ReadFileVersion(installed)), "2.0.0.2");
  // The replaced program stays beside the new one under kOldVersionFile, still reporting the old
  // version.
  EXPECT_EQ(VersionString(ReadFileVersion(appPath + std::string(kOldVersionFile))), "1.5.36.440");
  // The temporary download file must be gone once the swap is done.
  EXPECT_FALSE(fs::exists(appPath + "2-newupdate.exe"));
  EXPECT_TRUE(test::WaitFor([&] { return ProcessesRunning(installed) == 0; }, std::chrono::seconds(10)))
      << "the running copy was not ended";
}

}  // namespace
}  // namespace tarvex
