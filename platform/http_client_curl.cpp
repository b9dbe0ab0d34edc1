// The HTTP client over libcurl.
#include "platform/http_client.h"

#include <curl/curl.h>
#include <dlfcn.h>

namespace tarvex {
namespace {

// libcurl, with the TLS, LDAP, SSH and Kerberos libraries it pulls in,
// costs several MiB of resident memory once loaded. It is loaded with the
// first request, so a collector with nothing to send never maps it.
struct Curl {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* curl);
  void (*easy_reset)(CURL* curl);
  CURLcode (*easy_setopt)(CURL* curl, CURLoption option, ...);
  CURLcode (*easy_perform)(CURL* curl);
  CURLcode (*easy_getinfo)(CURL* curl, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  curl_slist* (*slist_append)(curl_slist* list, const char* text);
  void (*slist_free_all)(curl_slist* list);
};

template <typename Function>
void Bind(void* library, const char* name, Function*& function) {
  void* symbol = dlsym(library, name);
  if (!symbol) throw HttpError(std::string("Cannot start the HTTP client: libcurl has no ") + name);
  function = reinterpret_cast<Function*>(symbol);
}

// Thread-safe; a failed load is tried again at the next request.
const Curl& LoadCurl() {
  static const Curl curl = [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library)
      throw HttpError(std::string("Cannot start the HTTP client: ") + dlerror() + " (install the libcurl4 package)");
    Curl c{};
    Bind(library, "curl_global_init", c.global_init);
    Bind(library, "curl_easy_init", c.easy_init);
    Bind(library, "curl_easy_cleanup", c.easy_cleanup);
    Bind(library, "curl_easy_reset", c.easy_reset);
    Bind(library, "curl_easy_setopt", c.easy_setopt);
    Bind(library, "curl_easy_perform", c.easy_perform);
    Bind(library, "curl_easy_getinfo", c.easy_getinfo);
    Bind(library, "curl_easy_strerror", c.easy_strerror);
    Bind(library, "curl_slist_append", c.slist_append);
    Bind(library, "curl_slist_free_all", c.slist_free_all);
    c.global_init(CURL_GLOBAL_DEFAULT);
    return c;
  }();
  return curl;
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
      LoadCurl().easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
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
      LoadCurl().easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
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
  if (impl_->curl) LoadCurl().easy_cleanup(impl_->curl);
}

HttpResponse HttpClient::Perform(const HttpRequest& request) {
  RequireReplyLimit(request);
  const Curl& api = LoadCurl();
  if (!impl_->curl) {
    impl_->curl = api.easy_init();
    if (!impl_->curl) throw HttpError("Cannot start the HTTP client");
  }
  CURL* curl = impl_->curl;
  api.easy_reset(curl);  // keeps the connection cache
  HttpResponse response;
  Transfer transfer{&request, &response, false, curl, false};

  curl_slist* headers = nullptr;
  // libcurl drops a header given as "Name:" with nothing after it; "Name;"
  // sends it with an empty value (a signed header must go out as signed).
  for (const auto& [k, v] : request.headers)
    headers = api.slist_append(headers, (v.empty() ? k + ";" : k + ": " + v).c_str());
  // libcurl would add "Expect: 100-continue" to larger bodies; peers need not
  // understand it, and it costs a round trip.
  headers = api.slist_append(headers, "Expect:");

  api.easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(request.connectTimeout.count()));
  api.easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(request.timeout.count()));
  api.easy_setopt(curl, CURLOPT_PATH_AS_IS, request.pathAsIs ? 1L : 0L);
  // Refused before the body comes when the server announces its length.
  api.easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBodyBytes));
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  if (request.method == "GET") {
    api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    api.easy_setopt(curl, CURLOPT_POST, 1L);
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    api.easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "PUT" || !request.body.empty()) {
      api.easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    if (request.method == "HEAD") api.easy_setopt(curl, CURLOPT_NOBODY, 1L);
  }

  CURLcode rc = api.easy_perform(curl);
  api.slist_free_all(headers);
  if (transfer.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
    throw HttpBodyTooLarge("the reply is longer than " + std::to_string(request.maxBodyBytes) + " bytes (" +
                           request.url + ")");
  if (rc != CURLE_OK && NeverConnected(curl, rc))
    throw HttpConnectError(std::string(api.easy_strerror(rc)) + " (" + request.url + ")");
  if (rc != CURLE_OK) throw HttpError(std::string(api.easy_strerror(rc)) + " (" + request.url + ")");
  transfer.Begin();  // an empty body still begins and ends a transfer
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  return response;
}

}  // namespace tarvex
