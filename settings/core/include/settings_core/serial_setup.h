// "Setup", the dialog that edits the serial-port object's settings,
// described once: six captioned lists, "OK" and "Cancel". A view shows the
// lists with their items and selections and hands back the texts chosen.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "config/comport_ini.h"

namespace tarvex::settings {

inline constexpr std::string_view kSetupCaption = "Setup";
inline constexpr std::string_view kSetupName = "ComSetupDialog";

struct SetupList {
  std::string_view name;     // "Port", "BaudRate", ...
  std::string_view caption;  // "Port", "Baud rate", ...
  std::vector<std::string> items;
  int selected = -1;
  bool editable = false;  // Port: any device name may be typed
};

// The lists in their order: Port, Baud rate, Data bits, Stop bits,
// Parity, Flow control; each showing `current`.
std::array<SetupList, 6> SetupLists(const SerialSettings& current);

// `current` with the texts chosen in the six lists applied.
SerialSettings SetupResult(const SerialSettings& current, const std::array<std::string, 6>& chosen);

}  // namespace tarvex::settings
