// Serial-port settings and the per-channel settings file comport<n>.ini
// that keeps them. The settings application writes the file, the service
// reads it when it opens a channel's serial link.
//
// The file is an INI text with CR LF lines. Every channel's file holds its
// settings in the section "ComPort1"; section and key names match without
// regard to letter case, blanks around values are ignored.
#pragma once

#include <string>

namespace tarvex {

enum class Parity { None, Odd, Even, Mark, Space };
enum class StopBits { One, OneAndHalf, Two };
enum class RtsControl { Disable, Enable, Handshake, Toggle };

// Flow settings of a port, as the serial driver knows them. The names of
// the common combinations ("Hardware", "Software", "None") are derived.
struct FlowSettings {
  bool outCtsFlow = false;
  bool outDsrFlow = false;
  RtsControl rts = RtsControl::Disable;
  bool xonXoffIn = false;
  bool xonXoffOut = false;
  unsigned char xonChar = 17;
  unsigned char xoffChar = 19;

  bool operator==(const FlowSettings&) const = default;
};

enum class FlowControl { Hardware, Software, None, Custom };

// The flow settings a named row stands for; Custom gives `current` back.
FlowSettings FlowSettingsOf(FlowControl row, const FlowSettings& current);
// The row that matches the settings exactly, else Custom.
FlowControl FlowControlOf(const FlowSettings& flow);

// Rate value that stands for "Custom": the rate is then customBaudRate.
constexpr int kCustomBaudRate = 0;

struct SerialSettings {
  std::string port = "COM1";
  int baudRate = 9600;        // one of the standard rates, or kCustomBaudRate
  int customBaudRate = 9600;  // bits per second when baudRate is Custom
  int dataBits = 8;           // 5..8
  StopBits stopBits = StopBits::One;
  Parity parity = Parity::None;
  FlowSettings flow;

  // The rate the line runs at.
  int EffectiveBaudRate() const { return baudRate == kCustomBaudRate ? customBaudRate : baudRate; }
};

// The rate text of the file: "9600", ..., or "Custom".
std::string BaudRateText(int baudRate);
// Whether the rate has a text of its own (and so is not "Custom").
bool IsStandardBaudRate(int baudRate);
std::string StopBitsText(StopBits stopBits);
std::string ParityText(Parity parity);
std::string FlowControlText(FlowControl row);

// Reads section "ComPort1" of the file into `settings`. A key that is
// missing leaves its setting as it is; a value that matches no text gives
// that key's fallback (9600 Bd, 8 data bits, 1 stop bit, no parity; an
// unknown flow control leaves the flow settings as they are). A missing or
// unreadable file reads as an empty one: no error.
void LoadComPortIni(const std::string& path, SerialSettings& settings);

// Writes the settings into section "ComPort1" in the order Port, BaudRate,
// CustomBaudRate (only for a "Custom" rate), StopBits, DataBits, Parity,
// FlowControl. Each key replaces its line in the section, or is added at the
// end of the section; every other line and section of the file stays. Lines
// end with CR LF. Throws FileError when the file cannot be written.
void SaveComPortIni(const std::string& path, const SerialSettings& settings);

// "comport<n>.ini" in the application directory `appPath` (ending in '/').
std::string ComPortIniPath(const std::string& appPath, int channel);

}  // namespace tarvex
