// A real HTTP server on loopback (cpp-httplib) for tests, plain or over TLS.
// Register handlers on server() first, then Start(): it listens on
// 127.0.0.1 at a free port and records every request before it is routed,
// so a request the client has seen answered is always in Requests().
#pragma once

#include <httplib.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvex::test {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;  // names compared without regard to case
  std::string body;

  // First header of that name; empty when absent.
  std::string Header(const std::string& name) const;
};

// A certificate and key in PEM files.
struct TlsFiles {
  std::string certFile;
  std::string keyFile;
};

// Makes a self-signed certificate for 127.0.0.1 in `dir` with the openssl
// tool: a certificate that no client trusts, for tests that a client checks.
TlsFiles MakeSelfSignedCertificate(const std::string& dir);

class LoopbackHttpServer {
 public:
  LoopbackHttpServer();                       // plain HTTP
  explicit LoopbackHttpServer(const TlsFiles& tls);  // HTTPS
  ~LoopbackHttpServer();  // stops the server and waits for its thread
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return *server_; }

  // Binds and starts serving; throws when no port can be bound.
  void Start();
  void Stop();

  int port() const { return port_; }
  std::string url() const;  // "http://127.0.0.1:<port>", https for TLS

  std::vector<RecordedRequest> Requests() const;
  void ClearRequests();

 private:
  void Record();

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace tarvex::test
