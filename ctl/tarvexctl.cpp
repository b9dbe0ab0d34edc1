// tarvexctl: the settings store from the command line, for machines without
// a desktop, and the collector service's status.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "console.h"
#include "status.h"
#include "config/settings_catalogue.h"
#include "config/settings_store.h"
#include "links/tcp_listen_link.h"
#include "platform/signature.h"
#include "platform/version.h"

namespace {

constexpr const char* kUsage =
    "Usage: tarvexctl COMMAND [ARGS]\n"
    "Reads and changes the Tarvex settings store (the one in use is named at the end)\n"
    "and shows whether the collector service works.\n"
    "\n"
    "Commands:\n"
    "  get NAME          print the value of NAME (exit 1 when it is not set)\n"
    "  set NAME VALUE    store VALUE under NAME; VALUE '-' reads it from standard input;\n"
    "                    numbers and flags (1 on, 0 off) must be decimal integers\n"
    "  unset NAME        remove NAME\n"
    "  list              print every value; secrets are masked\n"
    "  status            show whether the service runs, its channels, the files waiting\n"
    "                    for delivery and the last upload (exit 0 running, 3 not running)\n"
    "  --version         print the program's version\n"
    "  --help            print this text\n";

int Fail(const std::string& message) {
  std::cerr << "tarvexctl: " << message << "\n";
  return 2;
}

// Control bytes would garble a listing; show them as the store file does.
std::string Printable(const std::string& value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\\') out += "\\\\";
    else if (c < 0x20 || c == 0x7F) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    } else out += static_cast<char>(c);
  }
  return out;
}

int List() {
  for (const auto& [name, value] : tarvex::ReadAllSettings()) {
    const tarvex::SettingInfo* info = tarvex::FindSetting(name);
    bool secret = info && info->secret();
    std::cout << name << "=" << (secret && !value.empty() ? "********" : Printable(value)) << "\n";
  }
  return 0;
}

}  // namespace

namespace tarvex::ctl {

int Main(const std::vector<std::string>& args) {
  if (args.empty()) return Fail("missing command (try --help)");
  const std::string& cmd = args[0];
  auto need = [&](size_t n) { return args.size() == n + 1; };
  try {
    // The store holds secrets: without the right to read it every value
    // would look unset.
    if (cmd == "get" || cmd == "set" || cmd == "unset" || cmd == "list") {
      if (const std::string problem = tarvex::SettingsAccessProblem(); !problem.empty()) return Fail(problem);
    }
    if (cmd == "--help" || cmd == "-h") {
      std::cout << kUsage << "\nSettings store: " << tarvex::SettingsFilePath() << "\n";
      return 0;
    }
    if (cmd == "--version") {
      std::cout << "tarvexctl " << tarvex::OwnVersionString() << "\n";
      return 0;
    }
    if (cmd == "get") {
      if (!need(1)) return Fail("usage: tarvexctl get NAME");
      if (!tarvex::HasSetting(args[1])) return 1;
      std::cout << tarvex::ReadSetting(args[1]) << "\n";
      return 0;
    }
    if (cmd == "set") {
      if (!need(2)) return Fail("usage: tarvexctl set NAME VALUE");
      std::string value = args[2];
      if (value == "-") {
        value.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
        if (!value.empty() && value.back() == '\n') value.pop_back();
      }
      if (!tarvex::FindSetting(args[1]))
        std::cerr << "tarvexctl: note: " << args[1] << " is not a setting the collector reads\n";
      // The service would refuse to start on a number it cannot parse.
      tarvex::CheckSettingValue(args[1], value);
      // Nor on a local address it cannot listen on.
      if (const tarvex::SettingInfo* info = tarvex::FindSetting(args[1]); info && info->name == "ListenAddress")
        if (const std::string problem = tarvex::ListenAddressProblem(value); !problem.empty())
          return Fail(args[1] + " not stored: " + problem);
      // A key the service cannot use holds back every update: refuse it now
      // rather than let the service find it at its next hourly check.
      if (args[1] == "UpdatePublicKey" && !value.empty()) {
        try {
          tarvex::Ed25519PublicKey::FromBase64(value);
        } catch (const tarvex::SignatureKeyError& e) {
          return Fail(std::string("UpdatePublicKey not stored: ") + e.what());
        }
      }
      tarvex::WriteSetting(args[1], value);
      return 0;
    }
    if (cmd == "unset") {
      if (!need(1)) return Fail("usage: tarvexctl unset NAME");
      tarvex::DeleteSetting(args[1]);
      return 0;
    }
    if (cmd == "list") {
      if (!need(0)) return Fail("usage: tarvexctl list");
      return List();
    }
    if (cmd == "status") {
      if (!need(0)) return Fail("usage: tarvexctl status");
      return tarvex::ctl::ShowStatus(tarvex::ctl::StatusAppPath(), std::cout);
    }
    return Fail("unknown command '" + cmd + "' (try --help)");
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace tarvex::ctl
