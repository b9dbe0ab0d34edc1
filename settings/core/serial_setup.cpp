/*
 * Builds the six choice lists of the serial Setup dialog from the current settings, and turns the
 * dialog's chosen texts back into settings. SetupLists fills each list from the tables below and
 * marks the current value. SetupResult starts from a copy of the current settings and overwrites a
 * field only where the chosen text matches an entry, so both depend on the same text functions and
 * tables.
 */
#include "settings_core/serial_setup.h"

#include <algorithm>
#include <cstdlib>

#include "settings_core/system_checks.h"

namespace tarvex::settings {
namespace {

// Offered in this order, with a "Custom" entry appended after them in SetupLists.
constexpr int kStandardRates[] = {110,   300,   600,   1200,   2400,   4800,   9600,  14400,
                                  19200, 38400, 56000, 57600, 115200, 128000, 256000};
constexpr StopBits kStopBits[] = {StopBits::One, StopBits::OneAndHalf, StopBits::Two};
constexpr Parity kParities[] = {Parity::None, Parity::Odd, Parity::Even, Parity::Mark, Parity::Space};
constexpr FlowControl kFlows[] = {FlowControl::Hardware, FlowControl::Software, FlowControl::None,
                                  FlowControl::Custom};

// Selects `text`, adding it when the list lacks it (a port not present now).
void Select(SetupList& list, const std::string& text) {
  auto it = std::find(list.items.begin(), list.items.end(), text);
  // An unlisted value is appended and selected, so a stored port that is absent now still shows as
  // the choice.
  if (it == list.items.end()) it = list.items.insert(list.items.end(), text);
  list.selected = static_cast<int>(it - list.items.begin());
}

}  // namespace

std::array<SetupList, 6> SetupLists(const SerialSettings& current) {
  std::array<SetupList, 6> lists{{{"Port", "Port", SerialPortNames(), -1, true},
                                  {"BaudRate", "Baud rate", {}, -1, false},
                                  {"DataBits", "Data bits", {"5", "6", "7", "8"}, -1, false},
                                  {"StopBits", "Stop bits", {}, -1, false},
                                  {"Parity", "Parity", {}, -1, false},
                                  {"FlowControl", "Flow control", {}, -1, false}}};
  Select(lists[0], current.port);
  for (int rate : kStandardRates) lists[1].items.push_back(std::to_string(rate));
  lists[1].items.push_back("Custom");
  Select(lists[1], BaudRateText(current.baudRate));
  Select(lists[2], std::to_string(current.dataBits));
  for (StopBits s : kStopBits) lists[3].items.push_back(StopBitsText(s));
  Select(lists[3], StopBitsText(current.stopBits));
  for (Parity p : kParities) lists[4].items.push_back(ParityText(p));
  Select(lists[4], ParityText(current.parity));
  for (FlowControl f : kFlows) lists[5].items.push_back(FlowControlText(f));
  Select(lists[5], FlowControlText(FlowControlOf(current.flow)));
  return lists;
}

SerialSettings SetupResult(const SerialSettings& current, const std::array<std::string, 6>& chosen) {
  SerialSettings s = current;
  std::string port = chosen[0];
  // Space, tab, line feed, vertical tab, form feed and carriage return are trimmed from both ends
  // of the port name.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!port.empty() && blank(port.back())) port.pop_back();
  port.erase(port.begin(), std::find_if_not(port.begin(), port.end(), blank));
  s.port = port;
  if (chosen[1] == "Custom") s.baudRate = kCustomBaudRate;
  else s.baudRate = std::atoi(chosen[1].c_str());
  s.dataBits = std::atoi(chosen[2].c_str());
  // A text that matches no entry leaves the copied current value in place.
  for (StopBits b : kStopBits)
    if (chosen[3] == StopBitsText(b)) s.stopBits = b;
  for (Parity p : kParities)
    if (chosen[4] == ParityText(p)) s.parity = p;
  for (FlowControl f : kFlows)
    if (chosen[5] == FlowControlText(f)) s.flow = FlowSettingsOf(f, current.flow);
  return s;
}

}  // namespace tarvex::settings
