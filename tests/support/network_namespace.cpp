/*
 * Runs code in a forked child that has unshared into a new network namespace, so sysctl writes and
 * loopback changes stay inside that namespace. The child sends its result text back over a pipe
 * and leaves with _exit. The parent reads until end of file, then reaps the child.
 * NetworkNamespacesAvailable forks a child that tries the same unshare and loopback bring-up and
 * reports only through its exit status.
 */
#include "tests/support/network_namespace.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace tarvex::test {
namespace {

void WriteProcSys(const std::string& path, const std::string& value) {
  std::ofstream out(path);
  out << value << '\n';
  out.close();
  // A rejected value may only surface when the buffered text reaches /proc on close, so the stream
  // is checked after closing.
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A failed or zero-length write ends the loop quietly, and the parent then gets a shorter
    // text.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

bool NetworkNamespacesAvailable() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    bool ok = ::unshare(CLONE_NEWNET) == 0;
    if (ok) {
      try {
        SetLoopbackUp(true);  // needs CAP_NET_ADMIN in the new namespace
      } catch (const std::exception&) {
        ok = false;
      }
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string RunInOwnNetworkNamespace(const std::function<std::string()>& body) {
  int pipeFds[2];
  // Both pipe ends close on exec, so a program the body starts does not keep the write end open
  // and hold off the parent's end of file.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(pipeFds[0]);
    std::string result;
    int code = 0;
    try {
      if (::unshare(CLONE_NEWNET) != 0)
        throw std::runtime_error(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
      SetLoopbackUp(true);
      result = body();
    } catch (const std::exception& e) {
      result = std::string("child failed: ") + e.what();
      code = 1;
    }
    WriteAll(pipeFds[1], result);
    ::_exit(code);
  }
  ::close(pipeFds[1]);
  std::string result;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file comes once the child's write end closes at _exit. Reading before waitpid keeps
    // the child from blocking on a full pipe.
    if (n <= 0) break;
    result.append(buf, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child whose body threw still exits normally with code 1, so its "child failed: ..." text is
  // returned. Only a child that did not exit normally makes this throw.
  if (!WIFEXITED(status)) throw std::runtime_error("namespace child died: " + result);
  return result;
}

void SetEchoAnswered(bool answered) {
  // The sysctl is inverted: answering echo requests writes 0.
  WriteProcSys("/proc/sys/net/ipv4/icmp_echo_ignore_all", answered ? "0" : "1");
}

void SetPingGroupRange(const std::string& range) { WriteProcSys("/proc/sys/net/ipv4/ping_group_range", range); }

void SetLoopbackUp(bool up) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  ifreq req{};
  // Copying at most IFNAMSIZ-1 bytes keeps the zeroed terminator from req{}.
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  // The current flags are read first, so only IFF_UP changes when they are written back.
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  req.ifr_flags = static_cast<short>(up ? req.ifr_flags | IFF_UP : req.ifr_flags & ~IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  ::close(fd);
  if (!ok) throw std::runtime_error(std::string("cannot bring the loopback interface ") + (up ? "up" : "down"));
}

}  // namespace tarvex::test
