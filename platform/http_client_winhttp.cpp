// The HTTP client over WinHTTP. HTTPS uses the system's certificate store
// and its checks (no check is switched off), with TLS 1.2 and 1.3 switched
// on (older Windows leaves TLS 1.2 off unless asked); redirects are not
// followed, as with the other backend. Proxies are the system's: the
// automatic proxy (WPAD or a PAC file) when the Internet settings have one,
// else their named proxy, else WinHTTP's own setting.
#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <mutex>

#include "platform/http_client.h"
#include "platform/win32_text.h"

namespace tarvex {
namespace {

using win32::Widen;

// Owns one WinHTTP handle. reset closes the held handle before taking the new one, and copies are
// deleted so each handle is closed once.
class Internet {
 public:
  explicit Internet(HINTERNET h = nullptr) : h_(h) {}
  ~Internet() {
    if (h_) WinHttpCloseHandle(h_);
  }
  Internet(const Internet&) = delete;
  Internet& operator=(const Internet&) = delete;
  HINTERNET get() const { return h_; }
  void reset(HINTERNET h) {
    if (h_) WinHttpCloseHandle(h_);
    h_ = h;
  }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  HINTERNET h_;
};

// WinHTTP's errors have their texts in winhttp.dll, not in the system's table.
std::string WinHttpErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  // FROM_HMODULE searches winhttp.dll and FROM_SYSTEM falls back to the system table. The call
  // allocates the buffer, and LocalFree releases it.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                     FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                 nullptr);
  std::string text = n ? win32::Narrow(std::wstring_view(buffer, n)) : std::string();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Trailing CR, LF and spaces are trimmed. With no text found, the bare number is shown: code 42
  // gives "WinHTTP error 42".
  return text.empty() ? "WinHTTP error " + std::to_string(code) : text;
}

[[noreturn]] void Fail(const std::string& what, const HttpRequest& request) {
  // Reads GetLastError, so every caller calls this straight after the WinHTTP call that failed.
  throw HttpError(what + ": " + WinHttpErrorText(GetLastError()) + " (" + request.url + ")");
}

// The send failed before any byte of the request went out: the peer is not
// reachable at all, and trying again at once would fail the same way.
[[noreturn]] void FailToSend(const HttpRequest& request) {
  // The code is read before the message is built, because formatting the text calls other system
  // functions.
  const DWORD code = GetLastError();
  const std::string text = "Cannot send the request: " + WinHttpErrorText(code) + " (" + request.url + ")";
  // Connect, name, timeout and TLS failures throw HttpConnectError, which callers can tell apart
  // from a plain HttpError.
  switch (code) {
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_TIMEOUT:
    case ERROR_WINHTTP_SECURE_FAILURE:
      throw HttpConnectError(text);
    default:
      throw HttpError(text);
  }
}

// 30 s gives 30000. The int result limits the range to about 24 days.
int Milliseconds(std::chrono::seconds s) { return static_cast<int>(std::chrono::milliseconds(s).count()); }

// Splits the CRLF text into lines. Status lines are skipped, and lines without a colon, such as
// the final empty one, are dropped. Leading blanks of a value go; trailing ones stay.
void ParseHeaders(const std::wstring& raw, HttpHeaders& headers) {
  const std::string text = win32::Narrow(raw);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 2;
    if (line.starts_with("HTTP/")) continue;
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      headers.emplace_back(line.substr(0, colon), value);
    }
  }
}

// Nobody proxies the machine itself; and asking for a proxy costs time.
bool IsLoopback(const std::wstring& host) {
  // Only these literal spellings match; any other form of a loopback address goes through the
  // proxy lookup.
  return host == L"localhost" || host.starts_with(L"127.") || host == L"[::1]" || host == L"::1";
}

// Copies a WinHTTP-allocated string, frees it with GlobalFree and nulls the pointer. A null string
// gives an empty one.
std::wstring TakeString(LPWSTR& text) {
  std::wstring value = text ? text : L"";
  if (text) GlobalFree(text);
  text = nullptr;
  return value;
}

// The Internet settings' proxy part, read once per client.
struct ProxySettings {
  bool autoDetect = false;
  std::wstring autoConfigUrl;
  std::wstring proxy;
  std::wstring bypass;

  ProxySettings() {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG config{};
    // On failure every field stays empty or false, so only the session's default proxy applies.
    if (!WinHttpGetIEProxyConfigForCurrentUser(&config)) return;
    autoDetect = config.fAutoDetect != FALSE;
    autoConfigUrl = TakeString(config.lpszAutoConfigUrl);
    proxy = TakeString(config.lpszProxy);
    bypass = TakeString(config.lpszProxyBypass);
  }
};

// A failed automatic detection is not tried again for a while: on a
// network without WPAD every request would wait for it.
constexpr std::chrono::minutes kAutoProxyRetry{10};

}  // namespace

struct HttpClient::Impl {
  // One session for the client's life, opened with the first request:
  // WinHTTP keeps its connections there.
  Internet session;
  // Read once when the client is built, so later changes to the Internet settings are not seen by
  // this client.
  ProxySettings proxies;
  // Guards only noAutoProxyUntil, which concurrent requests read and set.
  std::mutex lock;
  // Starts at the clock's epoch, so the first request tries the automatic lookup.
  std::chrono::steady_clock::time_point noAutoProxyUntil{};

  void OpenSession();
  void UseSystemProxy(HINTERNET request, const std::wstring& url, const std::wstring& host);
};

// Called from Perform on first use. Until UseSystemProxy sets a proxy per request, WinHTTP's
// default proxy setting applies.
void HttpClient::Impl::OpenSession() {
  session.reset(WinHttpOpen(L"tarvex", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                            WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) throw HttpError("Cannot start the HTTP client: " + WinHttpErrorText(GetLastError()));
  // TLS 1.3 where the system has it, else TLS 1.2 alone; older versions stay off.
  DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
  // If the system refuses the TLS 1.3 flag, TLS 1.2 alone is tried; failing that too throws.
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
    protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
    if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
      throw HttpError("Cannot switch TLS 1.2 on: " + WinHttpErrorText(GetLastError()));
  }
}

// Loopback hosts get no proxy. Otherwise the automatic lookup runs unless a recent failure holds
// it off, then the named proxy from the Internet settings is used. With neither, the request keeps
// the session's default.
void HttpClient::Impl::UseSystemProxy(HINTERNET request, const std::wstring& url, const std::wstring& host) {
  if (IsLoopback(host)) return;
  const bool automatic = proxies.autoDetect || !proxies.autoConfigUrl.empty();
  bool tryAutomatic = false;
  if (automatic) {
    // The lock covers only the time check, not the slow lookup, so concurrent requests may all try
    // the lookup at once.
    std::lock_guard guard(lock);
    tryAutomatic = std::chrono::steady_clock::now() >= noAutoProxyUntil;
  }
  if (tryAutomatic) {
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!proxies.autoConfigUrl.empty()) {
      options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
      options.lpszAutoConfigUrl = proxies.autoConfigUrl.c_str();
    }
    if (proxies.autoDetect) {
      options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
      // Both DHCP and DNS are asked for the WPAD location.
      options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO found{};
    // On success the proxy found is set on this request alone and its strings are freed. On
    // failure control falls through to the named proxy.
    if (WinHttpGetProxyForUrl(session.get(), url.c_str(), &options, &found)) {
      WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &found, sizeof found);
      TakeString(found.lpszProxy);
      TakeString(found.lpszProxyBypass);
      return;
    }
    std::lock_guard guard(lock);
    // A failure at minute 0 makes requests skip the lookup until minute 10 and go straight to the
    // named proxy.
    noAutoProxyUntil = std::chrono::steady_clock::now() + kAutoProxyRetry;
  }
  if (!proxies.proxy.empty()) {
    // The bypass list is passed only when set; null means none.
    WINHTTP_PROXY_INFO named{WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxies.proxy.data(),
                             proxies.bypass.empty() ? nullptr : proxies.bypass.data()};
    WinHttpSetOption(request, WINHTTP_OPTION_PROXY, &named, sizeof named);
  }
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}

HttpClient::~HttpClient() = default;

// Each call parses the URL and opens its own connection and request on the shared session. It then
// sends, reads the status and headers, refuses replies over maxBodyBytes, and streams the body in
// 64 KiB reads.
HttpResponse HttpClient::Perform(const HttpRequest& request) {
  RequireReplyLimit(request);
  if (!impl_->session) impl_->OpenSession();
  const std::wstring url = Widen(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 makes WinHttpCrackUrl point into url instead of copying, so the parts stay
  // valid only while url lives.
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) Fail("Not a usable address", request);
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    throw HttpError("Only http and https addresses are used (" + request.url + ")");
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (target.empty()) target = L"/";

  const int connectMs = Milliseconds(request.connectTimeout);
  // A zero timeout means none: WinHTTP reads 0 as infinite, and the read loop below skips its own
  // check.
  const int transferMs = request.timeout.count() > 0 ? Milliseconds(request.timeout) : 0;
  // Set on the shared session before connecting, so the handles opened next take these values.
  WinHttpSetTimeouts(impl_->session.get(), connectMs, connectMs, transferMs, transferMs);

  // A fresh connection handle for each call; the session keeps the underlying connections for
  // reuse.
  Internet connection(WinHttpConnect(impl_->session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) Fail("Cannot connect", request);
  // The path goes out exactly as given: it is already percent-encoded, and
  // a signed path must reach the server as it was signed.
  DWORD flags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY;
  if (parts.nScheme == INTERNET_SCHEME_HTTPS) flags |= WINHTTP_FLAG_SECURE;
  Internet handle(WinHttpOpenRequest(connection.get(), Widen(request.method).c_str(), target.c_str(), nullptr,
                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (!handle) Fail("Cannot start the request", request);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  // With redirects never followed, a 3xx comes back as the response itself.
  WinHttpSetOption(handle.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  impl_->UseSystemProxy(handle.get(), url, host);

  for (const auto& [name, value] : request.headers) {
    const std::wstring line = Widen(name + ": " + value);
    // ADD together with REPLACE sets each header, replacing one of the same name already on the
    // request. A failure throws and names the header.
    if (!WinHttpAddRequestHeaders(handle.get(), line.c_str(), static_cast<DWORD>(line.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE))
      Fail("Cannot add the header " + name, request);
  }

  const auto started = std::chrono::steady_clock::now();
  // GET and HEAD never send a body, even if one is given. Other methods send it, and an empty body
  // goes as no data with length 0.
  const bool sendsBody = request.method != "GET" && request.method != "HEAD";
  void* body = sendsBody && !request.body.empty() ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA;
  const DWORD bodySize = sendsBody ? static_cast<DWORD>(request.body.size()) : 0;
  // The total length equals the data length, so the whole body goes out in this one call.
  if (!WinHttpSendRequest(handle.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, body, bodySize, bodySize, 0))
    FailToSend(request);
  if (!WinHttpReceiveResponse(handle.get(), nullptr)) Fail("No response", request);

  HttpResponse response;
  // FLAG_NUMBER returns the status as a DWORD rather than as text.
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    Fail("No status in the response", request);
  response.status = static_cast<long>(status);

  DWORD rawSize = 0;
  // This first call, with no buffer, only learns the size in bytes.
  WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &rawSize,
                      WINHTTP_NO_HEADER_INDEX);
  if (rawSize > 0) {
    // The size is in bytes, so the string holds rawSize / sizeof(wchar_t) characters.
    std::wstring raw(rawSize / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(handle.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                            &rawSize, WINHTTP_NO_HEADER_INDEX)) {
      // On success rawSize excludes the terminator, so the resize drops it.
      raw.resize(rawSize / sizeof(wchar_t));
      ParseHeaders(raw, response.headers);
    }
  }

  std::int64_t announced = -1;
  // A Content-Length that stoll cannot parse, such as "abc" or one out of range, leaves announced
  // at -1, meaning unknown.
  if (const std::string length = response.Header("Content-Length"); !length.empty()) {
    try {
      announced = std::stoll(length);
    } catch (const std::exception&) {
    }
  }
  const std::string tooLarge =
      "the reply is longer than " + std::to_string(request.maxBodyBytes) + " bytes (" + request.url + ")";
  // Refused before the body comes when the server announces its length.
  if (announced > request.maxBodyBytes) throw HttpBodyTooLarge(tooLarge);
  // onBegin receives the announced length, or -1, before any body byte arrives, and is called for
  // HEAD too.
  if (request.onBegin) request.onBegin(announced);

  // A HEAD reply has no body, so nothing is read.
  if (request.method == "HEAD") return response;
  char chunk[65536];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(handle.get(), chunk, sizeof chunk, &got)) Fail("The transfer failed", request);
    // Zero bytes read means the body has ended.
    if (got == 0) break;
    // The check runs before appending, so the body never exceeds the limit. With a limit of 100
    // and 90 bytes held, a 20-byte chunk throws.
    if (static_cast<std::int64_t>(response.body.size() + got) > request.maxBodyBytes)
      throw HttpBodyTooLarge(tooLarge);
    response.body.append(chunk, got);
    if (request.onProgress) request.onProgress(static_cast<std::int64_t>(response.body.size()));
    // The overall timeout is checked between reads and counted from before the send. A single
    // blocked read is bounded only by the receive timeout set on the session.
    if (request.timeout.count() > 0 && std::chrono::steady_clock::now() - started > request.timeout)
      throw HttpError("Operation timed out (" + request.url + ")");
  }
  return response;
}

}  // namespace tarvex
