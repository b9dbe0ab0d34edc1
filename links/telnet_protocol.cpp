/*
 * Splits a received telnet byte stream into plain data and the answers to send back, keeping
 * parser state between calls so a command split across reads is still recognised. Receive walks
 * each byte through a small state machine; AfterIac picks the command kind, Negotiate accepts a
 * few options and refuses the rest, and subnegotiation bytes are collected up to a limit and
 * answered by EndSub. Every answer counts against one cap.
 */
#include "links/telnet_protocol.h"

namespace tarvex {

using namespace telnet;

namespace {
void Answer(std::string& answers, unsigned char verb, unsigned char option) {
  answers.push_back(static_cast<char>(kIac));
  answers.push_back(static_cast<char>(verb));
  answers.push_back(static_cast<char>(option));
}
}  // namespace

std::string TelnetProtocol::Receive(std::string_view bytes, std::string& answers) {
  std::string data;
  data.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    char ch = bytes[i];
    auto b = static_cast<unsigned char>(ch);
    switch (state_) {
      case State::Data:
        if (b == kIac) {
          state_ = State::Iac;
          commandSeen_ = true;
        } else {
          // Plain data runs up to the next IAC: copy it in one piece.
          size_t end = bytes.find(static_cast<char>(kIac), i);
          if (end == std::string_view::npos) end = bytes.size();
          data.append(bytes.substr(i, end - i));
          i = end - 1;
        }
        break;
      case State::Iac:
        // A doubled IAC stands for one data byte of value 255.
        if (b == kIac) {
          data.push_back(ch);
          state_ = State::Data;
        } else {
          AfterIac(b);
        }
        break;
      case State::Option:
        // verb_ was saved by AfterIac on the previous byte, which may have come in an earlier
        // call.
        Negotiate(verb_, b, answers);
        state_ = State::Data;
        break;
      case State::Sub:
        if (b == kIac) state_ = State::SubIac;
        else SubByte(ch, data);
        break;
      case State::SubIac:
        // A doubled IAC inside a subnegotiation is one literal 255 byte of its data.
        if (b == kIac) {
          state_ = State::Sub;
          SubByte(ch, data);
        } else if (b == kSe) {
          EndSub(answers);
          state_ = State::Data;
        } else {
          // A command inside an unterminated subnegotiation: give up on
          // the subnegotiation and read the command.
          AfterIac(b);
        }
        break;
    }
  }
  return data;
}

void TelnetProtocol::SubByte(char ch, std::string& data) {
  if (sub_.size() < kMaxSubnegotiation) {
    sub_.push_back(ch);
    return;
  }
  // Too long to be a subnegotiation: drop it and take this byte as data.
  sub_.clear();
  data.push_back(ch);
  state_ = State::Data;
}

void TelnetProtocol::AfterIac(unsigned char b) {
  if (b == kWill || b == kWont || b == kDo || b == kDont) {
    verb_ = b;
    state_ = State::Option;
  } else if (b == kSb) {
    sub_.clear();
    state_ = State::Sub;
  } else {
    state_ = State::Data;  // a two-byte command (NOP, GA, ...): dropped
  }
}

bool TelnetProtocol::MayAnswer() {
  // Past the cap, further requests get no answer at all, so a peer cannot keep the link answering
  // without end.
  if (answered_ >= maxAnswers_) return false;
  ++answered_;
  return true;
}

void TelnetProtocol::Negotiate(unsigned char verb, unsigned char option, std::string& answers) {
  if (!MayAnswer()) return;
  switch (verb) {
    case kWill:
      Answer(answers, (option == kEcho || option == kEndOfRecord) ? kDo : kDont, option);
      break;
    case kWont:
      Answer(answers, kDont, option);
      break;
    case kDo:
      Answer(answers, (option == kEcho || option == kTerminalType) ? kWill : kWont, option);
      break;
    case kDont:
      Answer(answers, kWont, option);
      break;
    default:
      break;
  }
}

void TelnetProtocol::EndSub(std::string& answers) {
  // sub_ holds the option code followed by the data.
  if (sub_.size() == 2 && static_cast<unsigned char>(sub_[1]) == kSend && MayAnswer()) {
    answers.push_back(static_cast<char>(kIac));
    answers.push_back(static_cast<char>(kSb));
    answers.push_back(static_cast<char>(kTerminalType));
    answers.push_back(static_cast<char>(kIs));
    answers.append(kTerminalName);
    answers.push_back(static_cast<char>(kIac));
    answers.push_back(static_cast<char>(kSe));
  }
  sub_.clear();
}

}  // namespace tarvex
