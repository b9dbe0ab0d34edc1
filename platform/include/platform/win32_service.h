// The service control manager, for the programs that register, query, stop
// and start the collector's service (Windows only).
#pragma once

#include <windows.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace tarvex::win32 {

class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h = nullptr) : h_(h) {}
  ~ServiceHandle() {
    if (h_) CloseServiceHandle(h_);
  }
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ServiceHandle(ServiceHandle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    std::swap(h_, other.h_);
    return *this;
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

// The service's current state (SERVICE_RUNNING, SERVICE_STOPPED, ...);
// nothing when there is no such service or the caller may not ask.
std::optional<DWORD> ServiceState(const std::string& name);

// "RUNNING", "STOPPED", "START_PENDING", ... as `sc query` names them.
std::string ServiceStateName(DWORD state);

// Asks the service to stop and waits until it has (true), or until
// `timeout` has passed or the request failed (false, with `error` set).
// A service that is stopped already counts as stopped.
bool StopServiceAndWait(const std::string& name, std::chrono::seconds timeout, std::string* error);

// Starts the service and waits until it runs (true), or until it stopped
// again, `timeout` passed or the start failed (false, with `error` set).
bool StartServiceAndWait(const std::string& name, std::chrono::seconds timeout, std::string* error);

}  // namespace tarvex::win32
