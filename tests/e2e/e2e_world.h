// The collector end to end, on loopback: simulated PBXs (pbxsim) on telnet
// ports and pseudo-terminals, the real tarvexcollectorservice program, a
// real S3-compatible server (s3rver) behind a gate that can take it off
// the network, and the checks that tie what the PBXs sent to what the
// bucket holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/s3_server.h"
#include "tests/support/test_support.h"

namespace tarvex::e2e {

inline constexpr const char* kBucket = "velloran-US-Main";
inline constexpr const char* kAccId = "E2E-ACME-0042";

// A TCP forwarder on a fixed loopback port. Closed, it refuses connections
// and cuts the ones in progress: storage that is down, as the collector sees it.
class TcpGate {
 public:
  explicit TcpGate(int targetPort);
  ~TcpGate();
  TcpGate(const TcpGate&) = delete;
  TcpGate& operator=(const TcpGate&) = delete;
  int port() const { return port_; }
  void Open();
  void Close();

 private:
  void Listen();
  void AcceptLoop();
  int targetPort_;
  int port_ = 0;
  std::atomic<int> listen_{-1};
  std::atomic<bool> open_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> live_;  // both ends of each forwarded connection
  std::vector<std::thread> pumps_;
};

struct SimSpec {
  int channel = 1;         // 1..8
  bool telnet = false;     // false: serial on a pseudo-terminal
  bool login = false;      // telnet: ask for user and password
  bool negotiate = false;  // telnet: offer options
  bool awkward = false;
  double rate = 2;         // records per second
  bool calls = false;      // a PBX that calls the collector (TCP/IP LISTEN); `telnet` is then ignored
};

// One simulated PBX, restartable; its sequence goes on across restarts.
class SimPbx {
 public:
  SimPbx(const SimSpec& spec, const std::filesystem::path& dir);
  ~SimPbx();
  const SimSpec& spec() const { return spec_; }
  std::string tag() const { return "C" + std::to_string(spec_.channel); }
  int port() const { return port_; }
  std::string device() const { return (dir_ / "tty").string(); }
  std::string user() const { return spec_.login ? "smdr" : ""; }
  std::string password() const { return spec_.login ? "pw-" + std::to_string(spec_.channel) : ""; }

  void Start();
  void Stop();     // SIGTERM; the state file keeps the sequence
  void Signal(int signal);
  // Every data byte pbxsim handed to the kernel, across restarts.
  std::string Sent() const;
  std::string Log() const;

 private:
  SimSpec spec_;
  std::filesystem::path dir_;
  int port_ = 0;
  std::unique_ptr<test::ChildProcess> process_;
};

// The collector program with a private settings store and app directory.
class CollectorProcess {
 public:
  CollectorProcess(std::string settingsFile, std::filesystem::path appDir);
  ~CollectorProcess();
  void Start();
  void Kill();  // SIGKILL
  void Signal(int signal);
  void Stop();  // SIGTERM, waits for the exit
  bool Running();
  const std::filesystem::path& app() const { return app_; }
  std::string ActivityLog() const;

 private:
  std::string settings_;
  std::filesystem::path app_;
  int starts_ = 0;
  std::unique_ptr<test::ChildProcess> process_;
};

// One object of the bucket.
struct DeliveredObject {
  std::string key;
  int channel = 0;
  std::string content;  // inflated
  bool nameDigestMatches = false;
  std::map<std::string, std::string> metadata;  // filled on request
};

// The bucket's objects, fetched with the AWS CLI (aws s3 sync).
std::vector<DeliveredObject> FetchBucket(const test::S3Server& s3, bool withMetadata);

// Which records of one channel arrived, compared with what its PBX sent.
struct ChannelCheck {
  std::uint64_t sent = 0;        // records pbxsim handed to the kernel
  std::uint64_t received = 0;    // distinct records found whole in the bucket
  std::uint64_t duplicated = 0;  // records found in more than one place
  std::vector<std::uint64_t> missing;
  std::set<std::uint64_t> receivedSeqs;
  std::uint64_t coveredBytes = 0, sentBytes = 0;
  std::vector<std::string> problems;  // bytes never sent, overlapping objects, ...
};

// Places each object's bytes in the stream the PBX sent (NUL bytes left
// out, as the links drop them): every object must be one piece of that
// stream, and no two pieces may overlap.
ChannelCheck CheckChannel(const std::string& sent, const std::vector<const DeliveredObject*>& objects,
                          const std::string& tag);

// Records (sequence numbers) in the raw and compressed files under appDir/Log.
std::set<std::uint64_t> RecordsOnDisk(const std::filesystem::path& appDir, const std::string& tag, int channel);

// Bytes queued in the kernel on loopback TCP connections to `port`
// (the collector's unread receive queue plus the PBX's unsent queue).
std::uint64_t TcpBytesInFlight(int port);

// Writes the settings for these PBXs: tier 4, validated account, storage
// row 0 at `storageEndpoint`, the other rows at a closed loopback port.
void WriteCollectorSettings(const std::vector<SimPbx*>& sims, const std::filesystem::path& appDir,
                            const std::string& storageEndpoint);

bool DirEmpty(const std::filesystem::path& dir);

}  // namespace tarvex::e2e
