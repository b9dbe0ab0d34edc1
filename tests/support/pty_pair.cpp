/*
 * Runs socat to create two linked pseudo-terminals whose paths are symbolic links in a private
 * temporary folder, keeps the peer end open in raw mode for the test, and can tear the pair down
 * and bring it back. Start() does nothing while socat_ is set, and Stop() closes the peer
 * descriptor before ending socat and then removes both links, so the next Start() waits for fresh
 * ones. Write() and Read() work only on the peer descriptor. PortHolder runs flock on a device in
 * a child process and returns only once the lock can be seen from outside.
 */
#include "tests/support/pty_pair.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

namespace tarvex::test {

PtyPair::PtyPair() { Start(); }

PtyPair::~PtyPair() { Stop(); }

void PtyPair::Start() {
  // A second Start() while socat runs is a no-op, so a running pair keeps its peer descriptor.
  if (socat_) return;
  std::string port = dir_ / "port", peer = dir_ / "peer";
  socat_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/socat", "pty,rawer,link=" + port,
                                                                     "pty,rawer,link=" + peer},
                                          std::map<std::string, std::string>{}, dir_.path().string());
  struct stat st {};
  // Both links must exist before the peer can be opened; one stat buffer serves both checks
  // because only success matters.
  bool ready = WaitFor([&] { return ::stat(port.c_str(), &st) == 0 && ::stat(peer.c_str(), &st) == 0; },
                       std::chrono::seconds(10));
  if (!ready) throw std::runtime_error("socat made no pseudo-terminal pair: " + ReadFile(dir_ / "err.txt"));
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
  peer_ = ::open(peer.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (peer_ < 0) throw std::runtime_error("cannot open " + peer + ": " + std::strerror(errno));
  // Raw mode on this side too, so bytes pass without line editing, echo or newline translation.
  termios tio{};
  ::tcgetattr(peer_, &tio);
  ::cfmakeraw(&tio);
  ::tcsetattr(peer_, TCSANOW, &tio);
}

void PtyPair::Stop() {
  if (peer_ >= 0) ::close(peer_);
  peer_ = -1;
  if (!socat_) return;
  // SIGTERM first, so socat can remove its links; SIGKILL only if it has not exited within five
  // seconds, then a second wait to collect it.
  socat_->Signal(SIGTERM);
  if (!socat_->Wait(std::chrono::seconds(5))) socat_->Signal(SIGKILL);
  socat_->Wait(std::chrono::seconds(5));
  socat_.reset();
  // socat removes its links on the way out; make sure, for Start().
  ::unlink((dir_ / "port").c_str());
  ::unlink((dir_ / "peer").c_str());
}

void PtyPair::Write(std::string_view bytes) {
  if (peer_ < 0) throw std::runtime_error("the pseudo-terminal pair is stopped");
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(peer_, bytes.data() + done, bytes.size() - done);
    // A write interrupted by a signal is retried; after a partial write the loop continues from
    // `done`.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("write to the peer end failed: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

std::string PtyPair::Read(std::chrono::milliseconds wait) {
  std::string out;
  pollfd pfd{peer_, POLLIN, 0};
  int timeout = static_cast<int>(wait.count());
  // The first poll waits the full `wait`; after data arrives the time-out drops to 200 ms, so with
  // wait=2000 the call returns about 200 ms after the last burst. When stopped, peer_ is -1, which
  // poll ignores, so the call waits out `wait` and returns an empty string.
  while (::poll(&pfd, 1, timeout) > 0 && (pfd.revents & POLLIN)) {
    char buf[4096];
    ssize_t n = ::read(peer_, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    timeout = 200;
  }
  return out;
}

PortHolder::PortHolder(const std::string& devicePath) {
  flock_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/flock", "--exclusive", devicePath, "/bin/sleep", "600"});
  bool held = WaitFor(
      [&] {
        // The probe opens the device itself and tries a non-blocking exclusive lock: failure means
        // the flock child holds it. O_NONBLOCK keeps open from waiting on the terminal.
        int fd = ::open(devicePath.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return false;
        bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        // When the probe's own lock succeeds, closing fd releases it and the wait goes on.
        return busy;
      },
      std::chrono::seconds(5));
  if (!held) throw std::runtime_error("flock did not take " + devicePath);
}

PortHolder::~PortHolder() {
  // flock and the sleep that inherited its lock share the process group.
  ::kill(-flock_->pid(), SIGKILL);
}

}  // namespace tarvex::test
