/*
 * Builds a loopback test world around the collector and checks what it delivered. TcpGate forwards
 * connections to a target port and can close to cut them. SimPbx and CollectorProcess run pbxsim
 * and tarvexcollectorservice as child processes in their own folders. The path of the data runs
 * from pbxsim, which records every byte in sent.bin, through the collector and the gate into the
 * bucket. FetchBucket pulls and inflates the objects, and CheckChannel places them back in the
 * sent stream to count records. TcpGate's acceptor thread, pump threads and Close share live_ and
 * pumps_ under mutex_.
 */
#include "tests/e2e/e2e_world.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "platform/file_helpers.h"
#include "config/settings_store.h"
#include "tools/pbxsim/records.h"

namespace tarvex::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Inflate;

// ---- TcpGate ----

TcpGate::TcpGate(int targetPort) : targetPort_(targetPort) {
  // Below the ephemeral range (Linux: 32768 and up): while the gate is
  // closed its port is free, and an outgoing connection or another test's
  // port 0 must not take it, or the gate could not open again.
  for (int attempt = 0; attempt < 100 && listen_ < 0; ++attempt) {
    // Each attempt draws a new port in 20000..31999; a port that is taken makes Listen throw, and
    // the loop tries again up to 100 times.
    port_ = 20000 + static_cast<int>(std::random_device{}() % 12000);
    try {
      Listen();
    } catch (const std::runtime_error&) {
    }
  }
  // listen_ is still -1 only when all 100 attempts failed.
  if (listen_ < 0) throw std::runtime_error("gate found no free loopback port below 32000");
  open_ = true;
  // The acceptor starts after open_ is set and runs until the destructor sets port_ to -1.
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

// Close runs first so every live socket is shut down and the pumps end; the acceptor notices port_
// within one 50 ms poll, and only then can the pump list be joined without new threads being
// added.
TcpGate::~TcpGate() {
  Close();
  open_ = false;
  port_ = -1;  // tells the acceptor to end
  acceptor_.join();
  for (auto& t : pumps_) t.join();
}

// SO_REUSEADDR lets Open bind the same port_ again after Close, even while old connections on it
// linger in TIME_WAIT; on failure the socket is closed before the throw.
void TcpGate::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("gate cannot listen on 127.0.0.1:" + std::to_string(port_));
  }
  listen_ = fd;
}

// Reopens on the same port_ chosen by the constructor, so the collector's endpoint stays valid;
// calling it while open does nothing.
void TcpGate::Open() {
  std::lock_guard lock(mutex_);
  if (open_) return;
  Listen();
  open_ = true;
}

void TcpGate::Close() {
  std::lock_guard lock(mutex_);
  open_ = false;
  // Swapping in -1 first makes the acceptor sleep instead of polling a descriptor that is being
  // closed.
  int fd = listen_.exchange(-1);
  if (fd >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }
  // Shutdown wakes each pump's poll with end of stream; clearing the list leaves the pumps' own
  // erase with nothing to find.
  for (int c : live_) ::shutdown(c, SHUT_RDWR);  // the pumps close them
  live_.clear();
}

void TcpGate::AcceptLoop() {
  while (port_ > 0) {
    int l = listen_;
    if (l < 0) {
      std::this_thread::sleep_for(20ms);
      continue;
    }
    pollfd p{l, POLLIN, 0};
    // The 50 ms timeout lets the loop recheck port_ and listen_ regularly.
    if (::poll(&p, 1, 50) <= 0) continue;
    int client = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    // Accept fails when Close closed the listener between the poll and this call; the loop then
    // goes round again.
    if (client < 0) continue;
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
    // When the target is down the accepted client is closed at once, so the collector sees its
    // connection drop.
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    std::lock_guard lock(mutex_);
    // Close may have run while connect was in progress; without this check the new pair would
    // escape its shutdown and keep forwarding.
    if (!open_) {
      ::close(server);
      ::close(client);
      continue;
    }
    live_.push_back(client);
    live_.push_back(server);
    // One thread per connection copies bytes both ways; threads are only added, and the destructor
    // joins them.
    pumps_.emplace_back([this, client, server] {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[65536];
      bool done = false;
      // No timeout: the pump wakes only for data, a peer's close, or Close's shutdown.
      while (!done && ::poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2 && !done; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          // A recv of 0 or less, or a send of fewer bytes than read, ends the pump; MSG_NOSIGNAL
          // stops a send to a closed peer from raising SIGPIPE.
          if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) done = true;
        }
      }
      {
        // The descriptors leave live_ before they are closed, so Close cannot shut down a number
        // the system has already reused.
        std::lock_guard pumpLock(mutex_);
        std::erase(live_, client);
        std::erase(live_, server);
      }
      ::close(client);
      ::close(server);
    });
  }
}

// ---- SimPbx ----

SimPbx::SimPbx(const SimSpec& spec, const fs::path& dir) : spec_(spec), dir_(dir) {
  fs::create_directories(dir_);
  // The port is picked once, so it stays the same across restarts and settings can name it before
  // Start; serial simulators keep port 0.
  if (spec_.telnet || spec_.calls) port_ = test::ClosedLoopbackPort();
}

SimPbx::~SimPbx() {
  if (process_) Stop();
}

void SimPbx::Start() {
  std::vector<std::string> argv = {test::BuiltProgram("pbxsim"), "--tag", tag(), "--rate", std::to_string(spec_.rate),
                                   "--state", (dir_ / "state").string(), "--sent-file", (dir_ / "sent.bin").string(),
                                   "--log", (dir_ / "pbxsim.log").string(), "--header-every", "25"};
  // The calls mode wins over telnet: pbxsim connects out to port_, where the collector listens,
  // retrying every 500 ms.
  if (spec_.calls) {
    argv.insert(argv.end(), {"--connect", "127.0.0.1:" + std::to_string(port_), "--from", "127.0.0.1",
                             "--retry-ms", "500"});
  } else if (spec_.telnet) {
    argv.insert(argv.end(), {"--telnet", std::to_string(port_)});
    if (spec_.login) argv.insert(argv.end(), {"--user", user(), "--password", password()});
    if (spec_.negotiate) argv.push_back("--negotiate");
  } else {
    // Serial mode links a pseudo-terminal at device(), the path the comport ini names.
    argv.insert(argv.end(), {"--serial", "pty", "--link", device(), "--unplug-seconds", "10"});
  }
  if (spec_.awkward) argv.push_back("--awkward");
  // An out.txt from an earlier start would satisfy the wait below before this run printed
  // anything.
  fs::remove(dir_ / "out.txt");
  process_ = std::make_unique<test::ChildProcess>(argv, std::map<std::string, std::string>{}, dir_.string());
  const std::string out = (dir_ / "out.txt").string();
  // Waits up to 10 s for pbxsim's start line; on timeout the error includes err.txt.
  if (!test::WaitFor([&] { return test::ReadFile(out).find("pbxsim: ") != std::string::npos; }, 10s))
    throw std::runtime_error("pbxsim for channel " + std::to_string(spec_.channel) + " did not start: " +
                             test::ReadFile((dir_ / "err.txt").string()));
}

void SimPbx::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  // The process is dropped even when the 10 s wait times out.
  process_->Wait(10s);
  process_.reset();
}

void SimPbx::Signal(int signal) {
  if (process_) process_->Signal(signal);
}

std::string SimPbx::Sent() const {
  return fs::exists(dir_ / "sent.bin") ? test::ReadFile((dir_ / "sent.bin").string()) : std::string();
}

std::string SimPbx::Log() const {
  return fs::exists(dir_ / "pbxsim.log") ? test::ReadFile((dir_ / "pbxsim.log").string()) : std::string();
}

// ---- CollectorProcess ----

CollectorProcess::CollectorProcess(std::string settingsFile, fs::path appDir)
    : settings_(std::move(settingsFile)), app_(std::move(appDir)) {}

CollectorProcess::~CollectorProcess() {
  if (process_ && process_->Running()) Stop();
}

void CollectorProcess::Start() {
  // Each start gets a new folder beside the app dir (collector-run1, collector-run2, ...), so
  // earlier runs' output stays.
  const fs::path out = app_.parent_path() / ("collector-run" + std::to_string(++starts_));
  fs::create_directories(out);
  process_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{test::BuiltProgram("tarvexcollectorservice")},
      std::map<std::string, std::string>{{"TARVEX_SETTINGS", settings_}, {"TARVEX_APP_DIR", app_.string()}},
      out.string());
}

// Kill, Signal and Stop use process_ unchecked: Start must have run.
void CollectorProcess::Kill() {
  process_->Signal(SIGKILL);
  process_->Wait(10s);
}

void CollectorProcess::Signal(int signal) { process_->Signal(signal); }

void CollectorProcess::Stop() {
  process_->Signal(SIGTERM);
  if (!process_->Wait(20s)) throw std::runtime_error("the collector did not stop within 20 s of SIGTERM");
}

bool CollectorProcess::Running() { return process_ && process_->Running(); }

std::string CollectorProcess::ActivityLog() const {
  const fs::path log = app_ / "Log/App/Logs.log";
  return fs::exists(log) ? test::ReadFile(log.string()) : std::string();
}

// ---- bucket and checks ----


std::vector<DeliveredObject> FetchBucket(const test::S3Server& s3, bool withMetadata) {
  test::TempDir dir;
  // Syncs the whole bucket into a temporary folder that is gone when this returns.
  const auto r = s3.Aws({"s3", "sync", std::string("s3://") + kBucket, dir.path().string(), "--no-progress"});
  if (r.exitCode != 0) throw std::runtime_error("aws s3 sync failed: " + r.err);
  std::vector<DeliveredObject> objects;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    DeliveredObject o;
    o.key = entry.path().filename().string();
    const std::string raw = test::ReadFile(entry.path().string());
    // <AccID>-<channel>-<MD5>-<PBX type>.log
    const std::string prefix = std::string(kAccId) + "-";
    // With prefix "E2E-ACME-0042-", a key "E2E-ACME-0042-3-<md5>-..." gives channel 3 from one
    // digit, and the digest begins two characters past the prefix.
    if (o.key.rfind(prefix, 0) == 0 && o.key.size() > prefix.size() + 2) {
      o.channel = o.key[prefix.size()] - '0';
      const std::string md5 = o.key.substr(prefix.size() + 2, 32);
      // The name's digest is checked against the stored, still compressed bytes.
      o.nameDigestMatches = md5 == Md5Hex(raw);
    }
    o.content = Inflate(raw);
    if (withMetadata) o.metadata = s3.Metadata(kBucket, o.key);
    objects.push_back(std::move(o));
  }
  return objects;
}

ChannelCheck CheckChannel(const std::string& sentRaw, const std::vector<const DeliveredObject*>& objects,
                          const std::string& tag) {
  ChannelCheck c;
  std::string sent = sentRaw;
  // NUL bytes are removed because the links drop them, so they never reach an object.
  sent.erase(std::remove(sent.begin(), sent.end(), '\0'), sent.end());
  c.sentBytes = sent.size();
  for (auto seq : pbxsim::FindSequences(sent, tag)) (void)seq, ++c.sent;

  struct Piece {
    size_t at, len;
    const DeliveredObject* object;
  };
  std::vector<Piece> placed;
  std::vector<const DeliveredObject*> ambiguous;
  for (const DeliveredObject* o : objects) {
    if (o->content.empty()) continue;
    // An object whose bytes occur exactly once in the stream is placed there; one that fits in
    // several places waits for the gap pass.
    const size_t first = sent.find(o->content);
    if (first == std::string::npos) {
      c.problems.push_back("object " + o->key + " holds " + std::to_string(o->content.size()) +
                           " bytes that are no piece of what the PBX sent");
      continue;
    }
    if (sent.find(o->content, first + 1) == std::string::npos) placed.push_back({first, o->content.size(), o});
    else ambiguous.push_back(o);
  }
  std::sort(placed.begin(), placed.end(), [](const Piece& a, const Piece& b) { return a.at < b.at; });
  // Short objects that fit in more than one place go where a gap fits them.
  for (const DeliveredObject* o : ambiguous) {
    size_t cursor = 0;
    bool done = false;
    // Only the first position of each gap is tried: with pieces at [10,20) and [30,40), a 5-byte
    // object is tried at 0, then 20, then 40.
    for (size_t i = 0; i <= placed.size() && !done; ++i) {
      const size_t gapEnd = i < placed.size() ? placed[i].at : sent.size();
      if (gapEnd >= cursor + o->content.size() && sent.compare(cursor, o->content.size(), o->content) == 0) {
        // Inserting at i keeps placed sorted, so later ambiguous objects and the overlap check see
        // it in order.
        placed.insert(placed.begin() + static_cast<long>(i), Piece{cursor, o->content.size(), o});
        done = true;
      }
      if (i < placed.size()) cursor = placed[i].at + placed[i].len;
    }
    if (!done) c.problems.push_back("object " + o->key + " (" + std::to_string(o->content.size()) +
                                    " bytes) fits nowhere between the other objects");
  }
  // Overlaps mean bytes delivered twice.
  for (size_t i = 1; i < placed.size(); ++i)
    if (placed[i].at < placed[i - 1].at + placed[i - 1].len)
      c.problems.push_back("objects " + placed[i - 1].object->key + " and " + placed[i].object->key +
                           " overlap: bytes delivered twice");

  // Records found whole within runs of adjacent pieces.
  std::map<std::uint64_t, int> seen;
  // Pieces where each starts exactly at the previous one's end form one run; a record counts only
  // if found whole inside a run, never across a gap.
  size_t i = 0;
  while (i < placed.size()) {
    size_t start = placed[i].at, end = placed[i].at + placed[i].len;
    size_t j = i + 1;
    while (j < placed.size() && placed[j].at == end) end += placed[j++].len;
    c.coveredBytes += end - start;
    for (auto seq : pbxsim::FindSequences(std::string_view(sent).substr(start, end - start), tag)) ++seen[seq];
    i = j;
  }
  for (const auto& [seq, n] : seen) {
    c.receivedSeqs.insert(seq);
    // A sequence seen more than once across runs counts as one duplicate, however many extra times
    // it appears.
    if (n > 1) ++c.duplicated;
  }
  c.received = c.receivedSeqs.size();
  // Missing sequences are listed in the order the PBX sent them.
  for (auto seq : pbxsim::FindSequences(sent, tag))
    if (!c.receivedSeqs.count(seq)) c.missing.push_back(seq);
  return c;
}

std::set<std::uint64_t> RecordsOnDisk(const fs::path& appDir, const std::string& tag, int channel) {
  std::set<std::uint64_t> out;
  // Only files named PBX<channel>- in Log/Raw and Log/Gz are read; Gz files are inflated first.
  const std::string prefix = "PBX" + std::to_string(channel) + "-";
  for (const char* sub : {"Log/Raw", "Log/Gz"}) {
    const fs::path dir = appDir / sub;
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      std::string data = test::ReadFile(entry.path().string());
      if (std::string(sub) == "Log/Gz") {
        try {
          data = Inflate(data);
        } catch (const std::exception&) {
          continue;  // a compressed file cut short by the kill; its raw file is still there
        }
      }
      for (auto seq : pbxsim::FindSequences(data, tag)) out.insert(seq);
    }
  }
  return out;
}

std::uint64_t TcpBytesInFlight(int port) {
  // /proc/net/tcp lists only IPv4 sockets; its fields are hex, and the queue field is tx:rx.
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  std::uint64_t total = 0;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string sl, local, remote, state, queues;
    s >> sl >> local >> remote >> state >> queues;
    const auto portOf = [](const std::string& address) {
      // Takes the hex after the colon: "0100007F:1F90" gives port 8080.
      return std::stoi(address.substr(address.find(':') + 1), nullptr, 16);
    };
    const auto colon = queues.find(':');
    const std::uint64_t tx = std::stoull(queues.substr(0, colon), nullptr, 16);
    const std::uint64_t rx = std::stoull(queues.substr(colon + 1), nullptr, 16);
    if (portOf(local) == port) total += tx;   // the PBX's side: not yet taken by the peer
    if (portOf(remote) == port) total += rx;  // the collector's side: received, not yet read
  }
  return total;
}

void WriteCollectorSettings(const std::vector<SimPbx*>& sims, const fs::path& appDir,
                            const std::string& storageEndpoint) {
  // Storage rows 1 to 7 point at a port nothing listens on, so only row 0 can succeed.
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::ClosedLoopbackPort());
  const std::map<std::string, std::string> common = {
      {"AccID", kAccId},          {"Login", "1"},           {"PackageLevel", "4"},
      {"FirstSetting", "1"},      {"DebugLog", "1"},        {"DebugOutPutType", "1"},
      {"ProbeTarget", "127.0.0.1"}, {"UpdateSite", ""},     {"S3AccessKey", test::S3Server::kAccessKey},
      {"S3SecretKey", test::S3Server::kSecretKey},          {"S3Endpoint0", storageEndpoint}};
  for (const auto& [name, value] : common) WriteSetting(name, value);
  for (int r = 1; r < 8; ++r) WriteSetting("S3Endpoint" + std::to_string(r), closed);
  fs::create_directories(appDir);
  for (SimPbx* sim : sims) {
    const std::string n = std::to_string(sim->spec().channel);
    WriteSetting("PBXEnable" + n, "1");
    // The PBX type is 100 plus the channel: channel 3 gives 103.
    WriteSetting("PBXType" + n, std::to_string(100 + sim->spec().channel));
    if (sim->spec().calls) {
      // Connection types: 2 for a PBX that calls in, 1 for telnet, 0 for serial.
      WriteSetting("ConType" + n, "2");
      WriteSetting("ConIP" + n, "127.0.0.1");
      WriteSetting("ConPort" + n, std::to_string(sim->port()));
    } else if (sim->spec().telnet) {
      WriteSetting("ConType" + n, "1");
      WriteSetting("ConIP" + n, "127.0.0.1");
      WriteSetting("ConPort" + n, std::to_string(sim->port()));
      WriteSetting("ConUser" + n, sim->user());
      WriteSetting("ConPassword" + n, sim->password());
    } else {
      WriteSetting("ConType" + n, "0");
      // The serial link gets its own comport ini in the app dir naming the simulator's
      // pseudo-terminal, at 9600 8N1.
      test::WriteFile((appDir / ("comport" + n + ".ini")).string(),
                      "[ComPort1]\r\nPort=" + sim->device() +
                          "\r\nBaudRate=9600\r\nStopBits=1\r\nDataBits=8\r\nParity=None\r\nFlowControl=None\r\n");
    }
  }
}

// A folder that does not exist counts as empty.
bool DirEmpty(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

}  // namespace tarvex::e2e
