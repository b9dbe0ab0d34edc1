// WinHTTP's certificate check: an HTTPS server on loopback whose
// certificate nobody vouches for is refused (with_tls_server.py starts it
// and gives its address in TARVEX_TEST_HTTPS).
#include <gtest/gtest.h>

#include "platform/http_client.h"

namespace tarvex {
namespace {

TEST(WinHttp, AServerWithAnUntrustedCertificateIsRefused) {
  const char* url = std::getenv("TARVEX_TEST_HTTPS");
  if (!url) GTEST_SKIP() << "no loopback HTTPS server (run through with_tls_server.py)";
  HttpClient client;
  HttpRequest request;
  request.url = url;
  request.maxBodyBytes = 1 << 20;
  request.connectTimeout = std::chrono::seconds(10);
  try {
    const HttpResponse response = client.Perform(request);
    ADD_FAILURE() << "answered " << response.status << " over an untrusted certificate";
  } catch (const HttpError& e) {
    // Windows refuses the chain with 12175 (ERROR_WINHTTP_SECURE_FAILURE);
    // Wine ends the handshake after its check with 12157, and says in its
    // winhttp trace which check failed (with_tls_server.py --expect).
    const std::string message = e.what();
    EXPECT_TRUE(message.find("12175") != std::string::npos || message.find("12157") != std::string::npos)
        << message;
  }
}

}  // namespace
}  // namespace tarvex
