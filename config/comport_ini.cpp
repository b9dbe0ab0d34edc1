/*
 * Reads and writes the "ComPort1" section of a channel's serial settings file as a list of text
 * lines. FindSection locates the first section of that name; Profile looks keys up inside it for
 * loading, while saving edits the same kind of line list in place and writes the whole text back.
 * Names and values are matched without regard to case, and unknown texts fall back to defaults per
 * key. FlowSettingsOf and FlowControlOf turn a flow-control name into driver flags and back, so a
 * saved name reloads as the same settings.
 */
#include "config/comport_ini.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

#include "platform/file_helpers.h"

namespace tarvex {
namespace {

constexpr std::string_view kSection = "ComPort1";

constexpr std::array<int, 15> kStandardRates = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                                19200, 38400, 56000, 57600, 115200, 128000, 256000};

// Only ASCII letters are folded, so the comparison never depends on the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

std::string_view Trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Splits on LF and drops a CR before it. A final LF adds no empty line, so "a\r\nb\r\n" gives
// {"a", "b"}, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

// The section name of a "[name]" line, if it is one.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trim(line);
  if (line.size() < 2 || line.front() != '[') return std::nullopt;
  // Anything after ']' is ignored, so "[ ComPort1 ] x" names ComPort1; a line with no ']' is not a
  // header.
  size_t close = line.find(']');
  if (close == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(1, close - 1));
}

// The key name of a "key=value" line, if it is one.
std::optional<std::string_view> KeyOf(std::string_view line) {
  // The key is everything before the first '=', so a value may itself contain '='.
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return Trim(line.substr(0, eq));
}

// Index range [first, last) of the body lines of the first section named
// `section`; first == npos when there is none.
struct SectionRange {
  size_t header = std::string::npos;
  size_t end = 0;
};

// The first header whose name matches sets `header`. The next header of any name ends the range,
// so a second section of the same name is never read. With no match, `header` stays npos and `end`
// is the line count.
SectionRange FindSection(const std::vector<std::string>& lines, std::string_view section) {
  SectionRange range;
  for (size_t i = 0; i < lines.size(); ++i) {
    auto name = SectionOf(lines[i]);
    if (!name) continue;
    if (range.header != std::string::npos) {
      range.end = i;
      return range;
    }
    if (SameText(*name, section)) range.header = i;
  }
  range.end = lines.size();
  return range;
}

class Profile {
 public:
  explicit Profile(const std::string& path) {
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (!in) return;
    std::ostringstream ss;
    ss << in.rdbuf();
    lines_ = SplitLines(ss.str());
    range_ = FindSection(lines_, kSection);
  }

  // The first matching key in the section wins; its value is everything after the first '=',
  // trimmed.
  std::optional<std::string> Read(std::string_view key) const {
    if (range_.header == std::string::npos) return std::nullopt;
    for (size_t i = range_.header + 1; i < range_.end; ++i) {
      auto k = KeyOf(lines_[i]);
      if (k && SameText(*k, key)) {
        std::string_view line = lines_[i];
        return std::string(Trim(line.substr(line.find('=') + 1)));
      }
    }
    return std::nullopt;
  }

 private:
  std::vector<std::string> lines_;
  SectionRange range_;
};

// The first table row whose text equals `text`, ignoring case, gives the value; for example,
// "even" matches Parity::Even.
template <typename T, size_t N>
std::optional<T> Match(std::string_view text, const std::array<std::pair<std::string_view, T>, N>& table) {
  for (const auto& [name, value] : table)
    if (SameText(text, name)) return value;
  return std::nullopt;
}

constexpr std::array<std::pair<std::string_view, StopBits>, 3> kStopBits = {
    {{"1", StopBits::One}, {"1.5", StopBits::OneAndHalf}, {"2", StopBits::Two}}};
constexpr std::array<std::pair<std::string_view, int>, 4> kDataBits = {{{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}}};
constexpr std::array<std::pair<std::string_view, Parity>, 5> kParity = {{{"None", Parity::None},
                                                                          {"Odd", Parity::Odd},
                                                                          {"Even", Parity::Even},
                                                                          {"Mark", Parity::Mark},
                                                                          {"Space", Parity::Space}}};
constexpr std::array<std::pair<std::string_view, FlowControl>, 4> kFlow = {{{"Hardware", FlowControl::Hardware},
                                                                             {"Software", FlowControl::Software},
                                                                             {"None", FlowControl::None},
                                                                             {"Custom", FlowControl::Custom}}};

template <typename T, size_t N>
std::string TextOf(T value, const std::array<std::pair<std::string_view, T>, N>& table) {
  for (const auto& [name, v] : table)
    if (v == value) return std::string(name);
  return {};
}

std::optional<int> ParseDecimal(std::string_view text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading blanks or '+' and reports overflow as an error. With the end
  // check, "96 00", "+9600" and "99999999999" all give nullopt.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

// Only the fields a named row fixes are set; the rest come from `current`. Hardware and None, for
// example, keep the current XON/XOFF characters.
FlowSettings FlowSettingsOf(FlowControl row, const FlowSettings& current) {
  FlowSettings flow = current;
  switch (row) {
    case FlowControl::Hardware:
      flow.outCtsFlow = true;
      flow.outDsrFlow = false;
      flow.rts = RtsControl::Handshake;
      flow.xonXoffIn = flow.xonXoffOut = false;
      break;
    case FlowControl::Software:
      flow.outCtsFlow = flow.outDsrFlow = false;
      flow.rts = RtsControl::Disable;
      flow.xonXoffIn = flow.xonXoffOut = true;
      flow.xonChar = 17;
      flow.xoffChar = 19;
      break;
    case FlowControl::None:
      flow.outCtsFlow = flow.outDsrFlow = false;
      flow.rts = RtsControl::Disable;
      flow.xonXoffIn = flow.xonXoffOut = false;
      break;
    case FlowControl::Custom:
      break;
  }
  return flow;
}

FlowControl FlowControlOf(const FlowSettings& flow) {
  // Each named row is applied to `flow` itself; the row that leaves it unchanged names it. CTS
  // output flow with RTS handshake and XON/XOFF off reads as Hardware whatever the characters are,
  // while Software also needs characters 17 and 19.
  for (FlowControl row : {FlowControl::Hardware, FlowControl::Software, FlowControl::None}) {
    FlowSettings expected = FlowSettingsOf(row, flow);
    // XON/XOFF characters only matter where XON/XOFF is on.
    if (row != FlowControl::Software) {
      expected.xonChar = flow.xonChar;
      expected.xoffChar = flow.xoffChar;
    }
    if (expected == flow) return row;
  }
  return FlowControl::Custom;
}

bool IsStandardBaudRate(int baudRate) {
  return std::find(kStandardRates.begin(), kStandardRates.end(), baudRate) != kStandardRates.end();
}

std::string BaudRateText(int baudRate) {
  return IsStandardBaudRate(baudRate) ? std::to_string(baudRate) : std::string("Custom");
}

std::string StopBitsText(StopBits stopBits) { return TextOf(stopBits, kStopBits); }
std::string ParityText(Parity parity) { return TextOf(parity, kParity); }
std::string FlowControlText(FlowControl row) { return TextOf(row, kFlow); }

void LoadComPortIni(const std::string& path, SerialSettings& settings) {
  Profile profile(path);

  if (auto port = profile.Read("Port")) settings.port = *port;

  if (auto rate = profile.Read("BaudRate")) {
    // A BaudRate key resets the rate before matching, so an unmatched text such as "09600" or
    // "fast" gives 9600. Matching is exact against the decimal forms of the standard rates.
    settings.baudRate = 9600;
    if (SameText(*rate, "Custom")) {
      settings.baudRate = kCustomBaudRate;
    } else {
      for (int r : kStandardRates)
        if (*rate == std::to_string(r)) settings.baudRate = r;
    }
  }
  // This also runs when the rate was already Custom before loading and the file had no BaudRate
  // key. A missing or unparsable CustomBaudRate gives 9600.
  if (settings.baudRate == kCustomBaudRate) {
    auto custom = profile.Read("CustomBaudRate");
    auto value = custom ? ParseDecimal(*custom) : std::nullopt;
    settings.customBaudRate = value ? *value : 9600;
  }

  if (auto text = profile.Read("StopBits")) settings.stopBits = Match(*text, kStopBits).value_or(StopBits::One);
  if (auto text = profile.Read("DataBits")) settings.dataBits = Match(*text, kDataBits).value_or(8);
  if (auto text = profile.Read("Parity")) settings.parity = Match(*text, kParity).value_or(Parity::None);
  if (auto text = profile.Read("FlowControl")) {
    // An unknown name maps to Custom, which FlowSettingsOf returns unchanged, so the current flow
    // settings stay.
    FlowControl row = Match(*text, kFlow).value_or(FlowControl::Custom);
    settings.flow = FlowSettingsOf(row, settings.flow);
  }
}

void SaveComPortIni(const std::string& path, const SerialSettings& settings) {
  std::vector<std::string> lines;
  {
    // A missing or unreadable file starts from no lines, and the section is created below.
    std::ifstream in(PathFromUtf8(path), std::ios::binary);
    if (in) {
      std::ostringstream ss;
      ss << in.rdbuf();
      lines = SplitLines(ss.str());
    }
  }

  std::vector<std::pair<std::string, std::string>> keys = {{"Port", settings.port},
                                                           {"BaudRate", BaudRateText(settings.baudRate)}};
  // CustomBaudRate is written only for a Custom rate; an existing CustomBaudRate line stays in the
  // file otherwise.
  if (settings.baudRate == kCustomBaudRate) keys.emplace_back("CustomBaudRate", std::to_string(settings.customBaudRate));
  keys.emplace_back("StopBits", StopBitsText(settings.stopBits));
  keys.emplace_back("DataBits", std::to_string(settings.dataBits));
  keys.emplace_back("Parity", ParityText(settings.parity));
  keys.emplace_back("FlowControl", FlowControlText(FlowControlOf(settings.flow)));

  SectionRange range = FindSection(lines, kSection);
  // With no such section, a header is appended at the end of the file and the section runs to the
  // end.
  if (range.header == std::string::npos) {
    lines.push_back("[" + std::string(kSection) + "]");
    range.header = lines.size() - 1;
    range.end = lines.size();
  }
  for (const auto& [key, value] : keys) {
    std::string line = key + "=" + value;
    bool replaced = false;
    for (size_t i = range.header + 1; i < range.end; ++i) {
      auto k = KeyOf(lines[i]);
      // Only the first line of each key in the section is replaced.
      if (k && !SectionOf(lines[i]) && SameText(*k, key)) {
        lines[i] = line;
        replaced = true;
        break;
      }
    }
    if (replaced) continue;
    // A new key goes after the section's last non-blank line, so blank
    // lines that separate it from the next section stay where they are.
    size_t at = range.end;
    while (at > range.header + 1 && Trim(lines[at - 1]).empty()) --at;
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), line);
    ++range.end;
  }

  std::string text;
  // Every line is rewritten with CR LF, whatever line ends the file had.
  for (const auto& line : lines) text += line + "\r\n";
  WriteFileDurably(path, text);
}

std::string ComPortIniPath(const std::string& appPath, int channel) {
  // An appPath of "/opt/app/" and channel 3 give "/opt/app/comport3.ini"; appPath must end in a
  // separator.
  return appPath + "comport" + std::to_string(channel) + ".ini";
}

}  // namespace tarvex
