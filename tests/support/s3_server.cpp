/*
 * Launches the s3rver Node package through a launch script as a child process, handing it a
 * temporary data folder and the bucket names, and learns its port from a file the script writes
 * into that folder. Inspection helpers run the AWS CLI against that endpoint with fixed
 * credentials and an environment that shuts out the user's own configuration, and parse its JSON
 * output with nlohmann::json. ClosedLoopbackPort and BlackHole build loopback endpoints that
 * refuse connections or never answer them, for testing how clients fail.
 */
#include "tests/support/s3_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarvex::test {
namespace {

// Only these two fixed locations are tried; PATH is not searched.
std::string NodeProgram() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"})
    if (::access(candidate, X_OK) == 0) return candidate;
  throw std::runtime_error("node not found; run scripts/install-deps.sh");
}

}  // namespace

S3Server::S3Server(const std::vector<std::string>& buckets) {
  const std::string modules = std::string(TARVEX_SOURCE_DIR) + "/tools/node_modules";
  // The package folder is checked first, so a missing install gives this message rather than a
  // failed launch.
  if (!std::filesystem::exists(modules + "/@20minutes/s3rver"))
    throw std::runtime_error("s3rver is not installed in tools/node_modules; run scripts/install-deps.sh");
  std::vector<std::string> argv = {NodeProgram(), std::string(TARVEX_SOURCE_DIR) + "/tests/support/s3rver_launch.js",
                                   modules, dir_.path().string()};
  argv.insert(argv.end(), buckets.begin(), buckets.end());
  process_ = std::make_unique<ChildProcess>(argv, std::map<std::string, std::string>{}, dir_.path().string());
  const std::string portFile = dir_ / "port";
  // The wait also ends when the process exits, so a crashing launch fails fast; the second exists
  // check tells that case apart from a real start.
  if (!WaitFor([&] { return std::filesystem::exists(portFile) || !process_->Running(); },
               std::chrono::seconds(30)) ||
      !std::filesystem::exists(portFile))
    throw std::runtime_error("s3rver did not start: " + ReadFile(dir_ / "err.txt"));
  // stoi skips leading spaces and stops at the first non-digit, so "41235\n" gives 41235.
  port_ = std::stoi(ReadFile(portFile));
}

S3Server::~S3Server() {
  // Members are destroyed after this body, process_ before dir_, so the server is stopped before
  // its data folder is removed.
  process_->Signal(SIGTERM);
  process_->Wait(std::chrono::seconds(5));
}

ProcessResult S3Server::Aws(const std::vector<std::string>& args) const {
  std::vector<std::string> argv = {"/usr/bin/aws", "--endpoint-url", endpoint(), "--output", "json"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Pointing the config and credential files at /dev/null and disabling instance metadata leaves
  // only these variables as the CLI's settings; an empty AWS_PAGER keeps output from going to a
  // pager.
  return RunProgram(argv, {},
                    {{"AWS_ACCESS_KEY_ID", kAccessKey},
                     {"AWS_SECRET_ACCESS_KEY", kSecretKey},
                     {"AWS_DEFAULT_REGION", "us-east-1"},
                     {"AWS_CONFIG_FILE", "/dev/null"},
                     {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                     {"AWS_EC2_METADATA_DISABLED", "true"},
                     {"AWS_PAGER", ""}});
}

std::vector<std::string> S3Server::ListKeys(const std::string& bucket) const {
  const ProcessResult r = Aws({"s3api", "list-objects-v2", "--bucket", bucket});
  if (r.exitCode != 0) throw std::runtime_error("aws list-objects-v2 failed: " + r.err);
  std::vector<std::string> keys;
  // The CLI can print nothing for an empty bucket, which json::parse would reject, so blank output
  // yields no keys.
  if (r.out.find_first_not_of(" \r\n") == std::string::npos) return keys;  // empty bucket: no output
  const nlohmann::json listing = nlohmann::json::parse(r.out);
  // Contents may also be absent; the keys are sorted so tests can compare against fixed lists.
  if (listing.contains("Contents"))
    for (const auto& object : listing.at("Contents")) keys.push_back(object.at("Key").get<std::string>());
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string S3Server::GetObject(const std::string& bucket, const std::string& key) const {
  TempDir out;
  // The --key= form keeps a key that starts with '-' from being taken as an option; the body goes
  // to a file in a throwaway folder that is read back and removed.
  const ProcessResult r = Aws({"s3api", "get-object", "--bucket", bucket, "--key=" + key, out / "object"});
  if (r.exitCode != 0) throw std::runtime_error("aws get-object failed: " + r.err);
  return ReadFile(out / "object");
}

std::map<std::string, std::string> S3Server::Metadata(const std::string& bucket, const std::string& key) const {
  const ProcessResult r = Aws({"s3api", "head-object", "--bucket", bucket, "--key=" + key});
  if (r.exitCode != 0) throw std::runtime_error("aws head-object failed: " + r.err);
  std::map<std::string, std::string> metadata;
  const nlohmann::json head = nlohmann::json::parse(r.out);
  if (head.contains("Metadata"))
    for (const auto& [name, value] : head.at("Metadata").items()) metadata[name] = value.get<std::string>();
  return metadata;
}

// Binding port 0 lets the kernel choose a free port, which getsockname reads back before the
// socket is closed.
int ClosedLoopbackPort() {
  // Bind, read the port, close: nothing listens there afterwards.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot pick a loopback port");
  ::close(fd);
  return ntohs(addr.sin_port);
}

BlackHole::BlackHole() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Backlog 0 asks for the smallest accept queue the kernel allows.
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("cannot listen on a loopback port");
  port_ = ntohs(addr.sin_port);
  // Connect (never accepted) until one connection is left waiting: from
  // then on the queue is full.
  for (int i = 0; i < 16; ++i) {
    // Non-blocking sockets make connect return at once; polling for POLLOUT then shows whether the
    // handshake finished.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) break;
    fillers_.push_back(fd);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    pollfd p{fd, POLLOUT, 0};
    // A socket not writable within 200 ms has its request left pending, meaning the queue is full,
    // so construction succeeds; if all 16 connect, it throws.
    if (::poll(&p, 1, 200) == 0) return;
  }
  throw std::runtime_error("cannot fill the accept queue of a loopback listener");
}

BlackHole::~BlackHole() {
  // The filler connections are closed before the listener they were queued on.
  for (int fd : fillers_) ::close(fd);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace tarvex::test
