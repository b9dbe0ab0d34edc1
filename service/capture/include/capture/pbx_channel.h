// One of the service's eight PBX channels: the data received and not yet
// closed into a minute's raw file, and the name of that file.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <string>

#include "config/settings_catalogue.h"

namespace tarvex {

struct PbxChannel {
  int Number = 0;      // 1..8
  bool Enabled = false;
  int ConType = -1;    // kConTypeSerial, kConTypeTelnet, kConTypeListen; other: no link
  int PBXType = 0;

  // Guards Buffer and RawFileName: receive handlers run on the capture
  // thread, the data-log and compression ticks on the main thread.
  std::mutex lock;
  // The bytes of the current minute from offset BufferStart on: all of
  // them until the buffer passes its limit, then those since it last
  // started again (the ones before are in the raw file), and always every
  // byte not yet on disk.
  std::string Buffer;
  std::size_t BufferStart = 0;
  std::string RawFileName;  // full path of the current raw file; empty: none
};

// A link's kind as the status file names it.
inline const char* LinkKind(int conType) {
  switch (conType) {
    case kConTypeSerial: return "serial";
    case kConTypeTelnet: return "telnet";
    case kConTypeListen: return "listen";
    default: return "none";
  }
}

using PbxChannels = std::array<PbxChannel, kChannelCount>;

}  // namespace tarvex
