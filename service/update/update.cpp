#include "update/update.h"

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "update/version_file.h"
#include "platform/file_helpers.h"
#include "platform/http_client.h"
#include "platform/probe.h"
#include "platform/processes.h"
#include "platform/version.h"

namespace tarvex {
namespace {

namespace fs = std::filesystem;

// The update site expects the client it was made for.
constexpr const char* kUserAgent = "Mozilla/3.0 (compatible; Indy Library)";
constexpr const char* kAccept = "text/html, */*";
constexpr std::string_view kDownloadSuffix = "-newupdate";
// Where downloads are written before they are whole: the service's own.
constexpr std::string_view kStagingFolder = "update-staging";
// The agent's command-line word for "replace the service's file".
constexpr const char* kAgentServiceUpdate = "serviceupdate";

// Limits so that a stalled update site cannot hold the update thread for
// ever.
constexpr std::chrono::seconds kVersionFileTimeout{60};
constexpr std::chrono::seconds kDownloadTimeout{30 * 60};

// Reply limits: a site that sends more than any real file of its kind is
// not the update site.
constexpr std::int64_t kVersionFileLimit = 64 * 1024;
constexpr std::int64_t kSignatureLimit = 4 * 1024;
constexpr std::int64_t kProgramFileLimit = 256 * 1024 * 1024;

// Mode of a program installed where none was before.
constexpr fs::perms kNewProgramMode = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec;

std::string ProgramFileOf(UpdateTarget target) {
  switch (target) {
    case UpdateTarget::Service: return std::string(kServiceProgramFile);
    case UpdateTarget::Settings: return std::string(kSettingsProgramFile);
    case UpdateTarget::Agent: return std::string(kAgentProgramFile);
    case UpdateTarget::None: break;
  }
  throw std::logic_error("No update target chosen");
}

HttpHeaders ClientHeaders() { return {{"User-Agent", kUserAgent}, {"Accept", kAccept}}; }

// Gives `file` the permission bits of the program it is to replace (the run
// bit above all), or those of a freshly installed program.
void TakeModeOf(const std::string& installed, const std::string& file) {
  std::error_code ec;
  fs::file_status st = fs::status(PathFromUtf8(installed), ec);
  fs::perms mode = (!ec && fs::exists(st)) ? st.permissions() & fs::perms::mask : kNewProgramMode;
  fs::permissions(PathFromUtf8(file), mode, fs::perm_options::replace, ec);
}

// The staging folder, made the service's alone (0700). Something else under
// its name, a link above all, is not written through.
std::string StagingFolder(const std::string& appPath) {
  const std::string name = appPath + std::string(kStagingFolder);
  const fs::path dir = PathFromUtf8(name);
  std::error_code ec;
  fs::create_directory(dir, ec);
  if (!fs::is_directory(fs::symlink_status(dir, ec)))
    throw std::runtime_error("The update staging folder " + name + " is not a plain folder");
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) throw std::runtime_error("Cannot make " + name + " private: " + ec.message());
  return name;
}

bool PlainHttp(std::string_view address) { return address.starts_with("http://"); }

}  // namespace

std::int64_t KilobytesLeft(std::int64_t announced, std::int64_t transferred) {
  const std::int64_t left = announced - transferred;
  std::int64_t q = left / 1024;
  std::int64_t r = left % 1024;
  if (r < 0) {  // floor division, so that r is in [0, 1024)
    q -= 1;
    r += 1024;
  }
  if (r > 512 || (r == 512 && q % 2 != 0)) q += 1;
  return q;
}

Updater::Updater(const ServiceConfig& config, ActivityLog& log, ServiceTimer& downloadUpdateTimer,
                 ServiceTimer& downloadProgressTimer)
    : config_(config),
      log_(log),
      downloadUpdateTimer_(downloadUpdateTimer),
      downloadProgressTimer_(downloadProgressTimer) {
  downloadUpdateTimer_.SetInterval(std::chrono::milliseconds(2000));
  downloadProgressTimer_.SetInterval(std::chrono::milliseconds(1000));
  if (config_.updateSite.empty()) return;  // no updates wanted: nothing to say
  if (config_.updatePublicKey.empty()) {
    // Nothing unsigned is ever installed: without the publisher's key there
    // is no self-update at all.
    Log("Self-update is off: no publisher key is built in and UpdatePublicKey is not set");
    return;
  }
  // Neither a reason to stop collecting nor to update unchecked: every
  // check fails until the setting is corrected.
  try {
    publicKey_ = Ed25519PublicKey::FromBase64(config_.updatePublicKey);
  } catch (const SignatureKeyError& e) {
    refusal_ = std::string("UpdatePublicKey cannot be used: ") + e.what() +
               "; no update is installed until it is corrected (tarvexctl set UpdatePublicKey KEY)";
  }
  if (refusal_.empty() && PlainHttp(config_.updateSite) && !config_.updateAllowHttp)
    refusal_ = "UpdateSite " + config_.updateSite +
               " is plain http://, which anyone on the way can hold back or replay; no update is checked for"
               " until it names https:// (or UpdateAllowHttp is 1 for a private site)";
  if (!refusal_.empty()) Log(refusal_, 1);
}

void Updater::Log(const std::string& message, int level) { log_.WriteLog(message, level); }

void Updater::Progress(const std::string& detail) {
  if (onProgress_) onProgress_(detail);
}

// ---- The check ------------------------------------------------------------

void Updater::AppUpdateTimerTimer() {
  if (updateInProgress_) {
    Log("Update in Progress and Check New Update Bypass");
    return;
  }
  if (!publicKey_ && refusal_.empty()) return;  // self-update is off
  RemoveOldVersion();
  if (!refusal_.empty()) {
    Log("Check Update Failed", 1);
    throw std::runtime_error(refusal_);
  }
  Log("Check UpdateSite Available");
  if (!ProbeInternet(config_.probeTarget, [this](const std::string& message) { Log(message, 1); })) {
    Log("Updatesite Not Available");
    return;
  }
  try {
    CheckVersions();
  } catch (const std::exception&) {
    Log("Check Update Failed", 1);
  }
}

void Updater::CheckVersions() {
  const std::vector<std::string> entries = VersionFileEntries(FetchVersionFile());
  // Entry n of the version file, divided into its fields.
  auto entry = [&entries](size_t n) {
    if (n >= entries.size()) throw std::runtime_error("The version file has no entry " + std::to_string(n));
    std::optional<VersionEntry> e = ParseVersionEntry(entries[n]);
    if (!e) throw std::runtime_error("Entry " + std::to_string(n) + " of the version file has no digest");
    return *e;
  };

  const VersionEntry service = entry(0);
  if (TakesUp(service.version, config_.version, "Services")) {
    Log("New Update Fournd For Tarvex Services Ver :" + service.version + " Current Ver : " + config_.version);
    TakeUp(UpdateTarget::Service, service.version, service.digest);
    return;
  }

  // The installed version is read before the entry, so that an unreadable
  // program fails the check even when the version file is short.
  std::string installed = InstalledVersion(kSettingsProgramFile);
  const VersionEntry settings = entry(1);
  if (TakesUp(settings.version, installed, "ClientSettings")) {
    Log("New Update Fournd For Tarvex ClientSettings Ver :" + settings.version + " Current Ver : " + installed);
    TakeUp(UpdateTarget::Settings, settings.version, settings.digest);
    return;
  }

  installed = InstalledVersion(kAgentProgramFile);
  const VersionEntry agent = entry(2);
  if (TakesUp(agent.version, installed, "Agent")) {
    Log("New Update Fournd For Tarvex Agent Ver :" + agent.version + " Current Ver : " + installed);
    TakeUp(UpdateTarget::Agent, agent.version, agent.digest);
  }
}

// Only a newer version of an installed program is taken up. A signature says
// who made a release, not that it is still current, so an older signed
// release offered again (a replayed site) would otherwise take the
// installation back to a version with known faults. A publisher who wants
// to withdraw a release publishes the older program again under a higher
// version. A program that was never installed here is not wanted here.
bool Updater::TakesUp(const std::string& offered, const std::string& installed, const char* program) {
  const std::optional<Version> offeredVersion = ParseVersionField(offered);
  if (!offeredVersion) throw std::runtime_error("The version file offers '" + offered + "', which is no version");
  if (installed.empty()) return false;
  const std::optional<Version> installedVersion = ParseVersionField(installed);
  if (!installedVersion) throw std::runtime_error("The installed version '" + installed + "' is no version");
  if (*offeredVersion < *installedVersion)
    Log(std::string("Older Update Ignored For Tarvex ") + program + " Ver :" + offered + " Current Ver : " + installed,
        2);
  return *offeredVersion > *installedVersion;
}

std::string Updater::FetchVersionFile() {
  HttpRequest request;
  request.method = "POST";  // an empty form, as the update site expects
  request.url = SiteAddress("/" + std::string(kVersionFile));
  request.headers = ClientHeaders();
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.timeout = kVersionFileTimeout;
  request.maxBodyBytes = kVersionFileLimit;
  HttpResponse response = versionClient_.Perform(request);
  if (!response.Ok())
    throw HttpError("The update site answered " + std::to_string(response.status) + " for " + request.url);
  // Nothing in the version file is looked at before its signature holds.
  const std::optional<std::string> signature = FetchSignature(versionClient_, request.url);
  if (!signature || !publicKey_->Verifies(response.body, *signature)) {
    Log("Signature File " + request.url + " Not Valid", 1);
    throw std::runtime_error("The version file's signature does not hold");
  }
  return std::move(response.body);
}

// The signature file of the file at `address`; nullopt when the site has
// none or cannot give it, which the caller treats like a wrong signature.
std::optional<std::string> Updater::FetchSignature(HttpClient& client, const std::string& address) {
  HttpRequest request;
  request.url = address + std::string(kSignatureSuffix);
  request.headers = ClientHeaders();
  request.timeout = kVersionFileTimeout;
  request.maxBodyBytes = kSignatureLimit;
  try {
    HttpResponse response = client.Perform(request);
    if (response.Ok()) return std::move(response.body);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The stamped version of an installed program; empty when it is not there
// at all. One that is there but carries no readable stamp fails the check.
std::string Updater::InstalledVersion(std::string_view programFile) const {
  const std::string path = config_.appPath + std::string(programFile);
  if (FileSizeOf(path) < 0) return {};
  return VersionString(ReadFileVersion(path));
}

void Updater::TakeUp(UpdateTarget target, const std::string& version, const std::string& digest) {
  target_ = target;
  newVersion_ = version;
  expectedDigest_ = digest;
  downloadUpdateTimer_.SetEnabled(true);
}

// ---- The download ---------------------------------------------------------

void Updater::DownloadUpdateTimerTimer() {
  downloadUpdateTimer_.SetEnabled(false);  // once per armed check
  downloadProgressTimer_.SetEnabled(true);
  Log("Start Download Update");
  downloadComplete_ = false;
  updateInProgress_ = true;
  signature_.reset();

  const std::string download = DownloadPath();
  std::string address;
  try {
    address = SiteAddress("/" + ProgramFileOf(target_));
    downloadAddress_ = address;
    Progress("downloading " + address);
    HttpRequest request;
    request.url = address;
    request.headers = ClientHeaders();
    request.timeout = kDownloadTimeout;
    request.maxBodyBytes = kProgramFileLimit;
    request.onBegin = [this](std::int64_t announced) { DownloadBegin(announced); };
    request.onProgress = [this](std::int64_t transferred) { DownloadProgress(transferred); };
    HttpResponse response = downloadClient_.Perform(request);
    if (!response.Ok())
      throw HttpError("the update site answered " + std::to_string(response.status));
    DownloadEnd();
    // Under a temporary name until it is whole and on disk: the apply never
    // sees a partial file under the download name.
    WriteFileDurably(download, response.body, StagingFolder(config_.appPath));
    signature_ = FetchSignature(downloadClient_, address);
  } catch (const std::exception& e) {
    // Nothing half-done stays behind: no file to apply, no flag that would
    // hold back the next check, which fetches the program again.
    updateInProgress_ = false;
    downloadComplete_ = false;
    downloadProgressTimer_.SetEnabled(false);
    std::error_code ec;
    fs::remove(PathFromUtf8(download), ec);
    Progress("download of " + address + " failed: " + e.what());
    throw std::runtime_error("Update download from " + address + " failed: " + e.what() +
                             "; the next update check tries again");
  }
  updateInProgress_ = false;
  Log("Update Complete => " + address);
  Progress("downloaded " + address);
}

void Updater::DownloadBegin(std::int64_t announced) { announcedSize_ = announced < 0 ? 0 : announced; }

void Updater::DownloadProgress(std::int64_t transferred) {
  Log("Download .... " + std::to_string(KilobytesLeft(announcedSize_, transferred)) + " KB");
  Progress("downloading " + downloadAddress_ + ": " + std::to_string(transferred) +
           (announcedSize_ > 0 ? " of " + std::to_string(announcedSize_) : std::string()) + " bytes");
}

void Updater::DownloadEnd() {
  if (updateInProgress_) downloadComplete_ = true;
}

// ---- The apply ------------------------------------------------------------

void Updater::DownloadProgressTimerTimer() {
  if (!downloadComplete_) return;
  RemoveOldVersion();
  Log("Donwload Update Completed and Now Can Update It");
  downloadProgressTimer_.SetEnabled(false);

  Log("Check File CRC");
  const std::string download = DownloadPath();
  if (!SameDigest(FileMd5Hex(download), expectedDigest_)) {
    Log("CRC File " + download + " Not Valid", 1);
    return;
  }
  Log("Check File Signature");
  if (!SignedByPublisher(download, signature_)) {
    // Unlike a digest that does not match, a file the publisher did not
    // sign is not kept: nothing may run it or install it by mistake.
    std::error_code ec;
    fs::remove(PathFromUtf8(download), ec);
    Log("Signature File " + download + " Not Valid", 1);
    return;
  }
  Log("CRC OK and Start Update");
  switch (target_) {
    case UpdateTarget::Service:
      HandOverToAgent(download);
      break;
    case UpdateTarget::Settings:
      Log("Start Update ClientSetting Local");
      SwapProgram(kSettingsProgramFile, download);
      Log("Update ClientSetting Completed");
      break;
    case UpdateTarget::Agent:
      Log("Start Update Agent Local");
      SwapProgram(kAgentProgramFile, download);
      Log("Update Agent Completed");
      break;
    case UpdateTarget::None:
      break;
  }
}

bool Updater::SignedByPublisher(const std::string& file, const std::optional<std::string>& signature) const {
  std::string bytes;
  try {
    bytes = ReadWholeFile(file);
  } catch (const std::exception&) {
    return false;
  }
  return signature && publicKey_->Verifies(bytes, *signature);
}

// The service does not replace its own running file: the agent does, given
// the tested download. The service goes on running meanwhile. Both the
// agent and the download are checked once more right before the agent
// starts, as they lie on disk then; the agent against the site's signature
// of the current agent.
void Updater::HandOverToAgent(const std::string& download) {
  TakeModeOf(config_.appPath + std::string(kServiceProgramFile), download);
  const std::string agent = config_.appPath + std::string(kAgentProgramFile);
  if (FileSizeOf(agent) < 0)
    throw std::runtime_error("No agent program " + agent +
                             " to hand the service update to; it is tried again at the next update check");
  for (const auto& [file, signature] :
       {std::pair{agent, FetchSignature(downloadClient_, SiteAddress("/" + std::string(kAgentProgramFile)))},
        std::pair{download, signature_}}) {
    if (!SignedByPublisher(file, signature)) {
      Log("Signature File " + file + " Not Valid", 1);
      return;
    }
  }
  std::string error;
  if (!StartDetached(agent, {kAgentServiceUpdate}, &error))
    throw std::runtime_error(error + "; the service update is tried again at the next update check");
}

void Updater::SwapProgram(std::string_view programFile, const std::string& download) {
  const std::string installed = config_.appPath + std::string(programFile);
  const std::string old = config_.appPath + std::string(kOldVersionFile);
  std::error_code ec;
  // Only the copies running from this installation are ended; a program of
  // the same name elsewhere on the machine is none of the update's business.
  fs::path running = fs::weakly_canonical(PathFromUtf8(installed), ec);
  TerminateProcessesByName(ec ? installed : Utf8FromPath(running));

  TakeModeOf(installed, download);
  std::error_code keepOld;
  fs::rename(PathFromUtf8(installed), PathFromUtf8(old), keepOld);  // fails when nothing is installed yet: the new file goes in all the same
  std::error_code putNew;
  fs::rename(PathFromUtf8(download), PathFromUtf8(installed), putNew);
  if (putNew) {
    if (!keepOld) fs::rename(PathFromUtf8(old), PathFromUtf8(installed), ec);  // the old program stays installed
    throw std::runtime_error("Cannot put " + download + " in place of " + installed + ": " + putNew.message() +
                             "; the update is tried again at the next update check");
  }
}

void Updater::RemoveOldVersion() const {
  std::error_code ec;
  fs::remove(PathFromUtf8(config_.appPath + std::string(kOldVersionFile)), ec);
}

std::string Updater::SiteAddress(std::string_view path) const {
  std::string base = config_.updateSite;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base = WithDefaultScheme(base);
  return base + std::string(path);
}

std::string Updater::DownloadPath() const {
  return config_.appPath + std::to_string(static_cast<int>(target_)) + std::string(kDownloadSuffix) +
         std::string(kProgramFileSuffix);
}

}  // namespace tarvex
