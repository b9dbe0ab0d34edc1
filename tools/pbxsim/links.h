// The ways a simulated PBX talks to the collector: a telnet server on a
// loopback port, a serial line on a pseudo-terminal (or a device), and a
// TCP connection it opens itself to a collector that listens.
//
// Both keep a queue of bytes the PBX has printed but the kernel has not yet
// taken; bytes count as sent once write() has handed them to the kernel.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace pbxsim {

// Called with every run of data bytes the kernel took (telnet: before
// IAC doubling), so the simulator can log exactly what went out; `prompt`
// marks bytes the link sent by itself (login prompts), not queued ones.
using SentSink = std::function<void(const std::string& data, bool prompt)>;
using EventLog = std::function<void(const std::string&)>;

class Link {
 public:
  virtual ~Link() = default;
  // True while a peer is there to receive (telnet: connected and logged in;
  // serial: the device is open on the other side).
  virtual bool Attached() const = 0;
  // Queues data for the peer.
  void Queue(const std::string& data) { pending_ += data; }
  size_t PendingBytes() const { return pending_.size(); }
  // Adds the descriptors to wait on; Service handles what poll() reported.
  virtual void AddPollFds(std::vector<pollfd>& fds) = 0;
  virtual void Service(const std::vector<pollfd>& fds) = 0;
  // Called about ten times a second, for work not tied to a descriptor.
  virtual void Tick() {}

 protected:
  std::string pending_;
};

struct TelnetOptions {
  int port = 0;                // 0: any free port
  std::string user;            // empty: no login
  std::string password;
  bool negotiate = false;      // offer options at connect; otherwise never send a command
};

class TelnetLink : public Link {
 public:
  TelnetLink(const TelnetOptions& options, SentSink sent, EventLog log);
  ~TelnetLink() override;
  int Port() const { return port_; }
  bool Attached() const override { return client_ >= 0 && loggedIn_; }
  void AddPollFds(std::vector<pollfd>& fds) override;
  void Service(const std::vector<pollfd>& fds) override;
  // Drops the connected client, as a PBX that closes its SMDR port.
  void DropClient(const std::string& why);

 private:
  void Accept();
  void ReadClient();
  void OnLine(const std::string& line);
  void Flush();
  void SendRaw(const std::string& wire);  // commands: straight to the socket, not logged as data
  void Prompt(const std::string& text);   // data bytes the collector will see

  TelnetOptions options_;
  SentSink sent_;
  EventLog log_;
  int listen_ = -1;
  int client_ = -1;
  int port_ = 0;
  bool loggedIn_ = false;
  enum class Stage { User, Password, Done } stage_ = Stage::Done;
  std::string user_;
  std::string line_;
  bool skipAfterCr_ = false;
  // Telnet command parser state for what the client sends.
  enum class Cmd { Data, Iac, Option, Sub, SubIac } cmd_ = Cmd::Data;
  unsigned char verb_ = 0;
  std::string sub_;
  bool halfIac_ = false;  // first byte of a doubled 255 went out, the second not yet
};

struct SerialOptions {
  std::string device;  // "pty": create a pseudo-terminal; otherwise a device path to open
  std::string link;    // with "pty": a symlink kept pointing at the slave side
};

class SerialLink : public Link {
 public:
  SerialLink(const SerialOptions& options, SentSink sent, EventLog log);
  ~SerialLink() override;
  const std::string& Path() const { return path_; }
  bool Attached() const override { return fd_ >= 0 && attached_; }
  void AddPollFds(std::vector<pollfd>& fds) override;
  void Service(const std::vector<pollfd>& fds) override;
  void Tick() override;
  // The adapter is pulled out: the device goes away (pty only).
  void Unplug();
  // ...and put back: a new device under the same link name.
  void Plug();
  bool Plugged() const { return fd_ >= 0; }

 private:
  void Flush();
  void CheckAttached();

  SerialOptions options_;
  SentSink sent_;
  EventLog log_;
  int fd_ = -1;
  std::string path_;
  bool attached_ = false;
};

struct CallerOptions {
  std::string host;  // the collector's address
  int port = 0;
  std::string from;  // local address to call from; empty: any
  std::chrono::milliseconds retry{1000};  // between a failed or ended call and the next
};

// A PBX that calls the collector and pushes its records over plain TCP (no
// telnet: every byte goes out as it is), calling again whenever the
// connection fails or ends.
class CallerLink : public Link {
 public:
  CallerLink(const CallerOptions& options, SentSink sent, EventLog log);
  ~CallerLink() override;
  bool Attached() const override { return fd_ >= 0 && connected_; }
  void AddPollFds(std::vector<pollfd>& fds) override;
  void Service(const std::vector<pollfd>& fds) override;
  void Tick() override;
  // Ends the call and calls again after the retry wait. With `abandon` the
  // old connection is left open, unused, and the new call is made at once:
  // a PBX that restarted without closing its connection.
  void HangUp(const std::string& why, bool abandon = false);

 private:
  void Call();
  void Failed(const std::string& why);
  void Flush();

  CallerOptions options_;
  SentSink sent_;
  EventLog log_;
  int fd_ = -1;
  bool connected_ = false;
  std::chrono::steady_clock::time_point nextCall_{};
  std::string lastFailure_;
  std::vector<int> abandoned_;
};

}  // namespace pbxsim
