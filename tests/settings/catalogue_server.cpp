/*
 * Runs a cpp-httplib server on a loopback port in its own thread and answers every GET under /api/
 * from a table of replies that the test fills with Set. The handler thread and the test thread
 * share the reply table, the request log and the delay, so each is touched only under mutex_. The
 * constructor returns once the listen loop runs or ten seconds pass, and the destructor stops the
 * server before joining. CatalogueJson builds bodies in the shape the catalogue parser takes.
 */
#include "tests/settings/catalogue_server.h"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace tarvex::test {

CatalogueServer::CatalogueServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    // The raw target keeps the percent-encoding and any query string, so replies are looked up by
    // the text exactly as sent; the path is the fallback when no target is set.
    std::string target = req.target.empty() ? req.path : req.target;
    // Any target without a reply set gets 404.
    Reply reply{404, "not found"};
    std::chrono::milliseconds delay;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back({target, req.get_header_value("User-Agent"), req.get_header_value("Accept")});
      // Five characters are "/api/", so "/api/pbxmodels/12" is looked up as "pbxmodels/12".
      auto it = replies_.find(target.substr(5));  // after "/api/"
      if (it != replies_.end()) reply = it->second;
      delay = delay_;
    }
    // The sleep runs after the lock is released, so during a slow reply the test can still call
    // Set, SetDelay and requests().
    std::this_thread::sleep_for(delay);
    res.status = reply.status;
    res.set_content(reply.body, "application/json");
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("catalogue test server: no loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // The socket listens from bind on, so early connections simply queue; but
  // stop() only reaches a server whose listen loop has begun, so a test that
  // ends at once would hang in the destructor without this wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CatalogueServer::~CatalogueServer() {
  // stop() makes listen_after_bind return, and only then can the join finish.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string CatalogueServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/"; }

void CatalogueServer::Set(const std::string& path, const std::string& body, int status) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A second Set for the same path replaces the earlier reply.
  replies_[path] = {status, body};
}

void CatalogueServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  delay_ = delay;
}

std::vector<CatalogueServer::Request> CatalogueServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy taken under the lock, so the caller never reads the log while the handler
  // appends to it.
  return requests_;
}

std::vector<std::string> CatalogueServer::targets() const {
  std::vector<std::string> out;
  // Takes one locked snapshot through requests() and keeps only the targets.
  for (const auto& r : requests()) out.push_back(r.target);
  return out;
}

std::string CatalogueJson(const std::vector<std::pair<std::string, std::string>>& entries) {
  nlohmann::json array = nlohmann::json::array();
  // Each pair becomes {"Name": name, "id": id} with both values as JSON strings, and dump() writes
  // compact text.
  for (const auto& [name, id] : entries) array.push_back({{"Name", name}, {"id", id}});
  return array.dump();
}

}  // namespace tarvex::test
