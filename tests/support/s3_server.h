// A real S3-compatible server on a loopback port (s3rver from
// tools/node_modules, Signature V4 checked, x-amz-meta-* kept), and an
// independent client to look into it: the AWS CLI (/usr/bin/aws).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace tarvex::test {

class S3Server {
 public:
  // The server's only credentials.
  static constexpr const char* kAccessKey = "S3RVER";
  static constexpr const char* kSecretKey = "S3RVER";

  // Starts the server with these buckets and waits until it listens.
  explicit S3Server(const std::vector<std::string>& buckets);
  ~S3Server();  // stops it; its data goes with its temporary folder
  S3Server(const S3Server&) = delete;
  S3Server& operator=(const S3Server&) = delete;

  int port() const { return port_; }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The AWS CLI with this server as endpoint and its credentials.
  ProcessResult Aws(const std::vector<std::string>& args) const;

  // Object keys in a bucket, sorted.
  std::vector<std::string> ListKeys(const std::string& bucket) const;
  // An object's bytes, fetched with the CLI.
  std::string GetObject(const std::string& bucket, const std::string& key) const;
  // An object's user metadata (x-amz-meta-* without the prefix).
  std::map<std::string, std::string> Metadata(const std::string& bucket, const std::string& key) const;

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

// A loopback port with nothing listening on it (connections are refused).
int ClosedLoopbackPort();

// A loopback address that never answers, like a black-holed route or a dead
// proxy: a listener whose accept queue is full, so the kernel drops every
// further connection request and a client's connect waits for its time-out.
class BlackHole {
 public:
  BlackHole();
  ~BlackHole();
  BlackHole(const BlackHole&) = delete;
  BlackHole& operator=(const BlackHole&) = delete;
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listener_ = -1;
  std::vector<int> fillers_;
  int port_ = 0;
};

}  // namespace tarvex::test
