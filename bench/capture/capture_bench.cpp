// Streams N MB of call records from a loopback server through one telnet
// channel of the capture module into its raw file, then through socat into
// a plain file, and prints both throughputs.
//
//   capture_bench SIZE_MB [REPEATS]
//
// Time runs from the server's first byte to the moment the file holds the
// whole stream; the best of REPEATS runs counts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "capture/capture.h"
#include "platform/file_helpers.h"
#include "config/settings_store.h"

using namespace std::chrono;
namespace fs = std::filesystem;

namespace {

// Call records as a PBX prints them: text lines, CR LF.
std::string MakeStream(size_t bytes) {
  // Reserving 128 bytes beyond `bytes` covers the one line by which the loop can overshoot, since
  // a line never exceeds the 128-byte buffer.
  std::string s;
  s.reserve(bytes + 128);
  char line[128];
  // Whole lines are appended until the text reaches `bytes`, then the resize below cuts it to
  // exactly that length. The last line may therefore end mid-record, with no CR LF; for example, 1
  // MB gives exactly 1048576 bytes.
  for (unsigned i = 0; s.size() < bytes; ++i) {
    std::snprintf(line, sizeof line, "%02u/%02u %02u:%02u 00:%02u:%02u %04u 0%09u T%03u  %06u\r\n", i % 12 + 1,
                  i % 28 + 1, i % 24, i % 60, i % 60, (i * 7) % 60, 1000 + i % 9000, 100000000 + i % 900000000,
                  i % 100, i);
    s += line;
  }
  s.resize(bytes);
  return s;
}

// A loopback server that sends `stream` to each client once and notes when
// it began.
class StreamServer {
 public:
  // The address is zeroed, so the port is 0 and the kernel picks a free loopback port. getsockname
  // then reads that port back for Port().
  explicit StreamServer(const std::string& stream) : stream_(stream) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any bind or listen failure ends the whole benchmark with exit status 1.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0) {
      std::perror("listen");
      std::exit(1);
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~StreamServer() { ::close(fd_); }
  int Port() const { return port_; }

  // Serves one client on a thread; `started` is set when the first byte goes.
  std::thread ServeOne(std::atomic<steady_clock::rep>& started) {
    // The thread uses `this` and `started` by reference, so both the server and the atomic must
    // outlive it. RunCapture and RunSocat join the thread before either goes out of scope.
    return std::thread([this, &started] {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      // The clock starts once the client is accepted and before the first send, so connection
      // set-up is not timed.
      started = steady_clock::now().time_since_epoch().count();
      size_t done = 0;
      while (done < stream_.size()) {
        ssize_t n = ::send(c, stream_.data() + done, stream_.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      ::shutdown(c, SHUT_WR);
      char sink[4096];
      while (::recv(c, sink, sizeof sink, 0) > 0) {
      }
      ::close(c);
    });
  }

 private:
  // This is a reference, not a copy: the caller's stream must live as long as the server.
  const std::string& stream_;
  int fd_ = -1;
  int port_ = 0;
};

// Polls the file size every 200 µs for up to 55 s and exits the benchmark on timeout. It returns
// the seconds from `started` to the first poll that sees the full size; a start at t and a full
// file at t+0.25 s gives 0.25.
double WaitForSize(const std::string& path, std::int64_t size, std::atomic<steady_clock::rep>& started) {
  auto deadline = steady_clock::now() + seconds(55);
  while (tarvex::FileSizeOf(path) < size) {
    if (steady_clock::now() > deadline) {
      std::fprintf(stderr, "timed out waiting for %s\n", path.c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(microseconds(200));
  }
  auto end = steady_clock::now().time_since_epoch().count();
  // `started` holds a raw steady_clock tick count, so the difference is turned back into a
  // steady_clock duration before conversion to seconds.
  return duration<double>(steady_clock::duration(end - started.load())).count();
}

double RunCapture(const std::string& stream, const fs::path& dir) {
  StreamServer server(stream);
  std::atomic<steady_clock::rep> started{0};
  std::thread serving = server.ServeOne(started);

  // Channel 1 is pointed at the loopback server with ConType 1 (kConTypeTelnet). The values go
  // through the settings store and are read back with ReadChannelConfig, the same way the service
  // reads them.
  tarvex::ServiceConfig config;
  config.appPath = dir.string() + "/";
  config.rawDir = config.appPath + "Log/Raw/";
  config.gzDir = config.appPath + "Log/Gz/";
  // Removing the raw directory keeps a file from an earlier repeat from already having the full
  // size.
  fs::remove_all(config.rawDir);
  fs::create_directories(config.rawDir);
  fs::create_directories(config.gzDir);
  tarvex::WriteSetting("PBXEnable1", "1");
  tarvex::WriteSetting("ConType1", "1");
  tarvex::WriteSetting("ConIP1", "127.0.0.1");
  tarvex::WriteSetting("ConPort1", std::to_string(server.Port()));
  config.channels[0] = tarvex::ReadChannelConfig(1);

  // Event reports are dropped so the timed run writes nothing but the capture data.
  struct NoEvents : tarvex::EventSink {
    void Report(std::string_view, int, std::string_view) override {}
  } events;
  tarvex::ActivityLog log({}, config.appPath + "Logs.log", events);
  tarvex::PbxChannels channels;
  for (int n = 1; n <= tarvex::kChannelCount; ++n) channels[static_cast<size_t>(n - 1)].Number = n;
  asio::io_context loop;
  tarvex::Capture capture(config, channels, log, loop);
  capture.SetTiming({milliseconds(0), seconds(60), seconds(60)});
  capture.SetFirstRawFileNames();
  // The file name is taken under the channel's lock once SetFirstRawFileNames has set it, before
  // the loop thread starts.
  std::string file;
  {
    std::lock_guard guard(channels[0].lock);
    file = channels[0].RawFileName;
  }
  // Opening the channels is posted to the loop, so it runs on the capturing thread together with
  // every handler it starts.
  asio::post(loop, [&] { capture.OpenChannels(); });
  std::thread capturing([&] { loop.run(); });

  double took = WaitForSize(file, static_cast<std::int64_t>(stream.size()), started);
  // The check is byte for byte, so a fast but altered capture fails the benchmark instead of being
  // reported.
  if (tarvex::ReadWholeFile(file) != stream) {
    std::fprintf(stderr, "raw file differs from the stream\n");
    std::exit(1);
  }
  // Close and stop run on the loop's own thread; only after that can both threads be joined.
  asio::post(loop, [&] {
    capture.Close();
    loop.stop();
  });
  capturing.join();
  serving.join();
  return took;
}

double RunSocat(const std::string& stream, const fs::path& dir) {
  StreamServer server(stream);
  std::atomic<steady_clock::rep> started{0};
  std::thread serving = server.ServeOne(started);
  std::string file = (dir / "socat.out").string();
  // The old output is removed so the size wait starts from an empty file.
  fs::remove(file);
  pid_t pid = ::fork();
  // The child replaces itself with socat copying one way from the TCP server into a newly created
  // file. It exits with 127 if exec fails.
  if (pid == 0) {
    std::string from = "TCP:127.0.0.1:" + std::to_string(server.Port());
    std::string to = "CREATE:" + file;
    ::execl("/usr/bin/socat", "socat", "-u", from.c_str(), to.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  double took = WaitForSize(file, static_cast<std::int64_t>(stream.size()), started);
  int status = 0;
  ::waitpid(pid, &status, 0);
  serving.join();
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: capture_bench SIZE_MB [REPEATS]\n");
    return 2;
  }
  size_t mb = std::strtoul(argv[1], nullptr, 10);
  // REPEATS defaults to 3, and only the smallest time of each tool is kept.
  int repeats = argc > 2 ? std::atoi(argv[2]) : 3;
  char tmpl[] = "/tmp/tarvex-bench-XXXXXX";
  // The settings file is placed inside the temporary directory before any setting is written.
  fs::path dir = ::mkdtemp(tmpl);
  ::setenv("TARVEX_SETTINGS", (dir / "settings").c_str(), 1);

  // Shifting by 20 turns MB into bytes: 5 gives 5242880.
  std::string stream = MakeStream(mb << 20);
  // Both start at 1e9 seconds, so the first run's time always becomes the minimum.
  double capture = 1e9, socat = 1e9;
  for (int i = 0; i < repeats; ++i) {
    capture = std::min(capture, RunCapture(stream, dir));
    socat = std::min(socat, RunSocat(stream, dir));
  }
  fs::remove_all(dir);
  double mbs = static_cast<double>(mb);
  // With 100 MB and a best capture of 0.5 s, this prints 200.0 MB/s and 5.00 ms/MB. The last
  // figure is socat's time over capture's, so a value above 1 means capture was faster.
  std::printf("%4zu MB  capture %8.1f MB/s (%6.2f ms/MB)  socat %8.1f MB/s (%6.2f ms/MB)  capture/socat %.2f\n", mb,
              mbs / capture, capture * 1000 / mbs, mbs / socat, socat * 1000 / mbs, socat / capture);
  return 0;
}
