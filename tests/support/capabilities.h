// Running part of a test without some of root's privileges, so that file
// permissions and socket rules bite as they do for an ordinary program.
// Capabilities belong to a thread: dropping them affects only the caller.
#pragma once

#include <functional>
#include <initializer_list>

namespace tarvex::test {

// Drops the given capabilities (CAP_* numbers) from the calling thread.
void DropCapabilities(std::initializer_list<int> capabilities);

// Drops CAP_NET_RAW: the thread can no longer open raw sockets.
void DropRawSocketCapability();

// Runs `body` on a thread of its own without the capabilities that let
// root ignore file modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER),
// and rethrows what it throws.
void RunHonouringFileModes(const std::function<void()>& body);

}  // namespace tarvex::test
