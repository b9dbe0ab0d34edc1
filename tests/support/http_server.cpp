/*
 * Wraps a cpp-httplib server, plain or TLS, whose pre-routing hook appends each request to a list
 * under a mutex and then lets normal routing go on. Start binds a free loopback port, runs the
 * listen loop on its own thread and waits for the server to report running. Stop, also called by
 * the destructor, stops the loop and joins the thread. MakeSelfSignedCertificate shells out to the
 * openssl tool.
 */
#include "tests/support/http_server.h"

#include <chrono>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace tarvex::test {

std::string RecordedRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

TlsFiles MakeSelfSignedCertificate(const std::string& dir) {
  TlsFiles files{dir + "/cert.pem", dir + "/key.pem"};
  // This makes a one-day EC P-256 certificate with an IP subject alternative name of 127.0.0.1.
  // -nodes leaves the key unencrypted, so the server loads it without a passphrase.
  ProcessResult r = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1",
                                "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", files.keyFile, "-out",
                                files.certFile});
  if (r.exitCode != 0) throw std::runtime_error("openssl could not make a test certificate: " + r.err);
  return files;
}

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) { Record(); }

LoopbackHttpServer::LoopbackHttpServer(const TlsFiles& tls)
    : server_(std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str())), tls_(true) {
  if (!server_->is_valid()) throw std::runtime_error("Cannot load the test certificate " + tls.certFile);
  Record();
}

void LoopbackHttpServer::Record() {
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    std::lock_guard guard(mutex_);
    requests_.push_back({req.method, req.path, req.headers, req.body});
    // Unhandled passes the request on to the handlers registered on server().
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

void LoopbackHttpServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("Cannot bind a loopback HTTP server on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server whose listen loop has begun.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // After ten seconds Start returns even if the loop has not begun.
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void LoopbackHttpServer::Stop() {
  // The thread is joinable only after Start. Stop on a server that never started, or a second
  // Stop, therefore does nothing.
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string LoopbackHttpServer::url() const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RecordedRequest> LoopbackHttpServer::Requests() const {
  std::lock_guard guard(mutex_);
  // This returns a copy, so the caller can inspect it while the server thread keeps appending.
  return requests_;
}

void LoopbackHttpServer::ClearRequests() {
  std::lock_guard guard(mutex_);
  requests_.clear();
}

}  // namespace tarvex::test
