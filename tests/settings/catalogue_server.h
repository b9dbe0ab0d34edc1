// A PBX catalogue of the test's own: a cpp-httplib server on a loopback
// port that answers "pbxvendors" and "pbxmodels/<id>" under /api/ with the
// replies the test sets, and records every request it gets.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace tarvex::test {

class CatalogueServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
  };
  struct Request {
    std::string target;  // as sent, percent-encoding included
    std::string userAgent;
    std::string accept;
  };

  CatalogueServer();
  ~CatalogueServer();

  // "http://127.0.0.1:<port>/api/"
  std::string baseUrl() const;

  // Reply for a path below /api/, e.g. "pbxvendors" or "pbxmodels/12"
  // (given as it arrives, percent-encoded). Unknown paths get 404.
  void Set(const std::string& path, const std::string& body, int status = 200);

  // Every reply waits this long first (a slow catalogue).
  void SetDelay(std::chrono::milliseconds delay);

  std::vector<Request> requests() const;
  // Request targets only, e.g. "/api/pbxvendors".
  std::vector<std::string> targets() const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Reply> replies_;
  std::vector<Request> requests_;
  std::chrono::milliseconds delay_{0};
};

// A JSON array of {"Name": name, "id": id} objects (ids as JSON strings).
std::string CatalogueJson(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace tarvex::test
