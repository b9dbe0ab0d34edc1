#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace tarvex {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return AsciiUpper(x) == AsciiUpper(y); });
}

// The program file of a process as /proc shows it; empty when it cannot be
// read (a kernel thread, a zombie, another user's process).
std::string ProgramFileOf(std::string_view pid) {
  const std::string link = "/proc/" + std::string(pid) + "/exe";
  std::string path(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  // A program whose file was replaced or removed while it runs still counts
  // under its old name.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  return path;
}

// Through syscall(): not every C library has wrappers for these yet.
int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool PidfdKill(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0; }

bool Matches(std::string_view programFile, std::string_view name) {
  if (EqualNoCase(programFile, name)) return true;
  auto slash = programFile.rfind('/');
  std::string_view fileName = slash == std::string_view::npos ? programFile : programFile.substr(slash + 1);
  return EqualNoCase(fileName, name);
}

bool IsPid(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool TerminateProcessesByName(const std::string& name) {
  bool result = false;
  const std::string self = std::to_string(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  while (dirent* entry = ::readdir(proc)) {
    std::string_view pid = entry->d_name;
    if (!IsPid(pid) || pid == self) continue;
    // A pidfd holds on to this very process, so the signal cannot reach
    // another one that took over the number after the look at its file.
    Fd pidfd(PidfdOpen(static_cast<pid_t>(std::stol(std::string(pid)))));
    if (pidfd.get() < 0 && errno != ENOSYS) continue;  // gone meanwhile
    const std::string programFile = ProgramFileOf(pid);
    if (programFile.empty() || !Matches(programFile, name)) continue;
    if (pidfd.get() >= 0)
      result = PidfdKill(pidfd.get());
    else
      result = ::kill(static_cast<pid_t>(std::stol(std::string(pid))), SIGKILL) == 0;
  }
  ::closedir(proc);
  return result;
}

bool StartDetached(const std::string& program, const std::vector<std::string>& args, std::string* error) {
  // Everything the child needs is made before fork: only async-signal-safe
  // calls may follow it in a program with threads.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = std::string("Cannot start ") + program + ": " + std::strerror(errno);
    return false;
  }
  pid_t child = ::fork();
  if (child < 0) {
    int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (error) *error = std::string("Cannot start ") + program + ": " + std::strerror(err);
    return false;
  }
  if (child == 0) {
    ::close(report[0]);
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        int err = errno;
        ssize_t unused = ::write(report[1], &err, sizeof err);
        (void)unused;
      }
      ::_exit(0);
    }
    // Signals blocked or ignored by the caller would stay so across exec.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Nothing of the caller's (sockets, log files) goes along; the report
    // pipe is already closed on exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(program.c_str(), argv.data());
    int err = errno;
    ssize_t unused = ::write(report[1], &err, sizeof err);
    (void)unused;
    ::_exit(127);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof err)) {
    if (error) *error = std::string("Cannot start ") + program + ": " + std::strerror(err);
    return false;
  }
  return true;
}

long CurrentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace tarvex
