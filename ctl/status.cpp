/*
 * Builds the `status` report: reads the service's JSON status file, checks that the recorded pid
 * still runs the service program, asks the service manager, and prints the verdict, version,
 * directory, channels, waiting files and last upload. Strings read from the file pass through
 * Printable, and the field readers turn wrongly typed fields into empty, zero or false. A missing,
 * unreadable or malformed file becomes a problem text and leaves an empty object, which forces
 * "not running" and hides the upload and update lines. The exit status is kServiceRunning or
 * kServiceNotRunning.
 */
#include "status.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "process_probe.h"
#include "platform/app_directory.h"
#include "platform/file_helpers.h"
#include "config/settings_store.h"

namespace tarvex::ctl {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// On Linux only the first 15 bytes of this 22-byte name, "tarvexcollector", are compared against
// /proc/<pid>/comm.
constexpr const char* kServiceProgram = "tarvexcollectorservice";
// Where the service runs before it has stored AppPath: the package's folder
// on Linux; on Windows the installer puts tarvexctl beside the service.
std::string DefaultAppPath() {
#ifdef _WIN32
  return ResolveAppPath();
#else
  return "/opt/tarvex/";
#endif
}
// The service rewrites its status every 5 s; far older means it hangs.
constexpr std::time_t kStaleAfterS = 30;

// Texts in the file come from PBX links and servers: never let them drive
// the terminal. Control characters, C1 ones included, are shown escaped.
std::string Printable(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    char hex[8];
    // Bytes below 0x20 and DEL become \x escapes, so ESC turns into the visible text \x1B and
    // cannot move the cursor or clear the screen.
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned char>(text[++i]));
      out += hex;
    } else {
      // Other bytes, UTF-8 sequences included, are copied unchanged.
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Field readers that take a wrongly typed field as a missing one.
std::string Text(const json& j, const char* key) {
  auto it = j.find(key);
  // A present but non-string value reads as empty, like a missing one; the result is already
  // escaped.
  return it != j.end() && it->is_string() ? Printable(it->get<std::string>()) : std::string();
}
long Number(const json& j, const char* key) {
  auto it = j.find(key);
  // Only JSON integers count: a float or the string "42" gives 0, which the caller reads as no
  // pid.
  return it != j.end() && it->is_number_integer() ? it->get<long>() : 0;
}
bool Flag(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

// "YYYY-MM-DDTHH:MM:SSZ", as the service writes times.
std::optional<std::time_t> ParseUtc(const std::string& text) {
  std::tm tm{};
  char zone = 0;
  // All seven conversions must succeed and the last character must be Z, so times with an offset
  // are rejected.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &zone) != 7 ||
      zone != 'Z')
    return std::nullopt;
  // std::tm counts years from 1900 and months from 0, so month 3 becomes 2.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
#ifdef _WIN32
  return _mkgmtime(&tm);
#else
  // Treats the fields as UTC, where mktime would treat them as local time.
  return timegm(&tm);
#endif
}

std::string ShowTime(const std::string& utc) {
  // A text that does not parse is shown unchanged, and an empty one as "unknown time".
  if (!ParseUtc(utc)) return utc.empty() ? "unknown time" : utc;
  std::string shown = utc;
  // Turns the T separator into a space and drops the Z: "...T12:00:00Z" becomes "... 12:00:00
  // UTC".
  shown[10] = ' ';
  shown.pop_back();
  return shown + " UTC";
}

std::string Ago(std::time_t then, std::time_t now) {
  // A time in the future clamps to 0 s.
  const std::time_t s = std::max<std::time_t>(0, now - then);
  // Each unit starts at twice its size and truncates: 119 s stays seconds, 125 s gives "2 min
  // ago", 7200 s "2 h ago", 172800 s "2 days ago".
  if (s < 120) return std::to_string(s) + " s ago";
  if (s < 7200) return std::to_string(s / 60) + " min ago";
  if (s < 172800) return std::to_string(s / 3600) + " h ago";
  return std::to_string(s / 86400) + " days ago";
}

std::string Size(std::uintmax_t bytes) {
  std::ostringstream out;
  if (bytes < 1024) {
    out << bytes << " B";
  } else {
    static const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    // Binary units with one decimal: 1536 bytes gives "1.5 KiB"; the loop stops at TiB, so larger
    // sizes stay in TiB.
    double v = static_cast<double>(bytes) / 1024;
    size_t u = 0;
    while (v >= 1024 && u + 1 < std::size(units)) {
      v /= 1024;
      ++u;
    }
    out << std::fixed << std::setprecision(1) << v << " " << units[u];
  }
  return out.str();
}

// The files in one folder of the Log tree.
struct Folder {
  bool exists = false;
  size_t files = 0;
  std::uintmax_t bytes = 0;
  // File name of the entry with the earliest last-write time; empty when no time could be read.
  std::string oldest;
};

Folder Summarise(const std::string& dir) {
  Folder f;
  std::error_code ec;
  // A missing folder and a failed check both leave exists false, which prints as "missing".
  if (!fs::is_directory(PathFromUtf8(dir), ec)) return f;
  f.exists = true;
  fs::file_time_type oldestTime = fs::file_time_type::max();
  // Iteration ends at the first directory error and keeps the counts gathered so far.
  for (fs::directory_iterator it(PathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code fileEc;
    if (!it->is_regular_file(fileEc)) continue;
    ++f.files;
    f.bytes += it->file_size(fileEc);
    const auto written = it->last_write_time(fileEc);
    // Only a strictly earlier time wins, so among equal times the first file listed is kept.
    if (!fileEc && written < oldestTime) {
      oldestTime = written;
      f.oldest = Utf8FromPath(it->path().filename());
    }
  }
  return f;
}

void ShowFolder(std::ostream& out, const std::string& appPath, const char* name) {
  const Folder f = Summarise(appPath + name);
  out << "  " << std::left << std::setw(15) << name;
  if (!f.exists) out << "missing";
  else if (f.files == 0) out << "none";
  else
    out << f.files << (f.files == 1 ? " file, " : " files, ") << Size(f.bytes) << ", oldest "
        << Printable(f.oldest);
  out << "\n";
}

void ShowChannels(std::ostream& out, const json& status) {
  out << "Channels:\n";
  size_t shown = 0;
  auto channels = status.find("channels");
  if (channels != status.end() && channels->is_array()) {
    for (const json& c : *channels) {
      // Disabled channels and entries that are not objects are left out of the list and the count.
      if (!c.is_object() || !Flag(c, "enabled")) continue;
      out << "  " << std::left << std::setw(3) << Number(c, "number") << std::setw(8) << Text(c, "link")
          << Text(c, "state") << "\n";
      ++shown;
    }
  }
  if (shown == 0) out << "  none enabled (set them up with tarvexsettings)\n";
}

void ShowLastUpload(std::ostream& out, const json& status) {
  out << std::left << std::setw(17) << "Last upload:";
  auto upload = status.find("lastUpload");
  if (upload == status.end() || !upload->is_object()) {
    out << "none since the service started\n";
    return;
  }
  out << ShowTime(Text(*upload, "time")) << ", " << (Flag(*upload, "ok") ? "ok" : "failed");
  const std::string detail = Text(*upload, "detail");
  if (!detail.empty()) out << ": " << detail;
  out << "\n";
}

// Shown only once the service has begun an update download.
void ShowUpdate(std::ostream& out, const json& status) {
  auto update = status.find("update");
  // Nothing is printed while the file has no update object.
  if (update == status.end() || !update->is_object()) return;
  out << std::left << std::setw(17) << "Update:" << ShowTime(Text(*update, "time")) << ", "
      << Text(*update, "detail") << "\n";
}

void Line(std::ostream& out, const char* label, const std::string& value) {
  out << "  " << std::left << std::setw(15) << label << value << "\n";
}

// What stopped the last start-up, naming the setting to correct.
void ShowStartUpFailure(std::ostream& out, const json& status) {
  auto failure = status.find("startUpFailure");
  if (failure == status.end() || !failure->is_object()) return;
  const std::string setting = Text(*failure, "setting");
  out << "  Start-up failed: " << Text(*failure, "message") << "\n";
  if (!setting.empty()) out << "  Correct the setting " << setting << " (tarvexctl set " << setting << " VALUE)\n";
}

}  // namespace

std::string StatusAppPath() {
  // The service stores where it runs in AppPath; before it ever ran, the
  // package's folder.
  std::string stored;
  try {
    stored = ReadSetting("AppPath");
  } catch (const SettingsError&) {
    // A damaged value: fall back to where the package installs.
  }
  // An empty stored value, or one that threw, falls back to DefaultAppPath.
  return AppDirectory(stored.empty() ? DefaultAppPath() : stored);
}

int ShowStatus(const std::string& appPath, std::ostream& out) {
  const std::string file = appPath + "Log/status.json";
  const std::time_t now = std::time(nullptr);

  json status = json::object();
  std::string problem;
  std::error_code ec;
  // The three failures get separate texts: the service never ran here, reading is not permitted,
  // or the content is not a status object.
  if (!fs::exists(PathFromUtf8(file), ec)) {
    problem = "no status file " + file + ": the service has not run with this application directory";
  } else if (std::ifstream in(PathFromUtf8(file)); !in) {
    problem = "cannot read " + file + " (run tarvexctl as root?)";
  } else {
    // Parsing without exceptions gives a discarded value on bad JSON, which fails the object test
    // like any non-object.
    status = json::parse(in, nullptr, false);
    if (!status.is_object()) {
      status = json::object();
      problem = file + " is not a status file of the service";
    }
  }

  const long pid = Number(status, "pid");
  const std::string updated = Text(status, "updated");
  // The recorded pid is checked because a file left by a dead service still names its old pid,
  // which another program may now hold.
  const bool processRuns = pid > 0 && ProcessRunsProgram(pid, kServiceProgram);
  const std::optional<ServiceManagerState> manager = CollectorServiceState();
  // Running needs a usable file, a live service process and, where a service manager exists, its
  // agreement; without systemd the process alone decides.
  const bool running = problem.empty() && processRuns && (!manager || manager->running);

  out << "TARVEX Collector Service: ";
  // Later branches see running false with no problem, so a live process implies a manager that is
  // not running the service, and pid 0 (missing, or written at stop) reads as a clean stop.
  if (running) out << "running\n";
  else if (!problem.empty()) out << "not running (" << problem << ")\n";
  else if (processRuns)
    out << "not running as a service (process " << pid << " runs outside " << manager->manager << "; "
        << manager->service << " is " << Printable(manager->state) << ")\n";
  else if (pid == 0) out << "not running (stopped at " << ShowTime(updated) << ")\n";
  else
    out << "not running (process " << pid << " has ended without a clean stop; status last written at "
        << ShowTime(updated) << ")\n";

  if (const std::string version = Text(status, "version"); !version.empty()) Line(out, "Version:", version);
  if (processRuns) Line(out, "Process:", std::to_string(pid) + ", started " + ShowTime(Text(status, "started")));
  if (manager) Line(out, manager->label.c_str(), manager->service + " is " + Printable(manager->state));
  Line(out, "Directory:", appPath);
  ShowStartUpFailure(out, status);
  // Freshness and channels are shown only while the service is judged running.
  if (running) {
    const std::optional<std::time_t> written = ParseUtc(updated);
    Line(out, "Status file:", "written " + (written ? Ago(*written, now) : std::string("at an unknown time")));
    // More than 30 s without a rewrite, six missed 5 s intervals, raises the warning, pointing to
    // the manager's log or else the activity log.
    if (written && now - *written > kStaleAfterS)
      out << "  Warning: the service has not written its status for " << (now - *written)
          << " s; it may hang (see " << (manager ? manager->logHint : std::string("the activity log"))
          << ")\n";
    ShowChannels(out, status);
  }
  out << "Waiting files:\n";
  ShowFolder(out, appPath, "Log/Raw");
  ShowFolder(out, appPath, "Log/Gz");
  // Upload and update lines are shown only when the status file was read.
  if (problem.empty()) {
    ShowLastUpload(out, status);
    ShowUpdate(out, status);
  }
  return running ? kServiceRunning : kServiceNotRunning;
}

}  // namespace tarvex::ctl
