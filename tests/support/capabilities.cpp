/*
 * Clears capabilities from the calling thread's effective, permitted and inheritable sets with raw
 * capget/capset calls. RunHonouringFileModes does the drop on a fresh thread that is joined before
 * returning, so the caller keeps its privileges.
 */
#include "tests/support/capabilities.h"

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <thread>

namespace tarvex::test {

void DropCapabilities(std::initializer_list<int> capabilities) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) throw std::runtime_error("capget failed");
  for (int cap : capabilities) {
    // Version 3 holds two 32-bit words. CAP_NET_RAW (13), for example, is bit 1<<13 of data[0].
    const unsigned bit = 1u << (cap % 32);
    auto& d = data[cap / 32];
    d.effective &= ~bit;
    // Once a capability is gone from the permitted set, the thread cannot raise it again.
    d.permitted &= ~bit;
    d.inheritable &= ~bit;
  }
  if (::syscall(SYS_capset, &header, data) != 0) throw std::runtime_error("capset failed");
}

void DropRawSocketCapability() { DropCapabilities({CAP_NET_RAW}); }

void RunHonouringFileModes(const std::function<void()>& body) {
  std::exception_ptr error;
  std::thread worker([&] {
    try {
      DropCapabilities({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER});
      body();
    } catch (...) {
      error = std::current_exception();
    }
  });
  worker.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace tarvex::test
