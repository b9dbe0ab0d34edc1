/*
 * Creates an Ed25519 key pair with the openssl command-line tool in a private temporary folder and
 * signs data with it, so signatures come from outside the code under test.
 */
#include "tests/support/publisher_key.h"

#include <stdexcept>

namespace tarvex::test {
namespace {

constexpr const char* kOpenssl = "/usr/bin/openssl";

std::string Run(const std::vector<std::string>& argv, const std::string& input = {}) {
  ProcessResult r = RunProgram(argv, input);
  // Any nonzero exit throws with openssl's error output; argv[1] is the subcommand, so the message
  // reads "openssl genpkey failed: ...".
  if (r.exitCode != 0) throw std::runtime_error("openssl " + argv[1] + " failed: " + r.err);
  return r.out;
}

}  // namespace

PublisherKey::PublisherKey() : privateKeyFile_(dir_ / "publisher.pem") {
  Run({kOpenssl, "genpkey", "-algorithm", "ed25519", "-out", privateKeyFile_});
  // The DER public key ends with the 32 raw key bytes.
  const std::string der = Run({kOpenssl, "pkey", "-in", privateKeyFile_, "-pubout", "-outform", "DER"});
  if (der.size() < 32) throw std::runtime_error("openssl wrote a public key too short for Ed25519");
  // base64 -A encodes the 32 key bytes as a single unwrapped line.
  publicKey_ = Run({kOpenssl, "base64", "-A"}, der.substr(der.size() - 32));
}

std::string PublisherKey::Sign(const std::string& data) const {
  const std::string file = dir_ / "to-sign";
  // Every call overwrites the same to-sign file before openssl reads it.
  WriteFile(file, data);
  return Run({kOpenssl, "pkeyutl", "-sign", "-rawin", "-inkey", privateKeyFile_, "-in", file});
}

}  // namespace tarvex::test
