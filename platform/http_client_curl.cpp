// The HTTP client over libcurl.
#include "platform/http_client.h"

#include <curl/curl.h>

#include <mutex>

namespace tarvex {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpRequest* request;
  HttpResponse* response;
  bool begun = false;
  CURL* curl;
  bool tooLarge = false;

  void Begin() {
    if (begun) return;
    begun = true;
    if (request->onBegin) {
      curl_off_t length = -1;
      curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      request->onBegin(length);
    }
  }
};

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    t->response->headers.clear();  // a new response (after 100 Continue or a redirect)
  } else if (auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    t->response->headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  t->Begin();
  const std::int64_t limit = t->request->maxBodyBytes;
  if (static_cast<std::int64_t>(t->response->body.size() + size * count) > limit) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->response->body.append(data, size * count);
  if (t->request->onProgress) t->request->onProgress(static_cast<std::int64_t>(t->response->body.size()));
  return size * count;
}

// Failed before any byte of the request went out: the peer is not reachable
// at all, and trying again at once would fail the same way.
bool NeverConnected(CURL* curl, CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
      return true;
    case CURLE_OPERATION_TIMEDOUT: {
      long sent = 0;
      curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
      return sent == 0;
    }
    default:
      return false;
  }
}

}  // namespace

struct HttpClient::Impl {
  CURL* curl = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() {
  if (impl_->curl) curl_easy_cleanup(impl_->curl);
}

HttpResponse HttpClient::Perform(const HttpRequest& request) {
  RequireReplyLimit(request);
  if (!impl_->curl) {  // libcurl and its TLS library load with the first request
    GlobalInit();
    impl_->curl = curl_easy_init();
    if (!impl_->curl) throw HttpError("Cannot start the HTTP client");
  }
  CURL* curl = impl_->curl;
  curl_easy_reset(curl);  // keeps the connection cache
  HttpResponse response;
  Transfer transfer{&request, &response, false, curl, false};

  curl_slist* headers = nullptr;
  // libcurl drops a header given as "Name:" with nothing after it; "Name;"
  // sends it with an empty value (a signed header must go out as signed).
  for (const auto& [k, v] : request.headers)
    headers = curl_slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // libcurl would add "Expect: 100-continue" to larger bodies; peers need not
  // understand it, and it costs a round trip.
  headers = curl_slist_append(headers, "Expect:");

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeout.count()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, request.pathAsIs ? 1L : 0L);
  // Refused before the body comes when the server announces its length.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "PUT" || !request.body.empty()) {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }

  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    throw HttpBodyTooLarge("the reply is longer than " + std::to_string(request.maxBodyBytes) + " bytes (" +
                           request.url + ")");
  if (rc != CURLE_OK && NeverConnected(curl, rc))
    throw HttpConnectError(std::string(curl_easy_strerror(rc)) + " (" + request.url + ")");
  if (rc != CURLE_OK) throw HttpError(std::string(curl_easy_strerror(rc)) + " (" + request.url + ")");
  transfer.Begin();  // an empty body still begins and ends a transfer
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tarvex
