#include <windows.h>

#include "settings_core/one_copy.h"

namespace tarvex::settings {
namespace {

constexpr wchar_t kSemaphore[] = L"MY_APPLICATION_IS_RUNNING";

}  // namespace

std::string SingleInstanceLockPath() { return "MY_APPLICATION_IS_RUNNING"; }

InstanceState AcquireSingleInstance() {
  // Held open, never signalled, until the process ends. No namespace
  // prefix: the rule holds per logon session.
  HANDLE semaphore = ::CreateSemaphoreW(nullptr, 0, 1, kSemaphore);
  if (!semaphore) return InstanceState::Unguarded;
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    ::CloseHandle(semaphore);
    return InstanceState::AlreadyRuns;
  }
  return InstanceState::First;
}

}  // namespace tarvex::settings
