/*
 * Starts busybox telnetd in the foreground on a loopback port, with `program` as its login
 * program, and waits until the kernel lists that port as listening. FreeLoopbackPort gets the port
 * by binding port 0 and then releasing it. LoopbackPortListening checks readiness by reading
 * /proc/net/tcp, so the check opens no connection that telnetd would answer with a session. The
 * destructor kills the whole process group that the daemon leads.
 */
#include "tests/support/busybox_telnetd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvex::test {

std::string BusyboxTelnetd::Binary() {
  const char* env = std::getenv("TARVEX_BUSYBOX");
  // An empty TARVEX_BUSYBOX counts as unset. The result is empty when the file at the chosen path
  // is not executable.
  std::string path = env && *env ? env : "/opt/tarvex-test/busybox-static/bin/busybox";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

int FreeLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With sin_port left at 0, the kernel picks a free port, which getsockname then reads back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool LoopbackPortListening(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  char want[32];
  // The port is written as four uppercase hex digits, so port 2323 gives "0100007F:0913". State
  // "0A" is the kernel's listening state.
  std::snprintf(want, sizeof want, "0100007F:%04X", port);
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == want && state == "0A") return true;
  }
  return false;
}

BusyboxTelnetd::BusyboxTelnetd(const std::string& program) {
  std::string busybox = Binary();
  if (busybox.empty())
    throw std::runtime_error("busybox telnetd is missing: run scripts/install-deps.sh (or set TARVEX_BUSYBOX)");
  port_ = FreeLoopbackPort();
  // -F keeps telnetd in the foreground, so the ChildProcess tracks the daemon itself. Its stderr
  // goes to err.txt in dir_.
  daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{busybox, "telnetd", "-F", "-K", "-b", "127.0.0.1", "-p", std::to_string(port_), "-l",
                               program},
      std::map<std::string, std::string>{}, dir_.path().string());
  // The wait also ends when the daemon exits, so a failed start does not take the full ten
  // seconds. The second Running check tells that case apart from success.
  if (!WaitFor([&] { return LoopbackPortListening(port_) || !daemon_->Running(); }, std::chrono::seconds(10)) ||
      !daemon_->Running())
    throw std::runtime_error("busybox telnetd did not start: " + ReadFile(dir_ / "err.txt"));
}

BusyboxTelnetd::~BusyboxTelnetd() {
  // The daemon and the sessions it started share its process group.
  if (daemon_ && daemon_->pid() > 0) ::kill(-daemon_->pid(), SIGKILL);
}

}  // namespace tarvex::test
