// The telnet protocol layer of a PBX link: takes the bytes a peer sends,
// removes telnet commands and works out the answers to option negotiation.
// Pure logic, no I/O, so it can be shared by every transport.
//
// Answers:
//   WILL ECHO -> DO ECHO          DO ECHO          -> WILL ECHO
//   WILL EOR  -> DO EOR           DO TERMINAL-TYPE -> WILL TERMINAL-TYPE
//   WILL x    -> DONT x           DO x             -> WONT x
//   WONT x    -> DONT x           DONT x           -> WONT x
//   SB x SEND SE -> SB TERMINAL-TYPE IS "dumb" SE
// IAC IAC is one data byte 255; every other command is dropped.
//
// A subnegotiation is read for at most kMaxSubnegotiation bytes: one that
// runs longer (a peer that never sends IAC SE) is dropped there and what
// follows counts as data again, so it can neither hold memory nor swallow
// the records behind it.
//
// A connection gets at most maxAnswers answers: a peer that keeps asking
// (a loop between two telnet programs, or one that means harm) is answered
// no more after that, while its data still passes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvex {

namespace telnet {
inline constexpr unsigned char kIac = 255;
inline constexpr unsigned char kDont = 254;
inline constexpr unsigned char kDo = 253;
inline constexpr unsigned char kWont = 252;
inline constexpr unsigned char kWill = 251;
inline constexpr unsigned char kSb = 250;
inline constexpr unsigned char kSe = 240;
inline constexpr unsigned char kEcho = 1;
inline constexpr unsigned char kTerminalType = 24;
inline constexpr unsigned char kEndOfRecord = 25;
inline constexpr unsigned char kSend = 1;
inline constexpr unsigned char kIs = 0;
inline constexpr std::string_view kTerminalName = "dumb";
}  // namespace telnet

class TelnetProtocol {
 public:
  // Real subnegotiations (terminal type, window size, environment) are a
  // few dozen bytes; this leaves ample room and still bounds the loss.
  static constexpr std::size_t kMaxSubnegotiation = 512;
  // A real negotiation is a few dozen answers.
  static constexpr std::size_t kMaxAnswers = 256;

  explicit TelnetProtocol(std::size_t maxAnswers = kMaxAnswers) : maxAnswers_(maxAnswers) {}

  // Feeds bytes as they arrive (a command may be split across calls).
  // Returns the data bytes; appends the answers to send back to `answers`.
  std::string Receive(std::string_view bytes, std::string& answers);

  // Whether the peer has sent any telnet command (an IAC sequence) since
  // construction or the last Reset: a CR then goes out alone.
  bool CommandSeen() const { return commandSeen_; }

  // For a new connection.
  void Reset() { *this = TelnetProtocol(maxAnswers_); }

 private:
  enum class State { Data, Iac, Option, Sub, SubIac };
  void SubByte(char ch, std::string& data);
  void AfterIac(unsigned char b);
  void Negotiate(unsigned char verb, unsigned char option, std::string& answers);
  void EndSub(std::string& answers);
  bool MayAnswer();

  State state_ = State::Data;
  unsigned char verb_ = 0;
  std::string sub_;  // option byte and data of the subnegotiation being read; at most kMaxSubnegotiation
  bool commandSeen_ = false;
  std::size_t maxAnswers_;
  std::size_t answered_ = 0;
};

}  // namespace tarvex
