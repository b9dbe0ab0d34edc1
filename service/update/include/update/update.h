// The service's self-update: once an hour the versions of the service, the
// settings application and the agent program are compared with the update
// site's version file; the first program that differs is downloaded, its
// MD5 digest tested, and it is put in place (settings application, agent) or
// handed to the agent program (the service's own file).
//
// Nothing unsigned is installed: the version file and every program file
// must carry the publisher's Ed25519 signature (UpdatePublicKey, else the
// key the build was given), fetched from the site as "<path>.sig"; without
// a key there is no self-update. Only a newer version of a program that is
// installed is taken up: a site that offers an older signed release again
// cannot take the installation back, nor install a program never wanted.
// A plain http:// site is refused unless UpdateAllowHttp is 1. Downloads
// are written in a staging folder of the service's alone (0700), and the
// agent and the service file it gets are checked again right before the
// agent starts.
//
// Every handler runs on the service's update thread, one at a time; the
// state below is plain and not guarded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/activity_log.h"
#include "core/service_config.h"
#include "core/service_timer.h"
#include "platform/http_client.h"
#include "platform/signature.h"

namespace tarvex {

// The programs looked after, in the order a check looks at them; the number
// names the download file "<n>-newupdate".
enum class UpdateTarget { None = 0, Service = 1, Settings = 2, Agent = 3 };

// Program file names in the application directory. The update site serves
// each at "/" + its name.
#ifdef _WIN32
inline constexpr std::string_view kServiceProgramFile = "tarvexcollectorservice.exe";
inline constexpr std::string_view kSettingsProgramFile = "tarvexsettings.exe";
inline constexpr std::string_view kAgentProgramFile = "tarvexagent.exe";
// The program file that the last swap replaced.
inline constexpr std::string_view kOldVersionFile = "$$oldver.exe";
#else
inline constexpr std::string_view kServiceProgramFile = "tarvexcollectorservice";
inline constexpr std::string_view kSettingsProgramFile = "tarvexsettings";
inline constexpr std::string_view kAgentProgramFile = "tarvexagent";
// The program file that the last swap replaced.
inline constexpr std::string_view kOldVersionFile = "$$oldver";
#endif
// The version file, served at "/" + its name.
inline constexpr std::string_view kVersionFile = "ver.txt";
// The publisher's signature of a file on the update site: the 64 raw bytes
// of Ed25519 over the file's exact bytes, served at the file's path + ".sig".
inline constexpr std::string_view kSignatureSuffix = ".sig";

class Updater {
 public:
  // `config.updateSite` is the update site's base address ("https://host");
  // an address without a scheme is taken as https. The timers are the
  // host's DownloadUpdateTimer (2000 ms) and DownloadProgressTimer (1000 ms).
  // `config.updatePublicKey` is read here, once: an empty one is logged as
  // self-update being off (level 0), an unusable one or a refused http://
  // site as an error.
  Updater(const ServiceConfig& config, ActivityLog& log, ServiceTimer& downloadUpdateTimer,
          ServiceTimer& downloadProgressTimer);

  // AppUpdateTimer, hourly: one check; arms DownloadUpdateTimer when a
  // program differs. Does nothing when self-update is off. Throws only when
  // UpdatePublicKey is unusable or the site refused, so that the host
  // reports it even while the activity log is off.
  void AppUpdateTimerTimer();

  // DownloadUpdateTimer: disarms itself and downloads the program file the
  // check chose into "<n>-newupdate". A failed transfer leaves no download
  // file, clears the update state and DownloadProgressTimer, and throws for
  // the host to report; the next check starts over.
  void DownloadUpdateTimerTimer();

  // DownloadProgressTimer: once a download is complete, tests its digest
  // and its signature and swaps the program or hands the service's file
  // over to the agent. A download whose signature does not hold is deleted.
  // Throws when the download cannot be read or put in place.
  void DownloadProgressTimerTimer();

  // Told how a download goes: begun, bytes received, finished or failed.
  // For the service's status file; optional.
  using ProgressHandler = std::function<void(const std::string& detail)>;
  void OnProgress(ProgressHandler handler) { onProgress_ = std::move(handler); }

  // The update state, for diagnostics and tests.
  UpdateTarget Target() const { return target_; }
  const std::string& NewVersion() const { return newVersion_; }
  const std::string& ExpectedDigest() const { return expectedDigest_; }
  bool UpdateInProgress() const { return updateInProgress_; }
  bool DownloadComplete() const { return downloadComplete_; }

 private:
  // Transfer events of the download.
  void DownloadBegin(std::int64_t announced);
  void DownloadProgress(std::int64_t transferred);
  void DownloadEnd();

  void CheckVersions();
  bool TakesUp(const std::string& offered, const std::string& installed, const char* program);
  std::string FetchVersionFile();
  std::optional<std::string> FetchSignature(HttpClient& client, const std::string& address);
  std::string InstalledVersion(std::string_view programFile) const;
  void TakeUp(UpdateTarget target, const std::string& version, const std::string& digest);
  void SwapProgram(std::string_view programFile, const std::string& download);
  void HandOverToAgent(const std::string& download);
  bool SignedByPublisher(const std::string& file, const std::optional<std::string>& signature) const;
  void RemoveOldVersion() const;
  std::string SiteAddress(std::string_view path) const;
  std::string DownloadPath() const;
  void Log(const std::string& message, int level = 0);
  void Progress(const std::string& detail);

  const ServiceConfig& config_;
  ActivityLog& log_;
  ServiceTimer& downloadUpdateTimer_;
  ServiceTimer& downloadProgressTimer_;
  HttpClient versionClient_;   // the version file
  HttpClient downloadClient_;  // the program files

  UpdateTarget target_ = UpdateTarget::None;
  std::string newVersion_;
  std::string expectedDigest_;
  std::optional<Ed25519PublicKey> publicKey_;  // empty: no self-update
  std::string refusal_;                       // why no update is checked for (a bad key, an http:// site)
  std::optional<std::string> signature_;      // of the download; empty when the site had none

  bool updateInProgress_ = false;
  bool downloadComplete_ = false;
  std::int64_t announcedSize_ = 0;
  std::string downloadAddress_;
  ProgressHandler onProgress_;
};

// What a "Download .... n KB" line shows: the announced size less the bytes
// transferred so far, in KB, rounded to the nearest integer with halves to
// the even neighbour. Negative when no size was announced (0).
std::int64_t KilobytesLeft(std::int64_t announced, std::int64_t transferred);

}  // namespace tarvex
