// pbxsim: a simulated PBX that prints numbered call-detail records on a
// telnet port or a serial line, or pushes them to a collector it calls, for
// the collector's tests, quick start and benchmarks. Run with --help for the
// options.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pbxsim/links.h"
#include "tools/pbxsim/records.h"

namespace {

using Clock = std::chrono::steady_clock;

// Printed verbatim for --help; the ready line and the final summary line it describes are written
// by main, so keep the texts in step with those writes.
const char kUsage[] =
    "usage: pbxsim (--telnet PORT | --serial pty|DEVICE | --connect HOST:PORT) [options]\n"
    "\n"
    "Prints numbered call-detail records at a steady rate, like a PBX's SMDR port.\n"
    "\n"
    "Link (one of):\n"
    "  --telnet PORT          telnet server on 127.0.0.1:PORT (0: any free port)\n"
    "  --serial pty           create a pseudo-terminal; the collector opens its slave side\n"
    "  --serial DEVICE        write to a device (e.g. one end of a socat pty pair)\n"
    "  --link PATH            with --serial pty: keep PATH a symlink to the slave side\n"
    "  --connect HOST:PORT    call a collector that listens ([ADDRESS]:PORT for IPv6) and push\n"
    "                         the records over plain TCP; call again whenever the call ends\n"
    "Telnet:\n"
    "  --user NAME --password TEXT   ask for a login before printing\n"
    "  --negotiate            offer telnet options at connect (default: never send a command)\n"
    "Calling (--connect):\n"
    "  --from ADDRESS         call from this local address (default: any)\n"
    "  --retry-ms N           wait before calling again (default 1000)\n"
    "Records:\n"
    "  --rate N               records per second (default 1; fractions allowed)\n"
    "  --count N              exit after N records have been sent (default: run until stopped)\n"
    "  --hold                 with --count: stay connected after the last record until stopped\n"
    "  --tag TAG              tag before each sequence number (default P1)\n"
    "  --start-seq N          first sequence number (default 1)\n"
    "  --header-every N       a header every N records (default 30, 0: none)\n"
    "  --awkward              mix in CR without LF, bytes above 127, NUL and 255\n"
    "  --keep-printing        print while no peer listens (default: wait for one)\n"
    "Records and logs:\n"
    "  --state FILE           resume from the sequence this file holds; kept up to date\n"
    "  --sent-file FILE       append every data byte handed to the kernel\n"
    "  --log FILE             append events and counts (default: standard error)\n"
    "  --unplug-seconds N     SIGUSR1 on a serial line: device gone for N s (default 5)\n"
    "Signals: SIGTERM/SIGINT stop; SIGUSR1 unplugs the serial adapter, drops the telnet client,\n"
    "or hangs up a call (calling again after the retry wait); SIGUSR2 calls again at once and\n"
    "leaves the old connection open, unused (a PBX that restarted without closing it).\n"
    "Standard output gets one line when ready: \"pbxsim: telnet 127.0.0.1 PORT\",\n"
    "\"pbxsim: serial PATH\" or \"pbxsim: connect HOST PORT\", and one at the end:\n"
    "\"pbxsim: sent N records, last sequence S\".\n";

// These three flags are all that the signal handlers touch. The main loop reads them on its next
// pass, which comes within about 100 ms because poll never waits longer; gUnplug and gRecall are
// cleared there after acting.
volatile std::sig_atomic_t gStop = 0;
volatile std::sig_atomic_t gUnplug = 0;
volatile std::sig_atomic_t gRecall = 0;
void OnStop(int) { gStop = 1; }
void OnUsr1(int) { gUnplug = 1; }
void OnUsr2(int) { gRecall = 1; }

// A value of -1 in telnetPort or connectPort means that link was not chosen. Port 0 is valid for
// --telnet and asks for any free port.
struct Options {
  int telnetPort = -1;
  std::string serial, link, user, password, state, sentFile, logFile;
  std::string connectHost, from;
  int connectPort = -1;
  int retryMs = 1000;
  bool negotiate = false, hold = false, keepPrinting = false;
  double rate = 1;
  std::uint64_t count = 0, startSeq = 1;
  int unplugSeconds = 5;
  pbxsim::RecordOptions records;
};

// "host:port", "[v6 address]:port".
void SplitHostPort(const std::string& text, std::string& host, int& port) {
  // The last colon is the port separator, so "[::1]:9000" splits into host "[::1]" and port 9000.
  // The brackets are then stripped to leave "::1".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon + 1 == text.size())
    throw std::invalid_argument("--connect takes HOST:PORT, not " + text);
  host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  port = std::stoi(text.substr(colon + 1));
  // The port range is checked only after conversion; std::stoi itself throws on text with no
  // leading digits, and Parse's caller reports that the same way.
  if (host.empty() || port <= 0 || port > 65535) throw std::invalid_argument("--connect takes HOST:PORT, not " + text);
}

// need returns the next argv element and advances i, so the loop never reads a value as an option.
// Every failure, including the out_of_range and invalid_argument thrown by the numeric
// conversions, reaches main as a std::exception and exits with code 2.
Options Parse(int argc, char** argv) {
  Options o;
  auto need = [&](int& i) -> std::string {
    if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
    return argv[++i];
  };
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    } else if (a == "--telnet") o.telnetPort = std::stoi(need(i));
    else if (a == "--serial") o.serial = need(i);
    else if (a == "--link") o.link = need(i);
    else if (a == "--connect") SplitHostPort(need(i), o.connectHost, o.connectPort);
    else if (a == "--from") o.from = need(i);
    else if (a == "--retry-ms") o.retryMs = std::stoi(need(i));
    else if (a == "--user") o.user = need(i);
    else if (a == "--password") o.password = need(i);
    else if (a == "--negotiate") o.negotiate = true;
    else if (a == "--rate") o.rate = std::stod(need(i));
    else if (a == "--count") o.count = std::stoull(need(i));
    else if (a == "--hold") o.hold = true;
    else if (a == "--tag") o.records.tag = need(i);
    else if (a == "--start-seq") o.startSeq = std::stoull(need(i));
    else if (a == "--header-every") o.records.headerEvery = std::stoi(need(i));
    else if (a == "--awkward") o.records.awkward = true;
    else if (a == "--keep-printing") o.keepPrinting = true;
    else if (a == "--state") o.state = need(i);
    else if (a == "--sent-file") o.sentFile = need(i);
    else if (a == "--log") o.logFile = need(i);
    else if (a == "--unplug-seconds") o.unplugSeconds = std::stoi(need(i));
    else throw std::invalid_argument("unknown option " + a + " (see --help)");
  }
  // The boolean terms add up to the number of links chosen. For example, "--telnet 0 --serial pty"
  // gives 2 and is rejected.
  if ((o.telnetPort >= 0) + !o.serial.empty() + (o.connectPort >= 0) != 1)
    throw std::invalid_argument("give exactly one of --telnet PORT, --serial pty|DEVICE and --connect HOST:PORT");
  if (o.retryMs < 0) throw std::invalid_argument("--retry-ms must not be negative");
  // A positive rate is required because the record interval in main is 1/rate seconds.
  if (o.rate <= 0) throw std::invalid_argument("--rate must be above 0");
  // The tag ends up in each record's last field, which FindSequences locates as space, tag,
  // hyphen, digits.
  for (char c : o.records.tag)
    if (!std::isalnum(static_cast<unsigned char>(c))) throw std::invalid_argument("--tag takes letters and digits");
  return o;
}

// Log lines carry this UTC timestamp; 32 bytes holds the 20-character result and its NUL.
std::string UtcNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Counts what went out: records are "sent" once their last byte reached the kernel.
class Tally {
 public:
  // endOffset is the running total of record bytes (headers included) through the end of this
  // record, so the items are in rising order of end.
  void Queued(std::uint64_t seq, std::uint64_t endOffset) { inQueue_.push_back({seq, endOffset}); }
  // Records leave the queue in order once the data bytes handed over cover their end. For example,
  // with ends 80 and 160, Sent(100) counts the first record, and the second waits until the total
  // reaches 160.
  void Sent(size_t bytes) {
    bytes_ += bytes;
    while (!inQueue_.empty() && inQueue_.front().end <= dataBytes()) {
      last_ = inQueue_.front().seq;
      ++records_;
      inQueue_.pop_front();
    }
  }
  void Extra(size_t bytes) { extra_ += bytes; }  // prompts: sent, but not record data
  std::uint64_t records() const { return records_; }
  std::uint64_t last() const { return last_; }
  std::uint64_t bytes() const { return bytes_; }
  // True when every queued record has been wholly handed over; main waits for this before
  // finishing a --count run.
  bool Drained() const { return inQueue_.empty(); }

 private:
  // Prompt bytes are subtracted so that the comparison with the record offsets from Queued lines
  // up.
  std::uint64_t dataBytes() const { return bytes_ - extra_; }
  struct Item {
    std::uint64_t seq, end;
  };
  std::deque<Item> inQueue_;
  std::uint64_t records_ = 0, last_ = 0, bytes_ = 0, extra_ = 0;
};

}  // namespace

// Exit codes: 2 for bad options or a link that cannot be set up, 0 after a stop by signal or a
// finished --count.
int main(int argc, char** argv) {
  Options o;
  try {
    o = Parse(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "pbxsim: " << e.what() << "\n";
    return 2;
  }

  std::unique_ptr<std::ofstream> logFile;
  if (!o.logFile.empty()) logFile = std::make_unique<std::ofstream>(o.logFile, std::ios::app);
  auto log = [&](const std::string& line) {
    // std::endl flushes each line, so the log can be read while the simulator runs.
    std::ostream& out = logFile ? *logFile : std::cerr;
    out << UtcNow() << " " << line << std::endl;
  };

  // The state file is read as whitespace-separated tokens, and the last "next=" wins. The records=
  // and bytes= lines that writeState adds are ignored. A missing file leaves --start-seq in force.
  std::uint64_t nextSeq = o.startSeq;
  if (!o.state.empty()) {
    std::ifstream in(o.state);
    std::string key;
    while (in >> key)
      if (key.rfind("next=", 0) == 0) nextSeq = std::stoull(key.substr(5));
  }
  // firstSeq is used in the startup log lines and as the resume point written to the state file
  // while nothing has been sent yet.
  const std::uint64_t firstSeq = nextSeq;

  int sentFd = -1;
  if (!o.sentFile.empty()) {
    // O_APPEND lets successive runs add to the same capture.
    sentFd = ::open(o.sentFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (sentFd < 0) {
      std::cerr << "pbxsim: cannot open " << o.sentFile << ": " << std::strerror(errno) << "\n";
      return 2;
    }
  }

  Tally tally;
  // The links get this callback for the bytes they wrote. Extra is recorded before Sent, so Tally
  // already excludes prompt bytes when it checks record ends in the same call.
  auto sent = [&](const std::string& data, bool prompt) {
    if (sentFd >= 0) (void)!::write(sentFd, data.data(), data.size());
    if (prompt) tally.Extra(data.size());
    tally.Sent(data.size());
  };

  // With sa_flags left zero, a signal arriving during poll makes it return early with r < 0, and
  // the loop then sees the flag at once.
  struct sigaction sa{};
  sa.sa_handler = OnStop;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnUsr1;
  ::sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnUsr2;
  ::sigaction(SIGUSR2, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  // link owns the object. Exactly one of the three typed pointers is set, and it is used only for
  // the per-kind SIGUSR1/SIGUSR2 actions.
  std::unique_ptr<pbxsim::Link> link;
  pbxsim::TelnetLink* telnet = nullptr;
  pbxsim::SerialLink* serial = nullptr;
  pbxsim::CallerLink* caller = nullptr;
  try {
    if (o.telnetPort >= 0) {
      auto t = std::make_unique<pbxsim::TelnetLink>(
          pbxsim::TelnetOptions{o.telnetPort, o.user, o.password, o.negotiate}, sent, log);
      telnet = t.get();
      link = std::move(t);
      // Port() reports the port actually bound, which matters when 0 was given. std::endl flushes
      // so that a reader waiting on standard output sees the ready line.
      std::cout << "pbxsim: telnet 127.0.0.1 " << telnet->Port() << std::endl;
      log("telnet server on 127.0.0.1:" + std::to_string(telnet->Port()) + ", first sequence " +
          std::to_string(firstSeq));
    } else if (o.connectPort >= 0) {
      auto c = std::make_unique<pbxsim::CallerLink>(
          pbxsim::CallerOptions{o.connectHost, o.connectPort, o.from, std::chrono::milliseconds(o.retryMs)}, sent,
          log);
      caller = c.get();
      link = std::move(c);
      std::cout << "pbxsim: connect " << o.connectHost << " " << o.connectPort << std::endl;
      log("calling " + o.connectHost + " port " + std::to_string(o.connectPort) +
          (o.from.empty() ? "" : " from " + o.from) + ", first sequence " + std::to_string(firstSeq));
    } else {
      auto s = std::make_unique<pbxsim::SerialLink>(pbxsim::SerialOptions{o.serial, o.link}, sent, log);
      serial = s.get();
      link = std::move(s);
      // When --link is given, the symlink path is printed instead of the device path.
      std::cout << "pbxsim: serial " << (o.link.empty() ? serial->Path() : o.link) << std::endl;
      log("first sequence " + std::to_string(firstSeq));
    }
  } catch (const std::exception& e) {
    std::cerr << "pbxsim: " << e.what() << "\n";
    return 2;
  }

  // The state is written to a temporary file and then renamed, so a reader sees the old or the new
  // state and never a half-written one. next is the last sent sequence plus one, not nextSeq, so
  // records generated but still pending are printed again after a resume.
  auto writeState = [&] {
    if (o.state.empty()) return;
    const std::string tmp = o.state + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      out << "next=" << (tally.records() ? tally.last() + 1 : firstSeq) << "\nrecords=" << tally.records()
          << "\nbytes=" << tally.bytes() << "\n";
    }
    std::rename(tmp.c_str(), o.state.c_str());
  };

  // For example, a rate of 4 gives 250 ms between records, and a rate of 0.5 gives 2 s.
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.rate));
  auto due = Clock::now();
  auto nextTick = Clock::now();
  // The maximum time point means no replug is scheduled; a failed Plug is logged and not retried
  // until the next unplug.
  auto replugAt = Clock::time_point::max();
  std::uint64_t generated = 0, queuedBytes = 0;
  // The starting value differs from any real count, so the first tick logs "records=0" as well.
  std::uint64_t loggedRecords = ~0ULL;
  auto nextCountLine = Clock::now();
  Clock::time_point finishedAt = Clock::time_point::max();
  // Generation pauses while the link holds this many unsent bytes. The catch-up limit below keeps
  // the burst small once the peer reads again.
  constexpr size_t kMaxPending = 1 << 20;  // the PBX's own buffer

  while (!gStop) {
    const auto now = Clock::now();
    if (gUnplug) {
      gUnplug = 0;
      if (serial) {
        serial->Unplug();
        replugAt = now + std::chrono::seconds(o.unplugSeconds);
      } else if (telnet) {
        telnet->DropClient("dropped on request (SIGUSR1)");
      } else if (caller) {
        caller->HangUp("hung up on request (SIGUSR1)");
      }
    }
    // The flag is cleared for every link, but only a caller acts on it.
    if (gRecall) {
      gRecall = 0;
      if (caller) caller->HangUp("restarted on request (SIGUSR2), old connection left open", true);
    }
    if (serial && now >= replugAt) {
      replugAt = Clock::time_point::max();
      try {
        serial->Plug();
      } catch (const std::exception& e) {
        log(std::string("cannot plug the serial line back: ") + e.what());
      }
    }
    // Link housekeeping runs every 100 ms. The count line, and the state file with it, are written
    // at most once a second and only when the count has changed.
    if (now >= nextTick) {
      link->Tick();
      nextTick = now + std::chrono::milliseconds(100);
      if (tally.records() != loggedRecords && now >= nextCountLine) {
        loggedRecords = tally.records();
        nextCountLine = now + std::chrono::seconds(1);
        log("sent records=" + std::to_string(tally.records()) + " last=" + std::to_string(tally.last()) +
            " bytes=" + std::to_string(tally.bytes()) + " pending=" + std::to_string(link->PendingBytes()));
        writeState();
      }
    }

    const bool canPrint = link->Attached() || o.keepPrinting;
    if (!canPrint) due = now;  // a waiting PBX does not catch up later
    // Backlog is limited to one second. At a rate of 10 after a 5 s stall, about 11 records go out
    // at once, not 50.
    if (due < now - std::chrono::seconds(1)) due = now - std::chrono::seconds(1);
    while (canPrint && now >= due && (o.count == 0 || generated < o.count) && link->PendingBytes() < kMaxPending) {
      const std::uint64_t seq = nextSeq++;
      std::string text;
      if (pbxsim::HeaderBefore(o.records, seq)) text += pbxsim::HeaderLines();
      text += pbxsim::FormatRecord(o.records, seq, std::time(nullptr));
      // Header bytes are counted into the record's end offset, so a header reaches Tally as part
      // of the record it precedes.
      queuedBytes += text.size();
      tally.Queued(seq, queuedBytes);
      link->Queue(text);
      ++generated;
      due += interval;
    }
    // A --count run ends only after every record has been handed over. With --hold, it keeps
    // running until a stop signal arrives.
    if (o.count != 0 && generated >= o.count && tally.Drained() && !o.hold) {
      // Give the peer a moment to read the tail before the link closes.
      if (finishedAt == Clock::time_point::max()) finishedAt = now;
      if (now - finishedAt > std::chrono::seconds(1)) break;
    }

    std::vector<pollfd> fds;
    link->AddPollFds(fds);
    // poll waits until the next record is due or the next tick, clamped to 0–100 ms; a time
    // already past gives 0.
    auto wait = std::min(due, nextTick) - Clock::now();
    int timeoutMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count());
    timeoutMs = std::clamp(timeoutMs, 0, 100);
    int r = ::poll(fds.data(), fds.size(), timeoutMs);
    // Service is skipped when poll timed out or was interrupted by a signal.
    if (r > 0) link->Service(fds);
  }
  // The state file is written once more on exit, so it matches the summary line even between
  // once-a-second updates.
  writeState();
  log("exit records=" + std::to_string(tally.records()) + " last=" + std::to_string(tally.last()) +
      " bytes=" + std::to_string(tally.bytes()) + " pending=" + std::to_string(link->PendingBytes()));
  std::cout << "pbxsim: sent " << tally.records() << " records, last sequence " << tally.last() << std::endl;
  if (sentFd >= 0) ::close(sentFd);
  return 0;
}
