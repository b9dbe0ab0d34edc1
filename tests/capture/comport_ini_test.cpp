// The serial settings file comport<n>.ini as the settings application
// writes it and the service reads it.
#include "config/comport_ini.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace tarvex {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Writes the text to comport1.ini in a fresh temporary directory and loads it over
// default-constructed settings, so any key the text lacks keeps its default.
SerialSettings Load(const std::string& text) {
  TempDir dir;
  WriteFile(dir / "comport1.ini", text);
  SerialSettings s;
  LoadComPortIni(dir / "comport1.ini", s);
  return s;
}

TEST(ComPortIni, FileOfTheSettingsApplicationGivesItsSettings) {
  // Channel 5's file: its settings are in section ComPort1 like every file.
  SerialSettings s = Load(
      "[ComPort1]\r\nPort=COM7\r\nBaudRate=19200\r\nStopBits=1\r\nDataBits=7\r\nParity=Even\r\nFlowControl=None\r\n");
  EXPECT_EQ(s.port, "COM7");
  EXPECT_EQ(s.baudRate, 19200);
  // A named rate such as 19200 is also the effective rate; only the custom marker makes
  // EffectiveBaudRate look elsewhere.
  EXPECT_EQ(s.EffectiveBaudRate(), 19200);
  EXPECT_EQ(s.dataBits, 7);
  EXPECT_EQ(s.parity, Parity::Even);
  EXPECT_EQ(s.stopBits, StopBits::One);
  EXPECT_EQ(FlowControlOf(s.flow), FlowControl::None);
}

// Loading a file that was never written must not fail and must leave every field at its default.
TEST(ComPortIni, MissingFileLeavesTheDefaults) {
  TempDir dir;
  SerialSettings s;
  LoadComPortIni(dir / "comport3.ini", s);
  EXPECT_EQ(s.port, "COM1");
  EXPECT_EQ(s.EffectiveBaudRate(), 9600);
  EXPECT_EQ(s.dataBits, 8);
  EXPECT_EQ(s.parity, Parity::None);
  EXPECT_EQ(s.stopBits, StopBits::One);
  EXPECT_EQ(FlowControlOf(s.flow), FlowControl::None);
}

// The section header, keys and values all match case-insensitively, and spaces around a key or
// value are trimmed, as "PARITY = MARK " shows.
TEST(ComPortIni, ValuesAndTheirFallbacks) {
  struct Case {
    const char* body;
    // The rate actually used after fallbacks, as against the stored baudRate.
    int rate;  // effective
    bool custom;
    int dataBits;
    Parity parity;
    StopBits stopBits;
  };
  // "Custom" with no usable CustomBaudRate still stores the custom marker but runs at 9600,
  // whereas an unknown named rate like "fast" falls back to a plain 9600. Out-of-range DataBits=9,
  // StopBits=3 or an unknown parity each keep their default.
  const Case cases[] = {
      {"BaudRate=Custom\r\nCustomBaudRate=31250", 31250, true, 8, Parity::None, StopBits::One},
      {"BaudRate=Custom", 9600, true, 8, Parity::None, StopBits::One},
      {"BaudRate=custom\r\nCustomBaudRate=fast", 9600, true, 8, Parity::None, StopBits::One},
      {"BaudRate=fast", 9600, false, 8, Parity::None, StopBits::One},
      {"BaudRate=14400", 14400, false, 8, Parity::None, StopBits::One},
      {"parity=even", 9600, false, 8, Parity::Even, StopBits::One},
      {"PARITY = MARK ", 9600, false, 8, Parity::Mark, StopBits::One},
      {"Parity=sideways\r\nDataBits=9\r\nStopBits=3", 9600, false, 8, Parity::None, StopBits::One},
      {"StopBits=1.5\r\nDataBits=5\r\nParity=Space", 9600, false, 5, Parity::Space, StopBits::OneAndHalf},
      {"stopbits=2\r\ndatabits=6\r\nparity=odd", 9600, false, 6, Parity::Odd, StopBits::Two},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each body gets a lowercase section header and a closing CRLF, so the last key is a full
    // line.
    SerialSettings s = Load(std::string("[comport1]\r\n") + c.body + "\r\n");
    EXPECT_EQ(s.EffectiveBaudRate(), c.rate);
    EXPECT_EQ(s.baudRate == kCustomBaudRate, c.custom);
    EXPECT_EQ(s.dataBits, c.dataBits);
    EXPECT_EQ(s.parity, c.parity);
    EXPECT_EQ(s.stopBits, c.stopBits);
  }
}

// Bare LF line endings are read the same as CRLF.
TEST(ComPortIni, FlowControlRowsAndUnknownValues) {
  SerialSettings hardware = Load("[ComPort1]\nFlowControl=hardware\n");
  EXPECT_TRUE(hardware.flow.outCtsFlow);
  EXPECT_EQ(hardware.flow.rts, RtsControl::Handshake);
  EXPECT_FALSE(hardware.flow.xonXoffIn || hardware.flow.xonXoffOut);

  SerialSettings software = Load("[ComPort1]\nFlowControl=Software\n");
  EXPECT_TRUE(software.flow.xonXoffIn && software.flow.xonXoffOut);
  // XON and XOFF are the control characters 17 and 19.
  EXPECT_EQ(software.flow.xonChar, 17);
  EXPECT_EQ(software.flow.xoffChar, 19);
  EXPECT_FALSE(software.flow.outCtsFlow);
  EXPECT_EQ(software.flow.rts, RtsControl::Disable);

  // "Custom" and texts that name no row leave the flow settings as they are.
  for (const char* value : {"Custom", "sometimes", ""}) {
    SCOPED_TRACE(value);
    // FlowControlOf maps the untouched default flow settings back to None.
    EXPECT_EQ(FlowControlOf(Load(std::string("[ComPort1]\nFlowControl=") + value + "\n").flow), FlowControl::None);
  }
}

// Sections before and after ComPort1 are skipped even when they hold the same keys; without a
// ComPort1 section the port stays COM1.
TEST(ComPortIni, OnlySectionComPort1IsRead) {
  SerialSettings s = Load("[ComPort5]\r\nPort=COM9\r\n[Other]\r\nPort=COM8\r\n[ComPort1]\r\nPort=COM4\r\n");
  EXPECT_EQ(s.port, "COM4");
  EXPECT_EQ(Load("[ComPort5]\r\nPort=COM9\r\n").port, "COM1");
}

// The keys come out in a fixed order: Port, BaudRate, StopBits, DataBits, Parity, FlowControl.
TEST(ComPortIni, WritesKeysInOrderWithCrLf) {
  TempDir dir;
  SerialSettings s;
  s.port = "COM3";
  SaveComPortIni(dir / "comport1.ini", s);
  EXPECT_EQ(ReadFile(dir / "comport1.ini"),
            "[ComPort1]\r\nPort=COM3\r\nBaudRate=9600\r\nStopBits=1\r\nDataBits=8\r\nParity=None\r\nFlowControl=None\r\n");

  // A custom rate is written as BaudRate=Custom followed directly by a CustomBaudRate line.
  s.baudRate = kCustomBaudRate;
  s.customBaudRate = 31250;
  // Flow settings that fit none of the named rows are written as FlowControl=Custom.
  s.flow.rts = RtsControl::Toggle;  // matches no row
  SaveComPortIni(dir / "comport2.ini", s);
  EXPECT_EQ(ReadFile(dir / "comport2.ini"),
            "[ComPort1]\r\nPort=COM3\r\nBaudRate=Custom\r\nCustomBaudRate=31250\r\nStopBits=1\r\nDataBits=8\r\n"
            "Parity=None\r\nFlowControl=Custom\r\n");
}

// Comments, other sections, blank lines and unknown keys survive a save. A key already present is
// rewritten in place with its canonical spelling, and missing keys are appended at the end of the
// section, before its trailing blank line.
TEST(ComPortIni, WritingReplacesOnlyItsKeys) {
  TempDir dir;
  WriteFile(dir / "comport1.ini",
            "; kept\r\n[Head]\r\nA=1\r\n\r\n[comport1]\r\nport=COM2\r\nExtra=yes\r\nCustomBaudRate=1234\r\n\r\n"
            "[Tail]\r\nB=2\r\n");
  SerialSettings s;
  s.port = "COM6";
  s.baudRate = 19200;
  s.parity = Parity::Even;
  s.dataBits = 7;
  // Applies the Hardware row on top of the current flow settings.
  s.flow = FlowSettingsOf(FlowControl::Hardware, s.flow);
  SaveComPortIni(dir / "comport1.ini", s);
  // The old CustomBaudRate=1234 line stays untouched because the rate is not custom.
  EXPECT_EQ(ReadFile(dir / "comport1.ini"),
            "; kept\r\n[Head]\r\nA=1\r\n\r\n[comport1]\r\nPort=COM6\r\nExtra=yes\r\nCustomBaudRate=1234\r\n"
            "BaudRate=19200\r\nStopBits=1\r\nDataBits=7\r\nParity=Even\r\nFlowControl=Hardware\r\n\r\n"
            "[Tail]\r\nB=2\r\n");

  // Reading the file back ignores the leftover CustomBaudRate, since BaudRate now names 19200.
  SerialSettings back;
  LoadComPortIni(dir / "comport1.ini", back);
  EXPECT_EQ(back.port, "COM6");
  EXPECT_EQ(back.EffectiveBaudRate(), 19200);
  EXPECT_EQ(back.parity, Parity::Even);
  EXPECT_EQ(back.dataBits, 7);
  EXPECT_EQ(FlowControlOf(back.flow), FlowControl::Hardware);
}

}  // namespace
}  // namespace tarvex
